/*
 * Checks how a picture file becomes an RGB matrix: which route its ending selects, what size it is
 * decoded to, and which kind of failure a bad file gives. The tests build a reader on a path, call
 * enter(), look at image(), error() and failure(), and call exit() where releasing things is the
 * point. Files are made on the spot in a folder owned by the fixture, and TMPDIR points into it so
 * that leftover converter outputs can be counted. Converter routes run mostly against small shell
 * scripts that record their arguments or misbehave on purpose; the last fixture runs the installed
 * converter. The converter program and its time limit are static settings, so a test sets them
 * before it enters a reader.
 */
#include "imaging/image_read_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/settings.h"
#include "imaging/webp_decode.h"
#include "test_pictures.h"

namespace pixorant {
namespace {

using test::TempDir;
using namespace std::chrono_literals;

// Channels are in RGB order, as the reader gives them, and not in the BGR order that cv::imwrite
// expects.
const cv::Vec3b kRed(255, 0, 0), kBlue(0, 0, 255), kGreen(0, 255, 0);

// The pixel at (x, y) is within `tol` of `want` on every channel.
::testing::AssertionResult pixel_near(const cv::Mat& m, int x, int y, cv::Vec3b want, int tol) {
  // Mat::at takes the row first, so y comes before x here. The matrix must hold three 8-bit
  // channels, which is why callers check that enter() succeeded first.
  const cv::Vec3b got = m.at<cv::Vec3b>(y, x);
  // The channel bytes are promoted to int before the subtraction, so 10 - 200 gives -190 and abs
  // sees 190 instead of a wrapped value.
  for (int c = 0; c < 3; ++c)
    if (std::abs(got[c] - want[c]) > tol)
      return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is (" << int(got[0]) << ","
                                           << int(got[1]) << "," << int(got[2]) << "), want (" << int(want[0])
                                           << "," << int(want[1]) << "," << int(want[2]) << ")";
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- dispatch

TEST(ImageRoute, EveryAcceptedEndingTakesItsRoute) {
  // These sets are written out here rather than taken from the settings, so a route changed by
  // accident shows up. An ending that stands in none of them is expected to take the Library
  // route.
  const std::set<std::string> layered = {"psd"};
  const std::set<std::string> merging = {"blp", "bufr", "grib", "hdf", "xcf", "cdr", "eps", "ps",
                                         "exr", "mng",  "rgb",  "rgba", "sgi", "tga", "xpm"};
  const std::set<std::string> tiff = {"tif", "tiff"};
  const std::set<std::string> plain = {"pbm", "jng", "jxl", "dcm", "dicom", "im1", "im8", "im24", "im32", "rs",
                                       "sun", "ai",  "pcc", "pfm", "bitmap", "xbm", "ras", "bw",  "dds",  "pcx"};
  const std::set<std::string> first_frame = {"gif"};
  int checked = 0;
  for (std::string_view e : Settings::ALLOWED_IMAGE_FORMATS_END_WITH) {
    const std::string ending(e);
    ImageRoute want = ImageRoute::Library;
    if (layered.count(ending)) want = ImageRoute::Layered;
    else if (merging.count(ending)) want = ImageRoute::MergingConverter;
    else if (tiff.count(ending)) want = ImageRoute::TiffThenMerging;
    else if (plain.count(ending)) want = ImageRoute::PlainConverter;
    else if (first_frame.count(ending)) want = ImageRoute::FirstFrame;
    EXPECT_EQ(image_route("/data/pictures/file." + ending), want) << ending;
    ++checked;
  }
  // The loop visits only what the settings list, so an ending dropped from there would simply go
  // unchecked. The fixed count makes adding or removing one a deliberate change here too.
  EXPECT_EQ(checked, 61);
}

TEST(ImageRoute, EndingsAreComparedWithoutCaseOrDot) {
  struct Case {
    const char* path;
    ImageRoute route;
  };
  // Endings are compared as plain suffixes, so a dot is not needed: "clai" ends with "ai" and
  // takes the plain converter, and "mps" ends with "ps" and takes the merging one. An ending
  // nobody lists, such as "xyz", falls to the Library route.
  const Case cases[] = {
      {"/p/Photo.JPG", ImageRoute::Library},         {"/p/Photo.PSD", ImageRoute::Layered},
      {"/p/scan.eps", ImageRoute::MergingConverter},  {"/p/chart.pbm", ImageRoute::PlainConverter},
      {"/p/photo.jfif", ImageRoute::Library},         {"/p/clai", ImageRoute::PlainConverter},
      {"/p/notes.xyz", ImageRoute::Library},          {"/p/Scan.TIFF", ImageRoute::TiffThenMerging},
      {"/p/anim.GIF", ImageRoute::FirstFrame},        {"/p/mps", ImageRoute::MergingConverter},
  };
  for (const auto& c : cases) EXPECT_EQ(image_route(c.path), c.route) << c.path;
}

// ---------------------------------------------------------------- sizes

TEST(FitWithinCap, LongerSideBecomesTheCapWithTheClosestAspect) {
  struct Case {
    int w, h, cap, want_w, want_h;
  };
  // The shorter side is the whole number that comes closest to the original aspect, which is not
  // always the rounded quotient. For 4097x3 the quotient is 3 * 2048 / 4097 = 1.4996, yet 2 is
  // wanted: the aspect is 1365.7, and 2048/2 = 1024 lies nearer to it than 2048/1 = 2048. A side
  // does not drop below 1 (100000x1), and a picture within the cap keeps its size.
  const Case cases[] = {
      {3000, 1000, 2048, 2048, 683}, {4097, 3, 2048, 2048, 2},      {3, 4097, 2048, 2, 2048},
      {2048, 2048, 2048, 2048, 2048}, {2049, 100, 2048, 2048, 100}, {100, 100, 2048, 100, 100},
      {6000, 4000, 5120, 5120, 3413}, {1000, 3000, 2048, 683, 2048}, {100000, 1, 2048, 2048, 1},
      {4096, 4096, 2048, 2048, 2048},
  };
  for (const auto& c : cases) {
    const cv::Size got = fit_within_cap({c.w, c.h}, c.cap);
    EXPECT_EQ(got, cv::Size(c.want_w, c.want_h)) << c.w << "x" << c.h << " cap " << c.cap;
  }
}

// ---------------------------------------------------------------- the library route

class ImageReadTest : public ::testing::Test {
 protected:
  // The folder has to exist before TMPDIR names it, and both must be in place before a reader runs
  // a converter. TMPDIR belongs to the whole process, so tests of this fixture cannot run side by
  // side in threads.
  void SetUp() override {
    tmp_ = std::make_unique<TempDir>();
    // Temporary converter outputs go to a folder of this test, so leftovers show.
    std::filesystem::create_directories(tmp_->path() / "sys-tmp");
    ::setenv("TMPDIR", tmp_->file("sys-tmp").c_str(), 1);
  }
  void TearDown() override { tmp_.reset(); }

  std::string file(const std::string& name) const { return tmp_->file(name); }
  // Looks only at names that start with "pixorant-" in the redirected temporary folder, so the
  // files a test makes for itself are not counted.
  std::vector<std::string> leftover_temp_files() const {
    return test::files_with_prefix(tmp_->path() / "sys-tmp", "pixorant-");
  }
  // A converter that notes each call's arguments and writes `picture` as its output.
  std::string recording_converter(const std::string& picture) {
    const std::string args = file("converter-args.txt");
    // The first loop writes one argument per line and truncates the file, so only the latest call
    // is kept. The second loop does nothing but leave the last argument in $last, which is the
    // output path the reader asked for. The paths stand in single quotes, so they must not contain
    // one themselves.
    return test::write_script(file("fake-convert.sh"),
                              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args +
                                  "'\nfor last in \"$@\"; do :; done\ncp '" + picture + "' \"$last\"");
  }
  // Gives an empty list when the converter has not run, because the file then cannot be opened.
  // Callers therefore check for emptiness before they take the first element.
  std::vector<std::string> recorded_arguments() const {
    std::vector<std::string> out;
    std::ifstream in(file("converter-args.txt"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The script creates the argument file on every run, even with no arguments, so its existence
  // alone tells that the converter was started.
  bool converter_was_called() const { return std::filesystem::exists(file("converter-args.txt")); }

  // Tests change the static converter program and time limit and do not put them back themselves.
  // This member is built before SetUp and destroyed after TearDown, so it spans all of those
  // changes.
  test::ConverterSettingsGuard guard_;
  std::unique_ptr<TempDir> tmp_;
};

// The name is used as the file name, so its ending decides both the format written and the route
// taken when reading.
struct FormatCase {
  const char* name;
  int tolerance;  // lossy formats differ a little
};

class LibraryFormats : public ImageReadTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(LibraryFormats, OpensAsRgbWithoutTheConverter) {
  const FormatCase c = GetParam();
  const std::string path = file(c.name);
  test::write_picture(path, test::two_colour_rgb(64, 32, kRed, kBlue));
  ImageReadContext::set_converter_program(recording_converter(path));

  ImageReadContext reader(path);
  ASSERT_TRUE(reader.enter()) << reader.error();
  const cv::Mat& img = reader.image();
  EXPECT_EQ(img.type(), CV_8UC3);
  EXPECT_EQ(img.size(), cv::Size(64, 32));
  // Columns 8 and 56 are the middles of the two 32-pixel halves, far from the seam where JPEG
  // compression mixes the colours.
  EXPECT_TRUE(pixel_near(img, 8, 16, kRed, c.tolerance));
  EXPECT_TRUE(pixel_near(img, 56, 16, kBlue, c.tolerance));
  EXPECT_TRUE(reader.temp_file().empty());
  EXPECT_FALSE(converter_was_called());
  // exit() releases the picture, so a reference taken from image() must not be relied on for
  // pixels after this.
  reader.exit();
  EXPECT_TRUE(reader.image().empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, LibraryFormats,
                         ::testing::Values(FormatCase{"a.png", 0}, FormatCase{"a.jpg", 24},
                                           FormatCase{"Photo.JPG", 24}, FormatCase{"a.jpeg", 24},
                                           FormatCase{"a.jfif", 24}, FormatCase{"a.bmp", 0},
                                           FormatCase{"a.ppm", 0}, FormatCase{"a.tif", 0},
                                           FormatCase{"a.tiff", 0}, FormatCase{"a.webp", 0}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter's name, so "a.png" becomes "a_png".
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == '.') ch = '_';
                           return n;
                         });

TEST_F(ImageReadTest, LargePicturesShrinkToTheCapKeepingTheirContent) {
  struct Case {
    const char* name;
    int w, h;
    bool read_image;
    int want_w, want_h;
  };
  // The flag read_image raises the cap on the longer side from 2048 to 5120: 6000x4000 then
  // becomes 5120x3413, since 4000 * 5120 / 6000 = 3413.3. The 2048 and 2049 cases sit on either
  // side of the ordinary cap.
  const Case cases[] = {
      {"wide.jpg", 3000, 1000, false, 2048, 683},  {"thin.png", 4097, 3, false, 2048, 2},
      {"square.png", 2048, 2048, false, 2048, 2048}, {"just.png", 2049, 100, false, 2048, 100},
      {"small.png", 100, 100, false, 100, 100},     {"large.jpg", 6000, 4000, true, 5120, 3413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.name);
    test::write_picture(path, test::two_colour_rgb(c.w, c.h, kRed, kBlue));
    ImageReadContext reader(path, c.read_image);
    ASSERT_TRUE(reader.enter()) << reader.error();
    EXPECT_EQ(reader.image().size(), cv::Size(c.want_w, c.want_h));
    // For the thinnest result, 2 rows high, this gives row 1, which still lies inside the picture.
    // The checks below look at the outermost columns, so a picture cropped to the cap instead of
    // shrunk would fail.
    const int y = c.want_h / 2;
    EXPECT_TRUE(pixel_near(reader.image(), 0, y, kRed, 24));
    EXPECT_TRUE(pixel_near(reader.image(), c.want_w - 1, y, kBlue, 24));
  }
}

// A WebP is decoded at the reduction its use needs, as a JPEG is (libwebp scales
// while it decodes, so the full-size pixels of a lossy file are never held), and
// gives nearly the pixels of the whole picture shrunk by area averaging.
TEST_F(ImageReadTest, AWebpIsDecodedAtTheReductionItsUseNeeds) {
  // Mat takes rows first, so this is a picture 4000 wide and 3000 high. Blurred noise varies
  // everywhere yet has no sharp detail, so two good ways of shrinking it agree closely while a
  // shifted or wrongly scaled result does not.
  cv::Mat rgb(3000, 4000, CV_8UC3);
  cv::randu(rgb, 0, 255);
  cv::GaussianBlur(rgb, rgb, cv::Size(31, 31), 9);
  cv::Mat bgr;
  // cv::imwrite takes BGR. The RGB matrix is kept as the reference, because the reader returns
  // RGB.
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  struct Case {
    const char* name;
    int quality;  // above 100: lossless
  };
  for (const Case c : {Case{"lossy.webp", 90}, Case{"lossless.webp", 101}}) {
    const std::string path = file(c.name);
    ASSERT_TRUE(cv::imwrite(path, bgr, {cv::IMWRITE_WEBP_QUALITY, c.quality}));
    struct Read {
      PictureNeed need;
      cv::Size size;  // as a JPEG of this size is decoded
      bool feature_read_differs;
    };
    // The sizes are an eighth and a half of 4000x3000. A Cap read stops at the half, 2000x1500,
    // slightly under the cap of 2048x1536, while cap_size() still reports the cap itself. Feature
    // input and detection share the eighth, so only the Cap read says that a read for feature
    // input would differ.
    for (const Read r : {Read{PictureNeed::FeatureInput, {500, 375}, false},
                         Read{PictureNeed::Detection, {500, 375}, false}, Read{PictureNeed::Cap, {2000, 1500}, true}}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(r.size.width));
      ImageReadContext reader(path, r.need);
      ASSERT_TRUE(reader.enter()) << reader.error();
      EXPECT_EQ(reader.image().size(), r.size);
      EXPECT_EQ(reader.file_size(), cv::Size(4000, 3000));
      EXPECT_EQ(reader.cap_size(), cv::Size(2048, 1536));
      EXPECT_EQ(reader.feature_input_read_differs(), r.feature_read_differs);
      cv::Mat shrunk;
      cv::resize(rgb, shrunk, r.size, 0, 0, cv::INTER_AREA);
      cv::Mat diff;
      cv::absdiff(reader.image(), shrunk, diff);
      // Element 0 is the mean difference of the red channel alone. Lossy coding adds its own error
      // to that of the scaling, hence the wider bound.
      EXPECT_LT(cv::mean(diff)[0], c.quality > 100 ? 1.0 : 3.0);
    }
  }
}

// RIFF numbers are stored with the lowest byte first: 600 is 0x258 and becomes 58 02 00 00. The
// shift binds tighter than the mask, so each term is (v >> n) & 0xff.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff), static_cast<char>(v >> 16 & 0xff),
          static_cast<char>(v >> 24 & 0xff)};
}

// A WebP of the extended form for a w x h picture: the VP8X header, a colour profile
// of `profile_bytes` (0: none), then `picture`, the file's picture chunks (tag, size,
// data). The RIFF size counts `riff_extra` bytes more than are written (a file cut
// short).
std::string extended_webp(int w, int h, std::size_t profile_bytes, const std::string& picture,
                          std::size_t riff_extra = 0) {
  // The payload is 10 bytes: one of flags, three reserved, then width and height less one in three
  // bytes each. A width of 600 is stored as 599, which is 57 02 00, and that is why only the first
  // three bytes of le32 are taken.
  std::string vp8x = "VP8X" + le32(10);
  vp8x += static_cast<char>(profile_bytes ? 0x20 : 0);  // the profile's flag
  vp8x += std::string(3, '\0');
  vp8x += le32(static_cast<std::uint32_t>(w - 1)).substr(0, 3) + le32(static_cast<std::uint32_t>(h - 1)).substr(0, 3);
  std::string profile;
  if (profile_bytes) profile = "ICCP" + le32(static_cast<std::uint32_t>(profile_bytes)) + std::string(profile_bytes, 'p');
  // RIFF chunks start at even offsets, so an odd payload such as 70001 bytes is followed by one
  // zero byte. The size in the chunk's header stays 70001 and does not count it.
  if (profile_bytes & 1) profile += '\0';
  const std::string body = "WEBP" + vp8x + profile + picture;
  // The RIFF size covers what follows the size field, including the "WEBP" tag. A nonzero
  // riff_extra makes the file announce data that is not there.
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size() + riff_extra)) + body;
}

// The picture chunk of a WebP file of the simple form that OpenCV (libwebp's encoder)
// writes.
std::string picture_chunk_of(const cv::Mat& bgr, int quality, const std::string& scratch) {
  // These checks use EXPECT because the ASSERT macros return without a value, which a function
  // returning a string does not allow.
  EXPECT_TRUE(cv::imwrite(scratch, bgr, {cv::IMWRITE_WEBP_QUALITY, quality}));
  const std::string simple = test::read_bytes(scratch);
  EXPECT_EQ(simple.substr(12, 3), "VP8");
  // Twelve bytes, "RIFF", the size and "WEBP", stand before the first chunk. What is left is the
  // chunk with its own tag and size, ready to go behind another header.
  return simple.substr(12);
}

// A still WebP tells libwebp its size in the VP8X header, but how it is coded only in
// its picture chunk: a colour profile (or other chunks) longer than the bytes first
// read stands before that. A lossless picture is budgeted as lossless whatever stands
// before it, one whose coding cannot be found as the larger, and a lossy one as lossy.
TEST_F(ImageReadTest, AWebpIsBudgetedByItsCodingBehindLongChunks) {
  cv::Mat bgr(400, 600, CV_8UC3);
  cv::randu(bgr, 0, 255);
  cv::GaussianBlur(bgr, bgr, cv::Size(15, 15), 5);
  const std::string lossless = picture_chunk_of(bgr, 101, file("simple-lossless.webp"));
  const std::string lossy = picture_chunk_of(bgr, 90, file("simple-lossy.webp"));
  const std::int64_t pixels = 600 * 400;
  struct Case {
    const char* name;
    std::string bytes;
    bool counted_lossless;
    bool decodes;
  };
  // In these files 30 bytes of headers precede the profile chunk, whose 8-byte header puts the
  // profile itself at offset 38. A 70000-byte profile thus ends at 70038, and a file cut at 68000
  // bytes stops inside it. The odd length 70001 also exercises stepping over the padding byte.
  const Case cases[] = {
      {"lossless, short profile", extended_webp(600, 400, 1000, lossless), true, true},
      {"lossless, long profile", extended_webp(600, 400, 70001, lossless), true, true},
      {"lossless, profile of twice the first read", extended_webp(600, 400, 2 * 65536, lossless), true, true},
      {"lossy, long profile", extended_webp(600, 400, 70000, lossy), false, true},
      // Cut short within the profile: nothing tells the coding.
      {"cut short before its picture", extended_webp(600, 400, 70000, "", lossless.size()).substr(0, 68000), true,
       false},
      {"no picture chunk", extended_webp(600, 400, 70000, ""), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file("extended.webp");
    test::write_bytes(path, c.bytes);
    // Stays empty if the callback is not called. The header is expected to be reported for the
    // files that cannot be decoded as well, because the budget has to be settled before any pixels
    // are.
    std::optional<WebpHeader> seen;
    // Reads at scale 1, the full size, so the result can be compared pixel by pixel with the
    // source. The callback only notes the header and returns true, so it does not stop the decode.
    const WebpDecode d = decode_webp_rgb(path, 1, [&](const WebpHeader& h, std::string*) {
      seen = h;
      return true;
    });
    ASSERT_TRUE(seen.has_value()) << d.error;
    EXPECT_EQ(seen->full, cv::Size(600, 400));
    EXPECT_EQ(seen->lossless, c.counted_lossless);
    // Four bytes for each of the 240000 pixels is 960000 bytes. A lossless or undetermined file
    // must be counted with at least that much, and a lossy one with less.
    if (c.counted_lossless)
      EXPECT_GE(seen->library_bytes, 4 * pixels);
    else
      EXPECT_LT(seen->library_bytes, 4 * pixels);
    EXPECT_EQ(d.ok(), c.decodes) << d.error;
    if (c.decodes) {
      cv::Mat rgb;
      cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
      cv::Mat diff;
      cv::absdiff(d.rgb, rgb, diff);
      EXPECT_LT(cv::mean(diff)[0], c.counted_lossless ? 0.01 : 3.0);
    }
  }
}

// A lossless file whose header claims 16383 x 16383 pixels needs a gigabyte at four
// bytes a pixel, past the decode limit: refused before any pixel is decoded, also
// where a long colour profile stands before its picture data.
TEST_F(ImageReadTest, ALosslessWebpPastTheDecodeLimitIsRefusedBehindALongProfile) {
  // A VP8L header (its signature, 14 bits of width and of height less one, no alpha,
  // version 0) and data that is never reached.
  const std::uint32_t bits = 16382u | 16382u << 14;
  // The data is 1 + 4 + 195 = 200 bytes, an even length, so the chunk needs no padding byte behind
  // it.
  const std::string data = std::string(1, '\x2f') + le32(bits) + std::string(195, '\0');
  const std::string chunk = "VP8L" + le32(static_cast<std::uint32_t>(data.size())) + data;
  // Without a profile the picture chunk follows the VP8X header at once, while 70000 bytes push it
  // far back. All three must be refused with the same reason.
  for (const std::size_t profile : {std::size_t{0}, std::size_t{1000}, std::size_t{70000}}) {
    SCOPED_TRACE(profile);
    const std::string path = file("claims.webp");
    test::write_bytes(path, extended_webp(16383, 16383, profile, chunk));
    ImageReadContext reader(path, PictureNeed::FeatureInput);
    EXPECT_FALSE(reader.enter());
    EXPECT_NE(reader.error().find("decode limit"), std::string::npos) << reader.error();
  }
}

// The colours must come out exactly as stored, whatever the alpha. Blending on black, or a round
// trip through premultiplied colour, would spoil them: with alpha 1 the red value 200 would shrink
// to 200 * 1 / 255, about 1, and could not be brought back.
TEST_F(ImageReadTest, TransparencyIsDroppedNotBlended) {
  cv::Mat rgba(2, 2, CV_8UC4);
  rgba.at<cv::Vec4b>(0, 0) = {255, 0, 0, 0};      // fully transparent red
  rgba.at<cv::Vec4b>(0, 1) = {0, 255, 0, 128};    // half transparent green
  rgba.at<cv::Vec4b>(1, 0) = {10, 20, 30, 255};
  rgba.at<cv::Vec4b>(1, 1) = {200, 100, 50, 1};
  test::write_picture(file("alpha.png"), rgba);

  ImageReadContext reader(file("alpha.png"));
  ASSERT_TRUE(reader.enter()) << reader.error();
  ASSERT_EQ(reader.image().type(), CV_8UC3);
  EXPECT_EQ(reader.image().at<cv::Vec3b>(0, 0), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(reader.image().at<cv::Vec3b>(0, 1), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(reader.image().at<cv::Vec3b>(1, 0), cv::Vec3b(10, 20, 30));
  EXPECT_EQ(reader.image().at<cv::Vec3b>(1, 1), cv::Vec3b(200, 100, 50));
}

TEST_F(ImageReadTest, TransparentPaletteColourKeepsItsColour) {
  QImage indexed(4, 1, QImage::Format_Indexed8);
  // Entry 0 is a fully transparent blue and entry 1 an opaque yellow. The fill sets every pixel to
  // entry 0, and only the last one is then changed to entry 1, so both kinds are read back.
  indexed.setColorTable({qRgba(0, 0, 255, 0), qRgb(255, 255, 0)});
  indexed.fill(0);
  indexed.setPixel(3, 0, 1);
  ASSERT_TRUE(indexed.save(QString::fromStdString(file("palette.png"))));

  ImageReadContext reader(file("palette.png"));
  ASSERT_TRUE(reader.enter()) << reader.error();
  EXPECT_EQ(reader.image().at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(reader.image().at<cv::Vec3b>(0, 3), cv::Vec3b(255, 255, 0));
}

TEST_F(ImageReadTest, ExifOrientationIsApplied) {
  // Stored red | blue, to be turned a quarter clockwise: upright, red is on top.
  test::write_jpeg_with_orientation(file("turned.jpg"), test::two_colour_rgb(40, 20, kRed, kBlue));
  ImageReadContext reader(file("turned.jpg"));
  ASSERT_TRUE(reader.enter()) << reader.error();
  // The quarter turn swaps the sides, 40x20 to 20x40, and file_size() reports the upright size
  // too. Rows 2 and 37 are each two rows in from an end, clear of the seam between the colours.
  EXPECT_EQ(reader.image().size(), cv::Size(20, 40));
  EXPECT_EQ(reader.file_size(), cv::Size(20, 40));
  EXPECT_TRUE(pixel_near(reader.image(), 10, 2, kRed, 24));
  EXPECT_TRUE(pixel_near(reader.image(), 10, 37, kBlue, 24));
}

TEST_F(ImageReadTest, GifGivesItsFirstFrameUncapped) {
  // The width of 2100 is past the ordinary cap of 2048, so a route that capped would return
  // 2048x29 here. The second file tells the first frame from the last by colour.
  test::write_gif(file("one.gif"), 2100, 30, {kGreen});
  test::write_gif(file("two.gif"), 20, 10, {kRed, kBlue});
  {
    ImageReadContext reader(file("one.gif"));
    ASSERT_TRUE(reader.enter()) << reader.error();
    EXPECT_EQ(reader.image().size(), cv::Size(2100, 30));
    EXPECT_TRUE(pixel_near(reader.image(), 2099, 29, kGreen, 0));
  }
  {
    ImageReadContext reader(file("two.gif"));
    ASSERT_TRUE(reader.enter()) << reader.error();
    EXPECT_EQ(reader.image().size(), cv::Size(20, 10));
    EXPECT_TRUE(pixel_near(reader.image(), 10, 5, kRed, 0));
  }
  EXPECT_TRUE(leftover_temp_files().empty());
}

TEST_F(ImageReadTest, TextFileNamedGifIsAnUnidentifiedFormat) {
  test::write_text(file("x.gif"), "this is not a picture\n");
  ImageReadContext reader(file("x.gif"));
  EXPECT_FALSE(reader.enter());
  // The first-frame route tells a file that is no picture apart from a damaged one. On the Library
  // route the same kind of text file is a General failure.
  EXPECT_EQ(reader.failure(), ImageReadFailure::UnidentifiedFormat);
  EXPECT_TRUE(reader.image().empty());
}

// The damage word selects the branch in the test body and also names the test. A word without a
// branch would leave the picture whole, and the test would then fail because the file opens.
struct BadFileCase {
  const char* name;
  const char* damage;
};

class BadLibraryFiles : public ImageReadTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadLibraryFiles, FailWithAGeneralFailureAfterPrintingWhy) {
  const BadFileCase c = GetParam();
  const std::string path = file(c.name);
  const std::string what = c.damage;
  if (what != "missing") {
    // Noise compresses badly, so the JPEG is long and most of it is picture data. The cuts and the
    // 400 overwritten bytes that start a third of the way in then hit that data rather than the
    // header.
    cv::Mat noise(300, 400, CV_8UC3);
    cv::randu(noise, 0, 255);
    test::write_picture(file("good.jpg"), noise);
    std::string bytes = test::read_bytes(file("good.jpg"));
    if (what == "truncated") {
      bytes.resize(bytes.size() * 6 / 10);
    } else if (what == "damaged") {
      // The fixed seed damages the same bytes in the same way on every run.
      std::mt19937 rng(7);
      for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 400; ++i) bytes[i] = static_cast<char>(rng());
    } else if (what == "zeroed") {
      for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 400; ++i) bytes[i] = '\0';
    } else if (what == "early_end") {
      // FF D9 is JPEG's end-of-image marker. Put in the middle, it makes the file end in proper
      // form although half of its rows are absent, which a check of the last bytes alone would not
      // notice.
      bytes[bytes.size() / 2] = static_cast<char>(0xFF);
      bytes[bytes.size() / 2 + 1] = static_cast<char>(0xD9);
    } else if (what == "header") {
      for (int i = 0; i < 64; ++i) bytes[static_cast<std::size_t>(i)] = 'x';
    } else if (what == "text") {
      bytes = "just some notes, no picture\n";
    }
    test::write_bytes(path, bytes);
  }
  // The reason is printed during enter(), so the capture has to surround that call and be closed
  // before the checks write output of their own.
  testing::internal::CaptureStdout();
  ImageReadContext reader(path);
  const bool entered = reader.enter();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(entered);
  EXPECT_EQ(reader.failure(), ImageReadFailure::General);
  EXPECT_FALSE(reader.error().empty());
  // rfind with position 0 can only match at the very start, so this is a test for a prefix.
  EXPECT_EQ(out.rfind("Cannot open image: ", 0), 0u) << out;
  EXPECT_TRUE(reader.image().empty());
}

INSTANTIATE_TEST_SUITE_P(Files, BadLibraryFiles,
                         ::testing::Values(BadFileCase{"truncated.jpg", "truncated"},
                                           BadFileCase{"damaged.jpg", "damaged"},
                                           BadFileCase{"zeroed.jpg", "zeroed"},
                                           BadFileCase{"early_end.jpg", "early_end"},
                                           BadFileCase{"header.jpg", "header"},
                                           BadFileCase{"notes.png", "text"},
                                           BadFileCase{"missing.png", "missing"}),
                         [](const auto& info) { return std::string(info.param.damage); });

TEST_F(ImageReadTest, BmpAndGifThatEndEarlyFailInsteadOfOpeningHalfFilled) {
  // 61 pixels of 3 bytes: rows of 183 bytes padded to 184.
  test::write_picture(file("whole.bmp"), test::two_colour_rgb(61, 40, kRed, kBlue));
  const std::string bmp = test::read_bytes(file("whole.bmp"));
  test::write_bytes(file("cut.bmp"), bmp.substr(0, bmp.size() * 6 / 10));
  // The last byte of the file is only the padding from 183 to 184 bytes. Every pixel is present,
  // so this file has to open.
  test::write_bytes(file("unpadded.bmp"), bmp.substr(0, bmp.size() - 1));  // last row's padding left out
  test::write_gif(file("whole.gif"), 40, 30, {kGreen});
  const std::string gif = test::read_bytes(file("whole.gif"));
  test::write_bytes(file("cut.gif"), gif.substr(0, gif.size() * 6 / 10));
  test::write_gif(file("two.gif"), 40, 30, {kRed, kBlue});
  const std::string two = test::read_bytes(file("two.gif"));
  // The first-frame route needs nothing from the second frame, so damage that begins there must
  // not fail the read.
  test::write_bytes(file("second-cut.gif"), two.substr(0, two.size() - 200));  // only the second frame suffers

  for (const char* name : {"cut.bmp", "cut.gif"}) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStdout();
    ImageReadContext reader(file(name));
    const bool entered = reader.enter();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(entered);
    EXPECT_EQ(reader.failure(), ImageReadFailure::General);
    EXPECT_NE(reader.error().find("truncated"), std::string::npos) << reader.error();
    // The printed line is checked for the BMP alone, which takes the Library route; the GIF is
    // checked only by its failure and its error text.
    if (std::string(name).ends_with(".bmp")) {
      EXPECT_EQ(out, "Cannot open image: " + reader.error() + "\n");
    }
  }
  for (const char* name : {"unpadded.bmp", "second-cut.gif"}) {
    SCOPED_TRACE(name);
    ImageReadContext reader(file(name));
    ASSERT_TRUE(reader.enter()) << reader.error();
    EXPECT_TRUE(pixel_near(reader.image(), 1, 1, kRed, 0));
  }
}

// PNG numbers are stored with the highest byte first: 20000 is 0x4E20 and becomes 00 00 4E 20.
std::string be32(std::uint32_t v) {
  std::string s;
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// The CRC-32 that PNG uses, worked out bit by bit. The term 0u - (crc & 1u) is all ones when the
// low bit is set and zero otherwise, so the polynomial is mixed in only then. The start value of
// all ones and the final inversion are part of the definition.
std::uint32_t crc32_of(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : bytes) {
    crc ^= ch;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG header announcing `w` x `h` RGB pixels, with no pixel data worth the name.
std::string png_header_only(std::uint32_t w, std::uint32_t h) {
  // The length counts the data alone, while the checksum covers the type and the data but not the
  // length. A wrong checksum could have the file rejected before its size is looked at.
  auto chunk = [](const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32_of(type + data));
  };
  std::string ihdr = be32(w) + be32(h);
  // Eight bits a channel, colour type 2 (RGB), and zero for compression, filter and interlace. The
  // explicit length is needed because the literal holds zero bytes.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  // One stored (uncompressed) deflate block of 100 zero bytes.
  const std::string raw(100, '\0');
  // The Adler-32 checksum that closes a zlib stream. For 100 zero bytes a stays 1 and b grows by 1
  // for each byte to 100, so the value is 0x00640001.
  std::uint32_t a = 1, b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521;
    b = (b + a) % 65521;
  }
  // Two bytes of zlib header, the mark of a final stored block, the length 100 as 64 00, and its
  // complement 9b ff. The raw bytes and the checksum follow.
  std::string idat = std::string("\x78\x01\x01\x64\x00\x9b\xff", 7) + raw + be32((b << 16) | a);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

TEST_F(ImageReadTest, PictureBeyondTheDecodeLimitFailsBeforeDecoding) {
  // 20000 x 20000 pixels would take 1.6 GB decoded.
  test::write_bytes(file("huge.png"), png_header_only(20000, 20000));
  testing::internal::CaptureStdout();
  ImageReadContext reader(file("huge.png"));
  const bool entered = reader.enter();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(entered);
  EXPECT_EQ(reader.failure(), ImageReadFailure::General);
  EXPECT_NE(reader.error().find("20000x20000"), std::string::npos) << reader.error();
  // A picture past the limit is announced with another opening than an unreadable one, whose line
  // starts with "Cannot open image: ".
  EXPECT_EQ(out.rfind("An error occurred: ", 0), 0u) << out;

  // The uncapped GIF route has the same limit.
  std::string gif = "GIF89a";
  // GIF stores its sizes in two bytes with the low one first, so 20000 is written as 20 4E, for
  // the width and then for the height.
  for (std::uint16_t v : {20000, 20000}) {
    gif += static_cast<char>(v & 0xff);
    gif += static_cast<char>(v >> 8);
  }
  // The rest of the screen header without a colour table, one frame of 20000x20000 at the origin,
  // two bytes of frame data and the closing 3b. The length is given because of the zero bytes
  // inside.
  gif += std::string("\0\0\0\x2c\0\0\0\0\x20\x4e\x20\x4e\0\x08\x02\0\x01\0\x3b", 20);
  test::write_bytes(file("huge.gif"), gif);
  ImageReadContext gif_reader(file("huge.gif"));
  EXPECT_FALSE(gif_reader.enter());
  EXPECT_EQ(gif_reader.failure(), ImageReadFailure::General);
  EXPECT_NE(gif_reader.error().find("20000x20000"), std::string::npos) << gif_reader.error();
}

TEST_F(ImageReadTest, EnteringTwiceFails) {
  test::write_picture(file("a.png"), test::two_colour_rgb(4, 4, kRed, kRed));
  ImageReadContext reader(file("a.png"));
  ASSERT_TRUE(reader.enter());
  // A reader that is already open refuses a second enter() and reports a General failure, although
  // the first one succeeded.
  EXPECT_FALSE(reader.enter());
  EXPECT_EQ(reader.failure(), ImageReadFailure::General);
}

TEST_F(ImageReadTest, OpenRgbImageHandsBackAnIndependentCopy) {
  test::write_picture(file("a.png"), test::two_colour_rgb(6, 4, kRed, kBlue));
  // The picture comes back together with its status, so the caller has no reader to keep open or
  // to exit.
  ImageOpenResult r = open_rgb_image(file("a.png"));
  ASSERT_TRUE(r.ok()) << r.status.error;
  EXPECT_EQ(r.image.size(), cv::Size(6, 4));
  EXPECT_TRUE(pixel_near(r.image, 5, 0, kBlue, 0));
  EXPECT_FALSE(open_rgb_image(file("none.png")).ok());
}

// ---------------------------------------------------------------- converter routes (fake converter)

struct ConverterCase {
  const char* name;
  // Selects the larger cap, which the converter receives as 5120x5120 instead of 2048x2048.
  bool read_image;
  bool merge;
  // Adds "[0]" to the input path, by which the converter takes only the first image of the file.
  // For a PSD that is the merged picture rather than a layer.
  bool first_image_only;
};

class ConverterRoutes : public ImageReadTest, public ::testing::WithParamInterface<ConverterCase> {};

TEST_P(ConverterRoutes, RunTheConverterWithTheirArgumentsAndYieldItsOutput) {
  const ConverterCase c = GetParam();
  const std::string output = file("converted.jpg");
  test::write_picture(output, test::two_colour_rgb(30, 20, kGreen, kBlue));
  ImageReadContext::set_converter_program(recording_converter(output));
  const std::string input = file(c.name);
  // The text makes the library attempt on the .tif fail, so that route goes on to its second step.
  // The other endings go to the converter without such an attempt.
  test::write_text(input, "not readable by Qt\n");

  testing::internal::CaptureStdout();
  ImageReadContext reader(input, c.read_image);
  const bool entered = reader.enter();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(entered) << reader.error();
  EXPECT_EQ(reader.image().size(), cv::Size(30, 20));
  EXPECT_TRUE(pixel_near(reader.image(), 2, 10, kGreen, 24));

  // The converter's output stays on disk while the reader is open, and its path is copied here
  // because it is needed after exit() to check that the file is gone.
  const std::string temp = reader.temp_file();
  ASSERT_FALSE(temp.empty());
  EXPECT_TRUE(temp.ends_with(".jpg"));
  EXPECT_EQ(std::filesystem::path(temp).parent_path(), tmp_->path() / "sys-tmp");
  EXPECT_TRUE(std::filesystem::exists(temp));

  // The whole list is compared, order included: the input comes first and the output last, and the
  // merge step stands before the resize so that layers are joined at full size. The ">" after the
  // size shrinks larger pictures only and leaves smaller ones as they are.
  std::vector<std::string> want = {input + (c.first_image_only ? "[0]" : "")};
  if (c.merge) want.insert(want.end(), {"-layers", "merge"});
  want.insert(want.end(), {"-resize", c.read_image ? "5120x5120>" : "2048x2048>", "-limit", "memory", "500MiB",
                           "-limit", "disk", "10GiB", "-define", "stream:buffer-size=32MiB", "-limit", "thread", "4",
                           temp});
  EXPECT_EQ(recorded_arguments(), want);
  // The input and the 14 fixed arguments with the output make 15, or 16 with the program; "-layers
  // merge" adds two more for 18.
  EXPECT_EQ(want.size() + 1, c.merge ? 18u : 16u);  // with the program itself
  if (std::string(c.name).ends_with(".psd") || std::string(c.name).ends_with(".PSD")) {
    EXPECT_NE(out.find("The function 'create_thumbnail_from_psd' took "), std::string::npos) << out;
  }
  if (std::string(c.name).ends_with(".tif")) {
    EXPECT_EQ(out.rfind("Cannot open image: ", 0), 0u) << out;  // the library attempt came first
  }

  reader.exit();
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_TRUE(reader.image().empty());
  EXPECT_TRUE(leftover_temp_files().empty());
}

INSTANTIATE_TEST_SUITE_P(Routes, ConverterRoutes,
                         ::testing::Values(ConverterCase{"layers.psd", false, false, true},
                                           ConverterCase{"layers.PSD", true, false, true},
                                           ConverterCase{"scan.eps", false, true, false},
                                           ConverterCase{"picture.tga", false, true, false},
                                           ConverterCase{"unreadable.tif", false, true, false},
                                           ConverterCase{"chart.pbm", false, false, false},
                                           ConverterCase{"clai", false, false, false},
                                           ConverterCase{"texture.dds", true, false, false}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == '.') ch = '_';
                           // The suffix marks the cases read with the larger cap, for example
                           // "layers_PSD_large".
                           return n + (info.param.read_image ? "_large" : "");
                         });

TEST_F(ImageReadTest, FailingConverterGivesItsMessageAndLeavesNoTemporaryFile) {
  ImageReadContext::set_converter_program(
      test::write_script(file("fail.sh"), "printf 'no decode delegate for this image' >&2\nexit 1"));
  test::write_text(file("a.psd"), "x");
  ImageReadContext reader(file("a.psd"));
  EXPECT_FALSE(reader.enter());
  EXPECT_EQ(reader.failure(), ImageReadFailure::Converter);
  // What the converter wrote to its error stream is passed on word for word behind a fixed prefix.
  EXPECT_EQ(reader.error(), "Error message: no decode delegate for this image");
  // A failed enter() cleans up by itself: the path is cleared and the file removed without a call
  // to exit().
  EXPECT_TRUE(reader.temp_file().empty());
  EXPECT_TRUE(leftover_temp_files().empty());
}

TEST_F(ImageReadTest, ConverterThatWritesNothingGivesAnUnidentifiedFormat) {
  // Exit status 0 is not taken as proof of a picture. The requested output holds nothing, and that
  // is reported as an unidentified format rather than as a converter failure.
  ImageReadContext::set_converter_program(test::write_script(file("nothing.sh"), "exit 0"));
  test::write_text(file("a.xcf"), "x");
  ImageReadContext reader(file("a.xcf"));
  EXPECT_FALSE(reader.enter());
  EXPECT_EQ(reader.failure(), ImageReadFailure::UnidentifiedFormat);
  EXPECT_TRUE(leftover_temp_files().empty());
}

TEST_F(ImageReadTest, ConverterThatWritesOneFilePerImageLeavesNoneOfThemBehind) {
  // A file of several images converted without merging comes out as <name>-0.jpg,
  // <name>-1.jpg, ... beside the asked-for output, which stays empty.
  test::write_picture(file("frame.jpg"), test::two_colour_rgb(8, 8, kRed, kBlue));
  // Removes ".jpg" from the requested output path and writes numbered files beside it. The number
  // 12 checks that the cleanup also finds names with more than one digit.
  ImageReadContext::set_converter_program(test::write_script(
      file("scenes.sh"), "for last in \"$@\"; do :; done\nstem=\"${last%.jpg}\"\n"
                         "for n in 0 1 12; do cp '" + file("frame.jpg") + "' \"$stem-$n.jpg\"; done"));
  test::write_text(file("frames.dcm"), "x");
  ImageReadContext reader(file("frames.dcm"));
  EXPECT_FALSE(reader.enter());
  EXPECT_EQ(reader.failure(), ImageReadFailure::UnidentifiedFormat);
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(leftover_temp_files().empty()) << leftover_temp_files().front();
}

TEST_F(ImageReadTest, ConverterThatWritesAHalfJpegGivesAGeneralFailure) {
  cv::Mat noise(200, 200, CV_8UC3);
  cv::randu(noise, 0, 255);
  test::write_picture(file("good.jpg"), noise);
  std::string bytes = test::read_bytes(file("good.jpg"));
  bytes.resize(bytes.size() / 2);
  test::write_bytes(file("half.jpg"), bytes);
  ImageReadContext::set_converter_program(recording_converter(file("half.jpg")));
  test::write_text(file("a.pcx"), "x");
  ImageReadContext reader(file("a.pcx"));
  EXPECT_FALSE(reader.enter());
  // The script copies the file and exits with 0, so the failure comes from reading its output. A
  // half picture is General, unlike an empty output, which is an unidentified format.
  EXPECT_EQ(reader.failure(), ImageReadFailure::General);
  EXPECT_TRUE(leftover_temp_files().empty());
}

TEST_F(ImageReadTest, HangingConverterIsEndedAtItsTimeLimit) {
  struct Case {
    std::string name;
    std::string body;
  };
  // The second starts a child of its own, which must end with it.
  const std::string pid_file = file("child.pid");
  // With exec the shell is replaced, so the process that was started is the one that sleeps. The
  // second script leaves a separate child running, notes its process number and waits, so ending
  // only the shell would leave that child behind.
  const Case cases[] = {{"exec.sh", "exec sleep 30"},
                        {"child.sh", "sleep 30 &\necho $! > '" + pid_file + "'\nwait\nexit 0"}};
  // The limit is far below the 30 seconds of sleep, yet must leave the second script time to write
  // its child's process number, which is read further down.
  ImageReadContext::set_converter_timeout(300ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageReadContext::set_converter_program(test::write_script(file(c.name), c.body));
    test::write_text(file("slow.psd"), "x");
    const auto start = std::chrono::steady_clock::now();
    ImageReadContext reader(file("slow.psd"));
    EXPECT_FALSE(reader.enter());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reader.failure(), ImageReadFailure::Converter);
    EXPECT_EQ(reader.error().rfind("Error message: ", 0), 0u);
    EXPECT_NE(reader.error().find("did not finish"), std::string::npos) << reader.error();
    // Well under the 30 seconds of sleep, with room for a busy machine: enter() must return
    // because of the limit and not because the script finished.
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(leftover_temp_files().empty());
  }
  const std::string pid = test::read_bytes(pid_file);
  ASSERT_FALSE(pid.empty());
  // The child may take a moment to disappear after it is ended, so its end is awaited for up to
  // two seconds. The conversion to a number stops at the newline that echo added.
  EXPECT_TRUE(test::process_ends_within(std::stoi(pid), 2s)) << "the converter's child " << pid << " still runs";
}

TEST_F(ImageReadTest, CancelEndsARunningConverter) {
  ImageReadContext::set_converter_program(test::write_script(file("hang.sh"), "exec sleep 30"));
  test::write_text(file("slow.dds"), "x");
  const auto start = std::chrono::steady_clock::now();
  // The third argument is asked while the converter runs, and begins to answer true after 200 ms.
  // No time limit is set in this test, so the bound of 5 seconds shows that the answer is acted
  // on.
  ImageReadContext reader(file("slow.dds"), false,
                          [start] { return std::chrono::steady_clock::now() - start > 200ms; });
  EXPECT_FALSE(reader.enter());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(reader.failure(), ImageReadFailure::Converter);
  EXPECT_TRUE(leftover_temp_files().empty());
}

TEST_F(ImageReadTest, MissingConverterFailsOnlyConverterRoutes) {
  ImageReadContext::set_converter_program(file("no-such-converter"));
  test::write_text(file("a.psd"), "x");
  test::write_picture(file("a.jpg"), test::two_colour_rgb(8, 8, kRed, kRed));
  test::write_picture(file("a.png"), test::two_colour_rgb(8, 8, kRed, kRed));
  ImageReadContext psd(file("a.psd"));
  EXPECT_FALSE(psd.enter());
  // A converter that cannot be started is a General failure; the Converter kind is kept for one
  // that ran and failed or was ended.
  EXPECT_EQ(psd.failure(), ImageReadFailure::General);
  EXPECT_FALSE(psd.error().empty());
  EXPECT_TRUE(leftover_temp_files().empty());
  ImageReadContext jpg(file("a.jpg"));
  EXPECT_TRUE(jpg.enter()) << jpg.error();
  ImageReadContext png(file("a.png"));
  EXPECT_TRUE(png.enter()) << png.error();
}

TEST_F(ImageReadTest, RelativeInputReachesTheConverterAsAnAbsolutePath) {
  const std::string output = file("converted.jpg");
  test::write_picture(output, test::two_colour_rgb(4, 4, kRed, kRed));
  ImageReadContext::set_converter_program(recording_converter(output));
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp_->path());
  test::write_text("rel.psd", "x");
  ImageReadContext reader("rel.psd");
  const bool ok = reader.enter();
  // The working directory belongs to the whole process, so it is put back before the first ASSERT,
  // which could otherwise leave the test early and the later tests in the wrong folder.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(ok) << reader.error();
  // The reader keeps the path as it was given; only the converter is handed the absolute one.
  EXPECT_EQ(reader.filepath(), "rel.psd");
  ASSERT_FALSE(recorded_arguments().empty());
  EXPECT_EQ(recorded_arguments().front(), (tmp_->path() / "rel.psd").string() + "[0]");
}

// ---------------------------------------------------------------- the real converter

class RealConverter : public ImageReadTest {
 protected:
  void SetUp() override {
    // The base class has to run first, because it makes the folder and sets TMPDIR. An ASSERT that
    // fails in SetUp keeps the test body from running.
    ImageReadTest::SetUp();
    converter_ = test::installed_converter();
    ASSERT_TRUE(std::filesystem::exists(converter_)) << "the build installs " << converter_;
    ImageReadContext::set_converter_program(converter_);
  }
  // Makes a picture file with the real converter from a 2-colour PNG.
  void make_with_converter(const std::string& png, const std::string& out) {
    // The reader is never entered: convert_image works on the two paths it is given. A failed
    // ASSERT leaves only this helper, and the calling test goes on to its own checks.
    ImageReadContext maker(png);
    // Plain conversion: the converter's own arguments, output format from the ending.
    const ImageReadStatus st = maker.convert_image(false, png, out);
    ASSERT_TRUE(st.ok()) << st.error;
  }
  std::string converter_;
};

TEST_F(RealConverter, PsdIsConvertedAndCapped) {
  test::write_picture(file("src.png"), test::two_colour_rgb(3000, 1000, kRed, kBlue));
  // The converter caps its output too, so the source is written at full size first.
  ImageReadContext::set_converter_program(converter_);
  {
    // The larger cap of 5120 lets the 3000x1000 source through unchanged. With the ordinary cap
    // the PSD would already be 2048 wide, and the shrinking checked below would prove nothing.
    ImageReadContext big(file("src.png"), true);
    ASSERT_TRUE(big.convert_image(false, file("src.png"), file("layers.psd")).ok());
  }
  {
    ImageReadContext reader(file("layers.psd"));
    ASSERT_TRUE(reader.enter()) << reader.error();
    EXPECT_EQ(reader.image().size(), cv::Size(2048, 683));
    EXPECT_TRUE(pixel_near(reader.image(), 10, 300, kRed, 24));
    EXPECT_TRUE(pixel_near(reader.image(), 2040, 300, kBlue, 24));
  }
  {
    ImageReadContext large(file("layers.psd"), true);
    ASSERT_TRUE(large.enter()) << large.error();
    // The same file read with the larger cap keeps its full width, so the 2048x683 above came from
    // the reading and not from the file.
    EXPECT_EQ(large.image().size(), cv::Size(3000, 1000));
  }
  EXPECT_TRUE(leftover_temp_files().empty());
}

TEST_F(RealConverter, UncommonFormatsOpen) {
  test::write_picture(file("src.png"), test::two_colour_rgb(60, 40, kRed, kBlue));
  // The .tga and .xpm endings take the merging route and .pcx the plain one, so both are run with
  // the real program.
  for (const char* name : {"picture.tga", "picture.pcx", "picture.xpm"}) {
    SCOPED_TRACE(name);
    make_with_converter(file("src.png"), file(name));
    ImageReadContext reader(file(name));
    ASSERT_TRUE(reader.enter()) << reader.error();
    EXPECT_EQ(reader.image().size(), cv::Size(60, 40));
    EXPECT_TRUE(pixel_near(reader.image(), 5, 20, kRed, 24));
    EXPECT_TRUE(pixel_near(reader.image(), 55, 20, kBlue, 24));
  }
}

TEST_F(RealConverter, SeveralImagesWithoutMergeLeaveNoFilesBehind) {
  // Two frames in a file whose ending takes the converter without merging.
  test::write_gif(file("frames.dds"), 20, 10, {kRed, kBlue});
  ImageReadContext reader(file("frames.dds"));
  // The result is left unchecked on purpose: whether two frames give a picture is not the point
  // here, only that no numbered outputs stay behind.
  reader.enter();
  reader.exit();
  EXPECT_TRUE(leftover_temp_files().empty()) << leftover_temp_files().front();
}

TEST_F(RealConverter, PostScriptIsRefusedByTheSecurityPolicy) {
  test::write_text(file("drawing.eps"),
                   "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\nnewpath 0 0 moveto 10 10 lineto stroke\n"
                   "showpage\n");
  ImageReadContext reader(file("drawing.eps"));
  EXPECT_FALSE(reader.enter());
  // The converter did start and refused the file itself, so this is a Converter failure that
  // carries its message, unlike a program that cannot be started.
  EXPECT_EQ(reader.failure(), ImageReadFailure::Converter);
  EXPECT_EQ(reader.error().rfind("Error message: ", 0), 0u);
  EXPECT_NE(reader.error().find("security policy"), std::string::npos) << reader.error();
  EXPECT_TRUE(leftover_temp_files().empty());
}

TEST_F(RealConverter, SizeQueries) {
  test::write_picture(file("a.png"), test::two_colour_rgb(30, 20, kRed, kBlue));
  ImageReadContext reader(file("a.png"));
  // The member gives the size as text and needs no enter(), while the free function below gives a
  // pair of numbers and also prints how long it took.
  EXPECT_EQ(reader.get_image_size(file("a.png")), "30x20");
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_image_size(file("a.png")), std::make_pair(30, 20));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("The function 'get_image_size' took "), std::string::npos) << out;
}

TEST(FindMaxSize, TakesEachSideOnItsOwn) {
  // The width 100 comes from the first size and the height 90 from the second, so the result need
  // not be the size of any one picture. An empty list gives 0 and 0.
  EXPECT_EQ(find_max_size({"100x50", "80x90"}), std::make_pair(100, 90));
  EXPECT_EQ(find_max_size({}), std::make_pair(0, 0));
  EXPECT_EQ(find_max_size({"7x3"}), std::make_pair(7, 3));
}

}  // namespace
}  // namespace pixorant
