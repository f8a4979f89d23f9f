#pragma once
// JPEG files are decoded here with libjpeg itself, straight to RGB and, where the
// picture is to be shrunk a lot anyway, at a reduced scale. Qt's JPEG reader hands
// back a half-grey picture for a truncated or damaged file and only warns; this
// decoder refuses such files in the same pass that produces the pixels.

#include <string>

#include <opencv2/core/mat.hpp>

namespace pixorant {

// True when every scan of the JPEG file decodes without lost data. Otherwise false,
// with libjpeg's description in `why`.
bool jpeg_data_complete(const std::string& path, std::string* why);

struct JpegDecode {
  cv::Mat rgb;  // CV_8UC3 (R, G, B); empty after a failure
  std::string error;
  // The colour space is one this decoder does not turn into RGB (CMYK, YCCK): the
  // file is fine as far as it was read, and must be decoded another way.
  bool other_colours = false;
  bool ok() const { return error.empty() && !other_colours && !rgb.empty(); }
};

// A reduced decode may fall short of its target by one part in this many on each
// side: a 4000-px photograph then decodes at half size to 2000 px for the 2048 cap
// instead of in full, and needs no shrink at a scale that is no whole number.
inline constexpr int kJpegShortfallParts = 16;

// The largest of 1, 2, 4 and 8 by which a JPEG of `full` size may be decoded so that
// the decoded picture lands at or just under `target` on both sides: each decoded
// side at least (kJpegShortfallParts - 1) / kJpegShortfallParts of its target side
// (1 when `target` is empty).
int jpeg_scale_denominator(cv::Size full, cv::Size target);

// Decodes the file at 1/`scale_denom` of its size (1, 2, 4 or 8), pixels as Qt's
// reader gives them at full scale (EXIF orientation not applied). Lost or damaged
// data fails the decode with libjpeg's description. Throws std::bad_alloc when the
// picture does not fit in memory.
JpegDecode decode_jpeg_rgb(const std::string& path, int scale_denom = 1);

}  // namespace pixorant
