#include "imaging/custom_dataset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <opencv2/imgproc.hpp>

#include "imaging/jpeg_check.h"
#include "support/written_over.h"
#include "test_pictures.h"

namespace pixorant {
namespace {

using test::TempDir;

constexpr double kMean[3] = {0.406, 0.456, 0.485};
constexpr double kDeviation[3] = {0.225, 0.224, 0.229};

cv::Mat uniform(int w, int h, cv::Vec3b c) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(c[0], c[1], c[2])); }

// Plane c of a 3 x S x S input as an S x S matrix of floats.
cv::Mat plane(const cv::Mat& input, int c) {
  const cv::Mat view(input.size[1], input.size[2], input.type(), const_cast<uchar*>(input.ptr(c)));
  cv::Mat out;
  view.convertTo(out, CV_32F);
  return out;
}

// The feature model's inputs are floats, the detector's bytes.
void expect_shape(const cv::Mat& input, int s, int type = CV_32F) {
  ASSERT_EQ(input.dims, 3);
  EXPECT_EQ(input.type(), type);
  EXPECT_EQ(input.size[0], 3);
  EXPECT_EQ(input.size[1], s);
  EXPECT_EQ(input.size[2], s);
  EXPECT_TRUE(input.isContinuous());
}

class DatasetTest : public ::testing::Test {
 protected:
  std::string picture(const std::string& name, const cv::Mat& rgb) {
    const std::string p = tmp_.file(name);
    test::write_picture(p, rgb);
    return p;
  }
  DatasetItem item_of(const std::string& path, bool main_body) {
    CustomDataset ds({path}, main_body);
    auto it = ds.get_item(0);
    EXPECT_TRUE(it.has_value());
    return it.value_or(DatasetItem{});
  }
  TempDir tmp_;
  test::ConverterSettingsGuard guard_;
};

TEST_F(DatasetTest, EmptyListHasNoItems) {
  CustomDataset ds({}, false);
  EXPECT_EQ(ds.size(), 0u);
  EXPECT_FALSE(ds.get_item(0).has_value());
}

TEST_F(DatasetTest, IndexOutsideTheListMakesNoItem) {
  CustomDataset ds({picture("a.png", uniform(4, 4, {1, 2, 3}))}, false);
  EXPECT_TRUE(ds.get_item(0).has_value());
  EXPECT_FALSE(ds.get_item(1).has_value());
}

TEST_F(DatasetTest, FeatureInputOfAUniformGreyIsTheSameForEveryBrightness) {
  for (int v : {1, 77, 200, 255}) {
    SCOPED_TRACE(v);
    const DatasetItem it = item_of(picture("grey.png", uniform(50, 30, cv::Vec3b(v, v, v))), false);
    ASSERT_FALSE(it.failed()) << it.error;
    expect_shape(it.img, 224);
    ASSERT_TRUE(it.r.has_value());
    ASSERT_TRUE(std::holds_alternative<double>(*it.r));
    EXPECT_EQ(std::get<double>(*it.r), 1.0);
    for (int c = 0; c < 3; ++c) {
      double lo, hi;
      cv::minMaxLoc(plane(it.img, c), &lo, &hi);
      const float want = static_cast<float>((1.0 - kMean[c]) / kDeviation[c]);
      EXPECT_FLOAT_EQ(static_cast<float>(lo), want) << "channel " << c;
      EXPECT_FLOAT_EQ(static_cast<float>(hi), want) << "channel " << c;
    }
    EXPECT_EQ(it.origin_img.size(), cv::Size(50, 30));
    EXPECT_EQ(it.origin_img.type(), CV_8UC3);
  }
}

TEST_F(DatasetTest, AllBlackPictureGivesFiniteValues) {
  const DatasetItem it = item_of(picture("black.png", uniform(40, 40, {0, 0, 0})), false);
  ASSERT_FALSE(it.failed()) << it.error;
  EXPECT_TRUE(cv::checkRange(it.img));  // no NaN, no infinity
  for (int c = 0; c < 3; ++c)
    EXPECT_FLOAT_EQ(plane(it.img, c).at<float>(100, 100), static_cast<float>(-kMean[c] / kDeviation[c]));
}

TEST_F(DatasetTest, ColourAndItsGreyVersionGiveTheSameFeatureInput) {
  cv::Mat colour(90, 120, CV_8UC3);
  cv::randu(colour, 0, 255);
  cv::Mat grey, grey_rgb;
  cv::cvtColor(colour, grey, cv::COLOR_RGB2GRAY);
  cv::cvtColor(grey, grey_rgb, cv::COLOR_GRAY2RGB);
  const DatasetItem a = item_of(picture("colour.png", colour), false);
  const DatasetItem b = item_of(picture("grey.png", grey_rgb), false);
  ASSERT_FALSE(a.failed());
  ASSERT_FALSE(b.failed());
  EXPECT_EQ(cv::norm(a.img, b.img, cv::NORM_INF), 0.0);
  // And the colour survives in the source picture.
  EXPECT_GT(cv::norm(a.origin_img, grey_rgb, cv::NORM_INF), 0.0);
}

TEST_F(DatasetTest, FeatureInputIsScaledByItsOwnMaximumAndOrderedBlueFirst) {
  // Left half grey 100, right half grey 50: after scaling the halves are 1.0 and 0.5.
  cv::Mat rgb = uniform(448, 224, {100, 100, 100});
  rgb(cv::Rect(224, 0, 224, 224)).setTo(cv::Scalar(50, 50, 50));
  const DatasetItem it = item_of(picture("halves.png", rgb), false);
  ASSERT_FALSE(it.failed());
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(plane(it.img, c).at<float>(100, 10), (1.0 - kMean[c]) / kDeviation[c], 1e-5);
    EXPECT_NEAR(plane(it.img, c).at<float>(100, 200), (0.5 - kMean[c]) / kDeviation[c], 1e-5);
  }
}

TEST(ResizeBilinear, EverySourcePixelCountsWhenShrinking) {
  // One-pixel stripes shrunk three times: sampling would give pure black or white.
  cv::Mat stripes(672, 672, CV_8UC1, cv::Scalar(0));
  for (int x = 0; x < 672; x += 2) stripes.col(x).setTo(255);
  const cv::Mat small = resize_bilinear(stripes, cv::Size(224, 224));
  double lo, hi;
  cv::minMaxLoc(small, &lo, &hi);
  EXPECT_GT(lo, 40.0);
  EXPECT_LT(hi, 215.0);
  // One side shrinking, the other growing.
  EXPECT_EQ(resize_bilinear(stripes(cv::Rect(0, 0, 672, 100)), cv::Size(224, 224)).size(), cv::Size(224, 224));
}

TEST_F(DatasetTest, DetectorInputScalesToTheCanvasCorner) {
  struct Case {
    int w, h, new_w, new_h;
  };
  const Case cases[] = {{1000, 500, 416, 208}, {100, 50, 416, 208}, {23, 23, 415, 415}, {300, 600, 208, 416}};
  const cv::Vec3b colour(200, 100, 50);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const DatasetItem it = item_of(picture("d.png", uniform(c.w, c.h, colour)), true);
    ASSERT_FALSE(it.failed()) << it.error;
    expect_shape(it.img, 416, CV_8U);
    ASSERT_TRUE(it.r.has_value());
    ASSERT_TRUE(std::holds_alternative<DetectorRatio>(*it.r));
    const DetectorRatio r = std::get<DetectorRatio>(*it.r);
    EXPECT_DOUBLE_EQ(r.r, std::min(416.0 / c.h, 416.0 / c.w));
    EXPECT_EQ(r.height, c.h);
    EXPECT_EQ(r.width, c.w);
    for (int ch = 0; ch < 3; ++ch) {
      const cv::Mat p = plane(it.img, ch);
      double lo, hi;
      cv::minMaxLoc(p(cv::Rect(0, 0, c.new_w, c.new_h)), &lo, &hi);
      EXPECT_EQ(lo, colour[ch]) << "channel " << ch;  // R, G, B order, unscaled
      EXPECT_EQ(hi, colour[ch]) << "channel " << ch;
      if (c.new_h < 416) {
        cv::minMaxLoc(p(cv::Rect(0, c.new_h, 416, 416 - c.new_h)), &lo, &hi);
        EXPECT_EQ(lo, 114.0);
        EXPECT_EQ(hi, 114.0);
      }
      if (c.new_w < 416) {
        cv::minMaxLoc(p(cv::Rect(c.new_w, 0, 416 - c.new_w, 416)), &lo, &hi);
        EXPECT_EQ(lo, 114.0);
        EXPECT_EQ(hi, 114.0);
      }
    }
  }
}

TEST_F(DatasetTest, DetectorInputOfAPictureTooThinFails) {
  const std::string path = picture("thin.png", uniform(500, 1, {9, 9, 9}));
  testing::internal::CaptureStdout();
  const DatasetItem it = item_of(path, true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(it.failed());
  EXPECT_FALSE(it.error.empty());
  EXPECT_TRUE(it.origin_img.empty());
  EXPECT_FALSE(it.r.has_value());
  EXPECT_EQ(out, "Error loading image: " + it.error + "\n");
  // The feature input has no such limit.
  EXPECT_FALSE(item_of(path, false).failed());
}

TEST_F(DatasetTest, UnidentifiedFormatHasItsOwnText) {
  const std::string path = tmp_.file("x.gif");
  test::write_text(path, "not a picture");
  testing::internal::CaptureStdout();
  const DatasetItem it = item_of(path, false);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(it.failed());
  EXPECT_EQ(it.img_path, path);
  EXPECT_EQ(it.error, "无法识别图片文件");
  EXPECT_EQ(out, "无法识别图片文件\n");
}

TEST_F(DatasetTest, DamagedJpegCarriesTheReadersText) {
  cv::Mat noise(200, 300, CV_8UC3);
  cv::randu(noise, 0, 255);
  const std::string path = picture("cut.jpg", noise);
  std::string bytes = test::read_bytes(path);
  bytes.resize(bytes.size() / 2);
  test::write_bytes(path, bytes);
  testing::internal::CaptureStdout();
  const DatasetItem it = item_of(path, false);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(it.failed());
  EXPECT_NE(it.error, "无法识别图片文件");
  EXPECT_FALSE(it.error.empty());
  EXPECT_NE(out.find("Error loading image: " + it.error + "\n"), std::string::npos) << out;
}

TEST_F(DatasetTest, ConverterFailureCarriesTheConverterMessage) {
  ImageReadContext::set_converter_program(
      test::write_script(tmp_.file("fail.sh"), "printf 'unable to read layers' >&2\nexit 1"));
  const std::string path = tmp_.file("layers.psd");
  test::write_text(path, "x");
  testing::internal::CaptureStdout();
  const DatasetItem it = item_of(path, true);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(it.failed());
  EXPECT_EQ(it.error, "Error message: unable to read layers");
}

TEST_F(DatasetTest, PathIsHandedBackUnchangedAndTheSourceIsCapped) {
  const std::string raw = tmp_.path().string() + "//sub/../wide.jpg";
  std::filesystem::create_directories(tmp_.path() / "sub");
  test::write_picture(tmp_.file("wide.jpg"), uniform(3000, 1000, {10, 200, 30}));
  // The product detector's subjects are found on the picture read for it (a
  // quarter here: 416 on the longer side and 224 on the shorter are enough), faces
  // and jewelry on the picture at the cap; a subject scan carries the thumbnail
  // beside it, a scan of whole pictures only the thumbnail; all tell the file's own
  // size.
  const DatasetItem subjects = item_of(raw, true);
  ASSERT_FALSE(subjects.failed()) << subjects.error;
  EXPECT_EQ(subjects.img_path, raw);
  EXPECT_EQ(subjects.origin_img.size(), cv::Size(750, 250));
  EXPECT_EQ(subjects.thumbnail.size(), cv::Size(200, 67));
  EXPECT_EQ(subjects.picture_size, cv::Size(3000, 1000));
  const auto faces = CustomDataset({raw}, true, PictureNeed::Cap).get_item(0);
  ASSERT_TRUE(faces && !faces->failed());
  EXPECT_EQ(faces->origin_img.size(), cv::Size(2048, 683));
  EXPECT_EQ(faces->thumbnail.size(), cv::Size(200, 67));
  EXPECT_EQ(faces->picture_size, cv::Size(3000, 1000));
  const DatasetItem whole = item_of(raw, false);
  ASSERT_FALSE(whole.failed()) << whole.error;
  EXPECT_EQ(whole.img_path, raw);
  EXPECT_EQ(whole.origin_img.size(), cv::Size(200, 67));
  EXPECT_EQ(whole.picture_size, cv::Size(3000, 1000));
  const cv::Vec3b middle = whole.origin_img.at<cv::Vec3b>(33, 100);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(middle[c], cv::Vec3b(10, 200, 30)[c], 6) << c;
}


// A subject scan reads a large JPEG twice (for the detector, then as a scan of whole
// pictures reads it for its whole-picture entry). A file written over or replaced
// between the two reads by another picture of the same size fails the picture
// (stored as failed, it is read whole by the next rescan) instead of giving one
// file's whole-picture entry under the other's subjects; also one written over in
// place with its byte size and modification time kept (as rsync --inplace -t does).
TEST_F(DatasetTest, AFileChangedBetweenItsTwoReadsFailsThePicture) {
  enum class How { WrittenOver, Replaced, KeepingSizeAndTime };
  struct Case {
    const char* what;
    How how;
  };
  for (const Case c : {Case{"written over", How::WrittenOver}, Case{"replaced", How::Replaced},
                       Case{"written over keeping its size and time", How::KeepingSizeAndTime}}) {
    SCOPED_TRACE(c.what);
    // 2880 x 1800: the detector's read decodes it at a quarter, the whole picture's at an eighth.
    const std::string path = picture("large.jpg", uniform(2880, 1800, {200, 40, 40}));
    const std::string other = picture("other.jpg", uniform(2880, 1800, {40, 40, 200}));
    testsupport::make_same_size(path, other);
    int opens = 0;
    set_before_jpeg_open_hook([&](const std::string& opened) {
      if (opened != path || ++opens != 2) return;
      std::error_code ec;
      switch (c.how) {
        case How::Replaced:
          std::filesystem::copy_file(other, path + ".new", std::filesystem::copy_options::overwrite_existing, ec);
          std::filesystem::rename(path + ".new", path, ec);
          break;
        case How::WrittenOver: test::write_bytes(path, test::read_bytes(other)); break;
        case How::KeepingSizeAndTime:
          EXPECT_TRUE(testsupport::write_over_keeping_size_and_time(path, test::read_bytes(other)));
          break;
      }
      EXPECT_FALSE(ec) << ec.message();
    });
    testing::internal::CaptureStdout();
    const DatasetItem it = item_of(path, true);
    testing::internal::GetCapturedStdout();
    set_before_jpeg_open_hook({});
    EXPECT_EQ(opens, 2);
    EXPECT_TRUE(it.failed());
    EXPECT_EQ(it.error, kFileChangedText);
    EXPECT_TRUE(it.whole_img.empty());
  }
  // Unchanged, the same file is read twice and the picture stands.
  const std::string path = picture("steady.jpg", uniform(2880, 1800, {200, 40, 40}));
  const DatasetItem it = item_of(path, true);
  ASSERT_FALSE(it.failed()) << it.error;
  EXPECT_FALSE(it.whole_img.empty());
  EXPECT_TRUE(it.file_stamp.has_value());
}

}  // namespace
}  // namespace pixorant
