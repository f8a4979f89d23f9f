#pragma once
#include <string>
#include <string_view>

namespace pixorant {

// The text that names a gallery folder everywhere (the picture table's `category`,
// the keys of the gallery records): the folder made absolute against the current
// folder, links and "."/".." resolved as far as the path exists (the rest folded as
// written), without a trailing separator. The empty text names the current folder.
std::string gallery_key(std::string_view folder);

}  // namespace pixorant
