#pragma once
// Qt's JPEG reader hands back a half-grey picture for a truncated or damaged file
// and only warns; this pass over the compressed data tells such files apart first.

#include <string>

namespace pixorant {

// True when every scan of the JPEG file decodes without lost data. Otherwise false,
// with libjpeg's description in `why`.
bool jpeg_data_complete(const std::string& path, std::string* why);

}  // namespace pixorant
