#pragma once

namespace pixorant {

// The most memory one decoded picture may take: large enough for any real photograph,
// finite so that a crafted picture fails cleanly instead of exhausting memory.
inline constexpr int kDecodeLimitMiB = 1024;

// Sets Qt's decode guard to kDecodeLimitMiB. Runs when the core library is loaded;
// calling it again is harmless.
void set_picture_size_guard();

}  // namespace pixorant
