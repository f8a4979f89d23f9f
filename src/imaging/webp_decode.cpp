#include "imaging/webp_decode.h"

#include <webp/decode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace pixorant {

namespace {

std::string status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
  }
  return "unknown status";
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

using File = std::unique_ptr<std::FILE, FileCloser>;

// The first `most` bytes of the open file (all of them when it is shorter), read
// from its start; false with the reason when it cannot be read.
bool read_start(std::FILE* f, const std::string& path, std::size_t most, std::vector<std::uint8_t>& out,
                std::string* why) {
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  if (size < 0) {
    *why = "cannot read '" + path + "'";
    return false;
  }
  out.resize(std::min(most, static_cast<std::size_t>(size)));
  if (!out.empty() && std::fread(out.data(), 1, out.size(), f) != out.size()) {
    *why = "cannot read '" + path + "'";
    return false;
  }
  return true;
}

// Most files tell their features in their first chunks; the file is read whole
// only once its picture is admitted.
constexpr std::size_t kHeaderBytes = 64 * 1024;

// How a still picture of the extended form (a VP8X header) is coded, when its header
// bytes did not reach its picture data: 2 lossless, 1 lossy, 0 not known (no picture
// chunk, a file cut short). The first picture chunk tells it ("VP8L", or "VP8 " after
// an "ALPH" chunk of its alpha), behind any number of other chunks (a colour profile,
// metadata) that may be far longer than the bytes first read. The chunks are walked
// as libwebp skips them, by their headers alone, so their data is never read.
int format_from_chunks(std::FILE* f, const std::vector<std::uint8_t>& start, std::int64_t file_bytes) {
  const auto le32 = [](const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  };
  if (start.size() < 12) return 0;
  // The chunks after "RIFF", its size and "WEBP": a tag, its data's size, the data
  // padded to an even length.
  const std::int64_t end = std::min(file_bytes, std::int64_t{le32(start.data() + 4)} + 8);
  for (std::int64_t at = 12; at + 8 <= end;) {
    std::uint8_t chunk[8];
    if (std::fseek(f, static_cast<long>(at), SEEK_SET) != 0 || std::fread(chunk, 1, sizeof chunk, f) != sizeof chunk)
      return 0;
    if (std::memcmp(chunk, "VP8L", 4) == 0) return 2;
    if (std::memcmp(chunk, "VP8 ", 4) == 0) return 1;
    const std::uint32_t size = le32(chunk + 4);
    at += 8 + std::int64_t{size} + (size & 1);
  }
  return 0;
}

}  // namespace

WebpDecode decode_webp_rgb(const std::string& path, int scale_denom, const WebpAdmission& admit) {
  WebpDecode out;
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    out.error = "cannot open '" + path + "'";
    return out;
  }
  std::vector<std::uint8_t> data;
  if (!read_start(f.get(), path, kHeaderBytes, data, &out.error)) return out;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    out.error = "libwebp cannot be set up";
    return out;
  }
  VP8StatusCode got = WebPGetFeatures(data.data(), data.size(), &config.input);
  if (got == VP8_STATUS_NOT_ENOUGH_DATA && data.size() == kHeaderBytes) {
    // Large chunks (a colour profile, metadata) before the picture's own.
    if (!read_start(f.get(), path, SIZE_MAX, data, &out.error)) return out;
    got = WebPGetFeatures(data.data(), data.size(), &config.input);
  }
  if (got != VP8_STATUS_OK) {
    out.error = "WebP header: " + status_text(got);
    return out;
  }
  if (config.input.has_animation) {
    out.animated = true;
    return out;
  }
  std::fseek(f.get(), 0, SEEK_END);
  const std::int64_t file_bytes = std::max<std::int64_t>(std::ftell(f.get()), 0);
  // libwebp tells the format only when the bytes read reach the picture data.
  const int format = config.input.format != 0 ? config.input.format : format_from_chunks(f.get(), data, file_bytes);
  const int denom = std::clamp(scale_denom, 1, 8);
  WebpHeader h;
  h.full = cv::Size(config.input.width, config.input.height);
  h.decoded = cv::Size((h.full.width + denom - 1) / denom, (h.full.height + denom - 1) / denom);
  // A picture not known to be lossy counts as the larger.
  h.lossless = format != 1;
  h.alpha = config.input.has_alpha != 0;
  const std::int64_t full_pixels = std::int64_t{h.full.width} * h.full.height;
  // A lossless picture is decoded whole into four bytes a pixel before it is
  // scaled; a lossy one a few rows of macroblocks at a time, its alpha plane (and the
  // alpha's own lossless pass) whole. The working rows: the macroblock rows in YUV
  // with their filter context, and the scaler's accumulators.
  h.library_bytes = file_bytes + (h.lossless ? 4 * full_pixels : 0) +
                    (!h.lossless && h.alpha ? 2 * full_pixels : 0) + std::int64_t{h.full.width} * 96 +
                    std::int64_t{h.decoded.width} * 48;
  if (admit && !admit(h, &out.error)) {
    out.refused = true;
    return out;
  }
  if (data.size() < static_cast<std::size_t>(file_bytes) &&
      !read_start(f.get(), path, static_cast<std::size_t>(file_bytes), data, &out.error))
    return out;
  f.reset();
  out.rgb.create(h.decoded.height, h.decoded.width, CV_8UC3);
  config.options.use_threads = 0;  // the reading threads already keep the processors busy
  if (h.decoded != h.full) {
    config.options.use_scaling = 1;
    config.options.scaled_width = h.decoded.width;
    config.options.scaled_height = h.decoded.height;
  }
  config.output.colorspace = MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.rgb.data;
  config.output.u.RGBA.stride = static_cast<int>(out.rgb.step[0]);
  config.output.u.RGBA.size = out.rgb.step[0] * static_cast<std::size_t>(out.rgb.rows);
  const VP8StatusCode decoded = WebPDecode(data.data(), data.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (decoded == VP8_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
  if (decoded != VP8_STATUS_OK) {
    out.rgb.release();
    out.error = "WebP data: " + status_text(decoded);
  }
  return out;
}

}  // namespace pixorant
