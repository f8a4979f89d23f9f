#include "imaging/jpeg_check.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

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
};

void on_error_exit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<CheckError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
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

// Kept free of C++ objects: longjmp must not skip destructors.
bool check_file(std::FILE* f, char* why, std::size_t why_size) {
  jpeg_decompress_struct cinfo;
  CheckError err;
  std::memset(&err, 0, sizeof err);
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error_exit;
  err.mgr.emit_message = on_emit_message;
  if (setjmp(err.jump)) {
    std::snprintf(why, why_size, "%s", err.message);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  // Every compressed bit is still read at 1/8 scale, at a fraction of the cost.
  cinfo.scale_num = 1;
  cinfo.scale_denom = 8;
  cinfo.dct_method = JDCT_IFAST;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.do_block_smoothing = FALSE;
  jpeg_start_decompress(&cinfo);
  const JDIMENSION stride = cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components);
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, stride, 1);
  while (cinfo.output_scanline < cinfo.output_height && !err.data_lost) jpeg_read_scanlines(&cinfo, row, 1);
  if (!err.data_lost) jpeg_finish_decompress(&cinfo);
  const bool lost = err.data_lost;
  if (lost) std::snprintf(why, why_size, "%s", err.message);
  jpeg_destroy_decompress(&cinfo);
  return !lost;
}

}  // namespace

bool jpeg_data_complete(const std::string& path, std::string* why) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (why) *why = std::strerror(errno);
    return false;
  }
  char text[JMSG_LENGTH_MAX + 1] = {0};
  const bool ok = check_file(f, text, sizeof text);
  std::fclose(f);
  if (!ok && why) *why = text;
  return ok;
}

}  // namespace pixorant
