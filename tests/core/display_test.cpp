/*
 * Checks the size rule for large pictures, its use on QImage and cv::Mat, Qt's image allocation
 * limit, and the selection of boxes by a list of ids.
 */
#include "core/display.h"

#include <gtest/gtest.h>

#include <QImageReader>

#include <opencv2/core.hpp>

#include "util_test_support.h"

using namespace pixorant;

TEST(FormatJudgeSize, Table) {
  struct Case {
    long long w, h;
    std::optional<QSize> want;
  };
  // The long side comes down to 5120 and fractions are cut: 4000 * 5120 / 7000 is 2925.7, giving
  // 2925. Where that would leave a tiny short side, the short side becomes 100 instead, so
  // 600000x50 doubles to 1200000x100 and the result can exceed its input.
  const Case cases[] = {
      {5120, 5120, std::nullopt},
      {5121, 5121, QSize(5120, 5120)},
      {10000, 3000, QSize(5120, 1536)},
      {3000, 10000, QSize(1536, 5120)},
      {7000, 4000, QSize(5120, 2925)},
      {300000, 100, QSize(300000, 100)},
      {600000, 50, QSize(1200000, 100)},
      {50, 600000, QSize(100, 1200000)},
      {0, 100000000, std::nullopt},
      {100000000, 0, std::nullopt},
      {1920, 1080, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(format_judge_size(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(FormatJudge, KeepsSmallPicturesAndResizesLargeOnes) {
  QImage small(5120, 5120, QImage::Format_Grayscale8);
  small.fill(7);
  const QImage same = format_judge(small);
  EXPECT_EQ(same.constBits(), small.constBits());  // the picture itself, not a copy

  QImage big(7000, 4000, QImage::Format_RGB888);
  big.fill(QColor(10, 200, 30));
  const QImage r = format_judge(big);
  EXPECT_EQ(r.size(), QSize(5120, 2925));
  EXPECT_EQ(r.pixelColor(100, 100), QColor(10, 200, 30));
  EXPECT_EQ(big.size(), QSize(7000, 4000));

  QImage odd(6000, 5000, QImage::Format_Indexed8);
  odd.setColorTable({qRgb(1, 2, 3)});
  odd.fill(0);
  EXPECT_EQ(format_judge(odd).size(), QSize(5120, 4266));

  cv::Mat m(10000, 3000, CV_8UC3, cv::Scalar(1, 2, 3));  // 3000 wide, 10000 high
  const cv::Mat rm = format_judge(m);
  EXPECT_EQ(rm.cols, 1536);
  EXPECT_EQ(rm.rows, 5120);
  const cv::Mat empty;
  EXPECT_TRUE(format_judge(empty).empty());
}

TEST(FormatJudge, PictureSizeGuardIsLargeButFinite) {
  (void)format_judge_size(1, 1);
  // This limit is static state of QImageReader, shared by the whole process.
  EXPECT_EQ(QImageReader::allocationLimit(), kDecodeLimitMiB);
}

TEST(FindBigSmallBox, CopiesOneBoxPerClassId) {
  const std::vector<std::vector<double>> boxes = {{1, 2, 3, 4, 0.9, 0}, {5, 6, 7, 8, 0.5, 2}};
  EXPECT_TRUE(find_big_small_box(boxes, {}).empty());
  // The number of ids decides, not their values: id 7 is in neither box, yet the first box comes
  // back. Three ids run past the two boxes and throw.
  EXPECT_EQ(find_big_small_box(boxes, {7}), (std::vector<std::vector<double>>{{1, 2, 3, 4, 0.9, 0}}));
  EXPECT_EQ(find_big_small_box(boxes, {0, 0}), boxes);
  EXPECT_THROW(find_big_small_box(boxes, {0, 1, 2}), std::out_of_range);
}
