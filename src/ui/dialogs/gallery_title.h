#pragma once
// The name a dialog shows for a gallery folder.

#include <QString>

namespace pixorant {

// The last '/' component of `path`, trailing '/' ignored: "a/cats" and "a/cats/" give
// "cats"; "/" and "" give "".
inline QString last_path_component(const QString& path) {
  qsizetype end = path.size();
  while (end > 0 && path[end - 1] == u'/') --end;
  const qsizetype start = path.lastIndexOf(u'/', end - 1) + 1;
  return end > 0 ? path.mid(start, end - start) : QString();
}

}  // namespace pixorant
