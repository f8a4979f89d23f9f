// The decode budget holds for what libjpeg itself takes and for the file it really
// decodes. Each case runs a child process that reads its pictures as a scan does,
// under a small budget, and the child's memory may grow by the budget and a margin
// at most: progressive files (whose decode keeps every coefficient of the picture,
// at any scale, also when the file turns out cut short), and files replaced by much
// larger ones between the first look at their header and the decode. Baseline files
// of the same size are the control.

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <webp/encode.h>

#include "libjpeg_writer.h"
#include "test_pictures.h"

namespace {

namespace fs = std::filesystem;
using pixorant::test::TempDir;

constexpr long long kBudgetMiB = 256;
// Beyond the budget: the loader's small pictures, thread stacks and the allocator.
constexpr long long kMarginMiB = 64;

// A smooth picture of w x h written by libjpeg, colours at full resolution (4:4:4),
// baseline or progressive.
void write_jpeg(const std::string& path, int w, int h, bool progressive) {
  pixorant::test::write_with_libjpeg(path, w, h, {JCS_RGB, progressive, true, 85}, [&](int x, int y, int c) {
    const int v[] = {x * 255 / w, y * 255 / h, ((x / 97) ^ (y / 89)) & 1 ? 200 : 60};
    return static_cast<unsigned char>(v[c]);
  });
}

// A small baseline JPEG whose header claims w x h: its data ends long before.
std::string claiming(const std::string& small_jpeg, int w, int h) {
  std::string b = pixorant::test::read_bytes(small_jpeg);
  for (std::size_t i = 2; i + 9 < b.size();) {
    const auto m = static_cast<unsigned char>(b[i + 1]);
    const std::size_t len = static_cast<unsigned char>(b[i + 2]) << 8 | static_cast<unsigned char>(b[i + 3]);
    if (m == 0xC0) {
      b[i + 5] = static_cast<char>(h >> 8), b[i + 6] = static_cast<char>(h & 0xff);
      b[i + 7] = static_cast<char>(w >> 8), b[i + 8] = static_cast<char>(w & 0xff);
      return b;
    }
    i += 2 + len;
  }
  ADD_FAILURE() << "no baseline frame header in " << small_jpeg;
  return b;
}

struct ChildRun {
  std::map<std::string, std::string> failed;  // file name -> why
  std::vector<std::string> read;
  long long grew_mib = -1;
  std::string output;
};

ChildRun run_child(const std::vector<std::string>& paths, const std::string& swap_to = {}) {
  QStringList args{QString::number(kBudgetMiB)};
  if (!swap_to.empty()) args << "--swap-to" << QString::fromStdString(swap_to);
  for (const auto& p : paths) args << QString::fromStdString(p);
  QProcess child;
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QStringLiteral(DECODE_MEMORY_HOST), args);
  ChildRun run;
  if (!child.waitForFinished(180000)) {
    child.kill();
    child.waitForFinished();
  }
  run.output = child.readAll().toStdString();
  for (const QString& line : QString::fromStdString(run.output).split('\n', Qt::SkipEmptyParts)) {
    const std::string l = line.toStdString();
    if (l.starts_with("read ")) {
      run.read.push_back(fs::path(l.substr(5, l.find(' ', 5) - 5)).filename().string());
    } else if (l.starts_with("failed ")) {
      const std::size_t colon = l.find(": ");
      run.failed[fs::path(l.substr(7, colon - 7)).filename().string()] = l.substr(colon + 2);
    } else if (l.starts_with("grew_mib ")) {
      run.grew_mib = std::stoll(l.substr(9));
    }
  }
  return run;
}

// A smooth RGBA picture of w x h with an alpha that varies, as PNG (Qt decodes it
// into four bytes a pixel, and a copy without the alpha is made before RGB).
void write_png_with_alpha(const std::string& path, int w, int h) {
  cv::Mat bgra(h, w, CV_8UC4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      bgra.at<cv::Vec4b>(y, x) = cv::Vec4b(static_cast<uchar>(x * 255 / w), static_cast<uchar>(y * 255 / h),
                                           ((x / 97) ^ (y / 89)) & 1 ? 200 : 60, static_cast<uchar>(128 + (x & 127)));
  ASSERT_TRUE(cv::imwrite(path, bgra, {cv::IMWRITE_PNG_COMPRESSION, 1}));
}

// The same picture without alpha as WebP, lossy or lossless (libwebp's fastest method).
void write_webp(const std::string& path, int w, int h, bool lossless) {
  std::vector<uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = static_cast<uint8_t>(x * 255 / w), p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = ((x / 97) ^ (y / 89)) & 1 ? 200 : 60;
    }
  WebPConfig config;
  ASSERT_TRUE(WebPConfigInit(&config));
  config.lossless = lossless ? 1 : 0;
  config.method = 0;
  config.quality = lossless ? 0 : 75;
  WebPPicture pic;
  ASSERT_TRUE(WebPPictureInit(&pic));
  pic.use_argb = lossless ? 1 : 0;
  pic.width = w, pic.height = h;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  ASSERT_TRUE(WebPPictureImportRGB(&pic, rgb.data(), w * 3));
  const bool ok = WebPEncode(&config, &pic);
  WebPPictureFree(&pic);
  if (ok) pixorant::test::write_bytes(path, std::string(reinterpret_cast<const char*>(writer.mem), writer.size));
  WebPMemoryWriterClear(&writer);
  ASSERT_TRUE(ok) << path;
}

std::vector<std::string> copies(const TempDir& dir, const std::string& source, const std::string& stem, int n) {
  std::vector<std::string> out;
  const std::string ending = fs::path(source).extension().string();
  for (int i = 0; i < n; ++i) {
    const std::string p = dir.file(stem + std::to_string(i) + ending);
    fs::copy_file(source, p, fs::copy_options::overwrite_existing);
    out.push_back(p);
  }
  return out;
}

enum class Kind { Jpeg, PngWithAlpha, WebpLossy, WebpLossless };

struct Case {
  const char* name;
  Kind kind;
  bool progressive;  // a JPEG's
  int side;
  int copies;
  // Kept bytes of each copy, as a share of the file (1: whole).
  double kept;
  // With a file of this side swapped in for each picture just before it is decoded
  // (0: none); the pictures themselves are 200 x 150.
  int swapped_side;
  // What becomes of every picture: read, or failed with a text that holds this.
  const char* failure;
};

class DecodeMemory : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeMemory, TheChildStaysWithinItsBudget) {
  const Case& c = GetParam();
  TempDir dir;
  std::vector<std::string> pictures;
  std::string swap_to;
  if (c.swapped_side == 0) {
    const char* ending = c.kind == Kind::Jpeg ? ".jpg" : c.kind == Kind::PngWithAlpha ? ".png" : ".webp";
    const std::string source = dir.file(std::string("source") + ending);
    switch (c.kind) {
      case Kind::Jpeg: write_jpeg(source, c.side, c.side, c.progressive); break;
      case Kind::PngWithAlpha: write_png_with_alpha(source, c.side, c.side); break;
      case Kind::WebpLossy: write_webp(source, c.side, c.side, false); break;
      case Kind::WebpLossless: write_webp(source, c.side, c.side, true); break;
    }
    if (c.kept < 1) {
      const std::string bytes = pixorant::test::read_bytes(source);
      pixorant::test::write_bytes(source, bytes.substr(0, static_cast<std::size_t>(bytes.size() * c.kept)));
    }
    pictures = copies(dir, source, "pic", c.copies);
  } else {
    const std::string small = dir.file("small.jpg");
    write_jpeg(small, 200, 150, false);
    swap_to = dir.file("large.jpg");
    if (c.swapped_side > 16000)
      pixorant::test::write_bytes(swap_to, claiming(small, c.swapped_side, c.swapped_side));
    else
      write_jpeg(swap_to, c.swapped_side, c.swapped_side, c.progressive);
    pictures = copies(dir, small, "swap", c.copies);
  }
  const ChildRun run = run_child(pictures, swap_to);
  ASSERT_GE(run.grew_mib, 0) << run.output;
  std::printf("%s: the child grew by %lld MiB\n", c.name, run.grew_mib);
  EXPECT_LE(run.grew_mib, kBudgetMiB + kMarginMiB) << run.output;
  if (!c.failure) {
    EXPECT_EQ(run.read.size(), pictures.size()) << run.output;
    EXPECT_TRUE(run.failed.empty()) << run.output;
  } else {
    EXPECT_TRUE(run.read.empty()) << run.output;
    EXPECT_EQ(run.failed.size(), pictures.size()) << run.output;
    for (const auto& [name, why] : run.failed) EXPECT_NE(why.find(c.failure), std::string::npos) << name << ": " << why;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, DecodeMemory,
    ::testing::Values(
        // 216 MiB of coefficients each: one at a time within the budget.
        Case{"Progressive", Kind::Jpeg, true, 6000, 6, 1.0, 0, nullptr},
        Case{"ProgressiveCutShort", Kind::Jpeg, true, 6000, 6, 0.5, 0, "damaged or truncated"},
        Case{"BaselineControl", Kind::Jpeg, false, 6000, 6, 1.0, 0, nullptr},
        // Each 200 x 150 picture becomes 8000 x 8000 (192 MiB decoded whole).
        Case{"SwappedForALargerFile", Kind::Jpeg, false, 0, 6, 1.0, 8000, "changed while it was read"},
        Case{"SwappedForOnePastTheLimit", Kind::Jpeg, false, 0, 2, 1.0, 20000, "too large to decode"},
        // 16 megapixels decoded whole by Qt: four bytes a pixel, a four-byte copy
        // without the alpha and the RGB picture, 176 MiB at once.
        Case{"PngWithAlpha", Kind::PngWithAlpha, false, 4000, 6, 1.0, 0, nullptr},
        // Lossless: libwebp holds the whole picture at four bytes a pixel at any scale.
        Case{"WebpLossless", Kind::WebpLossless, false, 4000, 6, 1.0, 0, nullptr},
        Case{"WebpLossy", Kind::WebpLossy, false, 4000, 6, 1.0, 0, nullptr},
        Case{"WebpCutShort", Kind::WebpLossy, false, 4000, 3, 0.5, 0, "damaged or truncated"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
