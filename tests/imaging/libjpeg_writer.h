#pragma once
// JPEG files written with libjpeg itself, for the layouts OpenCV does not write: CMYK,
// and progressive files with colours at full resolution.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace pixorant::test {

struct LibjpegLayout {
  J_COLOR_SPACE colours = JCS_RGB;  // JCS_RGB or JCS_CMYK
  bool progressive = false;
  bool full_chroma = false;  // every colour plane at full resolution (4:4:4)
  int quality = 92;
};

// Writes a width x height JPEG; `sample(x, y, c)` gives channel c of pixel (x, y).
inline void write_with_libjpeg(const std::string& path, int width, int height, const LibjpegLayout& layout,
                               const std::function<unsigned char(int x, int y, int c)>& sample) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  const int channels = layout.colours == JCS_CMYK ? 4 : 3;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = channels;
  cinfo.in_color_space = layout.colours;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, layout.quality, TRUE);
  if (layout.full_chroma)
    for (int i = 0; i < cinfo.num_components; ++i) cinfo.comp_info[i].h_samp_factor = cinfo.comp_info[i].v_samp_factor = 1;
  if (layout.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * channels);
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) row[static_cast<std::size_t>(x) * channels + c] = sample(x, y, c);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(f);
}

}  // namespace pixorant::test
