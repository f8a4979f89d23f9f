#pragma once
// The small logo splash.

namespace pixorant {

// Shows the logo splash with "加载中..." at its bottom; the splash lives only for the call.
// GUI thread only; the resource bundle must be registered.
void splash_show();

}  // namespace pixorant
