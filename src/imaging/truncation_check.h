#pragma once
// Qt's BMP and GIF readers hand back a partly filled picture for a file that ends
// early, without any error; these checks on the file's structure tell such files
// apart before decoding.

#include <string>

namespace pixorant {

// True unless an uncompressed BMP file is shorter than its header says its pixel rows
// need. Compressed (run-length) BMP files are not checked. `why` says what is missing.
bool bmp_data_complete(const std::string& path, std::string* why);

// True unless a GIF file ends before the data of its first image is complete.
bool gif_first_frame_complete(const std::string& path, std::string* why);

}  // namespace pixorant
