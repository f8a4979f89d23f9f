#include "imaging/jpeg_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

namespace pixorant {

namespace {

struct CheckError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool data_lost;
  // libjpeg stopped because it was held to its memory allowance.
  bool over_memory;
};

[[noreturn]] void on_error_exit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<CheckError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  const int code = cinfo->err->msg_code;
  e->over_memory = code == JERR_NO_BACKING_STORE || code == JERR_OUT_OF_MEMORY;
  std::longjmp(e->jump, 1);
}

std::mutex g_hook_mutex;
std::function<void(const std::string&)> g_before_open;

std::FILE* open_for_decoding(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lk(g_hook_mutex);
    hook = g_before_open;
  }
  if (hook) hook(path);
  return std::fopen(path.c_str(), "rb");
}

// libjpeg's working rows beside its coefficient buffer: a few rows of every colour
// plane, whatever the picture's height.
constexpr std::int64_t kWorkingBytesFixed = 16 << 20;
constexpr std::int64_t kWorkingBytesPerColumn = 256;

JpegHeader header_of(const jpeg_decompress_struct& cinfo) {
  JpegHeader h;
  h.full = cv::Size(static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height));
  h.decoded = cv::Size(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height));
  // libjpeg keeps every coefficient of the file when its colours do not all come in
  // one sequential scan (its "multiple scans" case), rounded up to whole MCUs.
  if (cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components) {
    for (int c = 0; c < cinfo.num_components; ++c) {
      const jpeg_component_info& k = cinfo.comp_info[c];
      const std::int64_t h_samp = std::max(1, k.h_samp_factor), v_samp = std::max(1, k.v_samp_factor);
      const std::int64_t w = (std::int64_t{k.width_in_blocks} + h_samp - 1) / h_samp * h_samp;
      const std::int64_t rows = (std::int64_t{k.height_in_blocks} + v_samp - 1) / v_samp * v_samp;
      h.coefficient_bytes += w * rows * DCTSIZE2 * static_cast<std::int64_t>(sizeof(JCOEF));
    }
  }
  h.library_bytes = h.coefficient_bytes + kWorkingBytesFixed +
                    kWorkingBytesPerColumn * static_cast<std::int64_t>(cinfo.image_width);
  return h;
}

// The admission, callable from the decoding function below.
struct Admission {
  bool (*ask)(const void* context, const JpegHeader& header, char* why, std::size_t why_size);
  const void* context;
};

bool ask_admission(const void* context, const JpegHeader& header, char* why, std::size_t why_size) {
  const auto& admit = *static_cast<const JpegAdmission*>(context);
  std::string text;
  bool ok = false;
  try {
    ok = admit(header, &text);
  } catch (const std::exception& e) {
    text = e.what();
  }
  if (!ok) std::snprintf(why, why_size, "%s", text.empty() ? "the picture was refused" : text.c_str());
  return ok;
}

// Compressed data left over when all blocks are decoded: a few bytes are padding
// some writers leave, more mean the decoder lost its way in damaged data.
constexpr int kMaxPaddingBytes = 64;

// Warnings that mean part of the picture was never decoded or decoded wrongly.
// Others (odd colour transforms, a little padding) leave the picture whole.
void on_emit_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  auto* e = reinterpret_cast<CheckError*>(cinfo->err);
  const int code = cinfo->err->msg_code;
  const bool lost_data = code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE ||
                         code == JWRN_MUST_RESYNC ||
                         (code == JWRN_EXTRANEOUS_DATA && cinfo->err->msg_parm.i[0] > kMaxPaddingBytes);
  if (lost_data) {
    if (!e->data_lost) (*cinfo->err->format_message)(cinfo, e->message);
    e->data_lost = true;
  }
  cinfo->err->num_warnings++;
}

// Where the decoded rows go: the caller's allocation, asked for once the output size is
// known (nullptr: no memory).
struct RowSink {
  unsigned char* (*allocate)(void* context, int width, int height, std::size_t* stride);
  void* context;
};

enum class DecodeEnd { Whole, Lost, OtherColours, NoMemory, Refused };

void prepare(CheckError& err, jpeg_decompress_struct& cinfo) {
  std::memset(&err, 0, sizeof err);
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error_exit;
  err.mgr.emit_message = on_emit_message;
}

// Kept free of C++ objects: longjmp must not skip destructors. Without `sink` the rows
// are only checked, at 1/8 scale and the fastest settings; with it they are decoded
// to RGB at 1/scale_denom with libjpeg's defaults (the settings Qt's reader uses).
// Once the header is read, `admission` (when given) may refuse the picture; libjpeg
// is then held to the memory the header calls for.
DecodeEnd decode_file(std::FILE* f, const RowSink* sink, int scale_denom, const Admission* admission, char* why,
                      std::size_t why_size) {
  jpeg_decompress_struct cinfo;
  CheckError err;
  prepare(err, cinfo);
  if (setjmp(err.jump)) {
    if (err.over_memory)
      std::snprintf(why, why_size, "the picture needs more memory than its decode allows (%s)", err.message);
    else
      std::snprintf(why, why_size, "%s", err.message);
    jpeg_destroy_decompress(&cinfo);
    return err.over_memory ? DecodeEnd::Refused : DecodeEnd::Lost;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.scale_num = 1;
  if (!sink) {
    // Every compressed bit is still read at 1/8 scale, at a fraction of the cost.
    cinfo.scale_denom = 8;
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
    cinfo.do_block_smoothing = FALSE;
  } else {
    if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
      jpeg_destroy_decompress(&cinfo);
      return DecodeEnd::OtherColours;
    }
    cinfo.scale_denom = static_cast<unsigned>(scale_denom);
    cinfo.out_color_space = JCS_RGB;
  }
  jpeg_calc_output_dimensions(&cinfo);
  {
    const JpegHeader header = header_of(cinfo);
    if (admission && !admission->ask(admission->context, header, why, why_size)) {
      jpeg_destroy_decompress(&cinfo);
      return DecodeEnd::Refused;
    }
    // Past this libjpeg stops with an error instead of taking more.
    cinfo.mem->max_memory_to_use = static_cast<long>(header.library_bytes);
  }
  jpeg_start_decompress(&cinfo);
  unsigned char* pixels = nullptr;
  std::size_t stride = 0;
  JSAMPARRAY scratch = nullptr;
  if (sink) {
    pixels = sink->allocate(sink->context, static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height),
                            &stride);
    if (!pixels) {
      jpeg_destroy_decompress(&cinfo);
      return DecodeEnd::NoMemory;
    }
  } else {
    const JDIMENSION row_bytes = cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components);
    scratch = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, row_bytes, 1);
  }
  while (cinfo.output_scanline < cinfo.output_height && !err.data_lost) {
    JSAMPROW row = pixels ? pixels + static_cast<std::size_t>(cinfo.output_scanline) * stride : scratch[0];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  // The end of the file is read too: damage behind the last row also counts.
  if (!err.data_lost) jpeg_finish_decompress(&cinfo);
  const bool lost = err.data_lost;
  if (lost) std::snprintf(why, why_size, "%s", err.message);
  jpeg_destroy_decompress(&cinfo);
  return lost ? DecodeEnd::Lost : DecodeEnd::Whole;
}

unsigned char* allocate_rgb(void* context, int width, int height, std::size_t* stride) {
  auto* m = static_cast<cv::Mat*>(context);
  try {
    m->create(height, width, CV_8UC3);
  } catch (...) {
    return nullptr;
  }
  *stride = m->step[0];
  return m->data;
}

}  // namespace

int jpeg_scale_denominator(cv::Size full, cv::Size target) {
  if (target.width <= 0 || target.height <= 0) return 1;
  for (int d : {8, 4, 2}) {
    // libjpeg rounds scaled sides up.
    const std::int64_t w = (full.width + d - 1) / d, h = (full.height + d - 1) / d;
    if (w * kJpegShortfallParts >= std::int64_t{target.width} * (kJpegShortfallParts - 1) &&
        h * kJpegShortfallParts >= std::int64_t{target.height} * (kJpegShortfallParts - 1))
      return d;
  }
  return 1;
}

void set_before_jpeg_open_hook(std::function<void(const std::string& path)> hook) {
  std::lock_guard lk(g_hook_mutex);
  g_before_open = std::move(hook);
}

JpegDecode decode_jpeg_rgb(const std::string& path, int scale_denom, const JpegAdmission& admit) {
  JpegDecode out;
  if (scale_denom != 1 && scale_denom != 2 && scale_denom != 4 && scale_denom != 8) scale_denom = 1;
  std::FILE* f = open_for_decoding(path);
  if (!f) {
    out.error = std::strerror(errno);
    return out;
  }
  char text[JMSG_LENGTH_MAX + 512] = {0};
  const RowSink sink{allocate_rgb, &out.rgb};
  const Admission admission{ask_admission, &admit};
  const DecodeEnd end = decode_file(f, &sink, scale_denom, admit ? &admission : nullptr, text, sizeof text);
  std::fclose(f);
  switch (end) {
    case DecodeEnd::Whole: break;
    case DecodeEnd::Lost: out.error = text; break;
    case DecodeEnd::Refused:
      out.refused = true;
      out.error = text;
      break;
    case DecodeEnd::OtherColours: out.other_colours = true; break;
    case DecodeEnd::NoMemory: throw std::bad_alloc();
  }
  if (!out.ok()) out.rgb.release();
  return out;
}

namespace {

bool check_file(std::FILE* f, const Admission* admission, char* why, std::size_t why_size) {
  return decode_file(f, nullptr, 8, admission, why, why_size) == DecodeEnd::Whole;
}

}  // namespace

bool jpeg_data_complete(const std::string& path, std::string* why, const JpegAdmission& admit) {
  std::FILE* f = open_for_decoding(path);
  if (!f) {
    if (why) *why = std::strerror(errno);
    return false;
  }
  char text[JMSG_LENGTH_MAX + 512] = {0};
  const Admission admission{ask_admission, &admit};
  const bool ok = check_file(f, admit ? &admission : nullptr, text, sizeof text);
  std::fclose(f);
  if (!ok && why) *why = text;
  return ok;
}

}  // namespace pixorant
