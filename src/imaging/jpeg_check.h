#pragma once
// JPEG files are decoded here with libjpeg itself, straight to RGB and, where the
// picture is to be shrunk a lot anyway, at a reduced scale. Qt's JPEG reader hands
// back a half-grey picture for a truncated or damaged file and only warns; this
// decoder refuses such files in the same pass that produces the pixels.

#include <cstdint>
#include <functional>
#include <string>

#include <opencv2/core/mat.hpp>

namespace pixorant {

// What the decoder reads in the header of the very file it decodes, before any
// pixel: the size checks and the memory accounting are made on this, not on an
// earlier look at the file (which may have been replaced since).
struct JpegHeader {
  cv::Size full;     // the picture's size in the file
  cv::Size decoded;  // the size it is decoded at
  // libjpeg's whole-picture buffer of coefficients, which a progressive file (or one
  // whose colours come in separate scans) needs at any scale and before the first
  // row: about two bytes a pixel for each full-resolution colour plane. 0 otherwise.
  std::int64_t coefficient_bytes = 0;
  // Every byte libjpeg takes for the picture, beyond the decoded rows: the buffer
  // above and its working rows.
  std::int64_t library_bytes = 0;
};

// Asked once the header is read. True lets the decode go on (the caller may reserve
// the memory meanwhile); false refuses the picture, with the reason in `why`. libjpeg
// is then held to `library_bytes` whatever happens: past it the picture fails.
using JpegAdmission = std::function<bool(const JpegHeader& header, std::string* why)>;

// True when every scan of the JPEG file decodes without lost data. Otherwise false,
// with libjpeg's description (or the admission's refusal) in `why`.
bool jpeg_data_complete(const std::string& path, std::string* why, const JpegAdmission& admit = {});

struct JpegDecode {
  cv::Mat rgb;  // CV_8UC3 (R, G, B); empty after a failure
  std::string error;
  // The colour space is one this decoder does not turn into RGB (CMYK, YCCK): the
  // file is fine as far as it was read, and must be decoded another way.
  bool other_colours = false;
  // Refused before decoding: by the admission, or libjpeg needed more memory than it
  // was allowed. `error` tells why.
  bool refused = false;
  bool ok() const { return error.empty() && !other_colours && !refused && !rgb.empty(); }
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
// data fails the decode with libjpeg's description. `admit` is asked once the header
// is read. Throws std::bad_alloc when the picture does not fit in memory.
JpegDecode decode_jpeg_rgb(const std::string& path, int scale_denom = 1, const JpegAdmission& admit = {});

// Called with the path just before the decoder opens a file; lets a test replace the
// file between an earlier look at it and the decode. Empty: nothing is called.
void set_before_jpeg_open_hook(std::function<void(const std::string& path)> hook);

}  // namespace pixorant
