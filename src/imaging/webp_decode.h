#pragma once
// WebP files are decoded here with libwebp itself, straight to RGB and, where the
// picture is to be shrunk a lot anyway, at a reduced size: libwebp scales while it
// decodes, so a lossy picture's full-size pixels are never held (Qt's reader decodes
// the whole picture into four bytes a pixel, which is then copied to RGB).

#include <cstdint>
#include <functional>
#include <string>

#include <opencv2/core/mat.hpp>

namespace pixorant {

// What the decoder reads in the header of the very file it decodes, before any pixel.
struct WebpHeader {
  cv::Size full;     // the picture's size in the file
  cv::Size decoded;  // the size it is decoded at
  bool lossless = false;  // or not known to be lossy (counted as the larger)
  bool alpha = false;
  // Every byte libwebp and this decoder take for the picture beyond the decoded RGB
  // rows: the whole file (libwebp decodes from memory), a lossless picture's
  // full-size four-byte pixels (which it keeps at any scale), a lossy one's alpha
  // plane, and the working rows.
  std::int64_t library_bytes = 0;
};

// Asked once the header is read. True lets the decode go on (the caller may reserve
// the memory meanwhile); false refuses the picture, with the reason in `why`.
using WebpAdmission = std::function<bool(const WebpHeader& header, std::string* why)>;

struct WebpDecode {
  cv::Mat rgb;  // CV_8UC3 (R, G, B), alpha dropped without blending; empty after a failure
  std::string error;
  // Refused by the admission before decoding; `error` tells why.
  bool refused = false;
  // An animation: libwebp's still-picture decoder does not take it, and it must be
  // decoded another way (its first frame).
  bool animated = false;
  bool ok() const { return error.empty() && !refused && !animated && !rgb.empty(); }
};

// Decodes the file at 1/`scale_denom` of its size (each side rounded up, as a JPEG
// decoded at that scale is), libwebp's own area-averaging scaler doing the
// reduction. A cut-short or damaged file fails with libwebp's status. Throws
// std::bad_alloc when the picture does not fit in memory.
WebpDecode decode_webp_rgb(const std::string& path, int scale_denom = 1, const WebpAdmission& admit = {});

}  // namespace pixorant
