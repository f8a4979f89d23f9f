// Box string forms, the jewelry detector's box functions, the size-aware merge and
// box drawing.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/core.hpp>

#include "models/box_functions.h"
#include "models/box_string.h"
#include "models/draw_boxes.h"
#include "models/yolo_nms.h"

using namespace pixorant;

// ---------- number forms and reading ----------

TEST(CoordNumber, DoubleAndFloatForms) {
  struct Case {
    double d;
    const char* text;
  };
  // Expected texts are the shortest that read back as the same double, with ".0" kept on whole
  // numbers. Exponent form begins below 0.0001 (5e-05) and at 1e16. 0.87f widened to double is no
  // longer the double nearest 0.87, so it needs all the digits of 0.8700000047683716.
  const Case doubles[] = {{412.0, "412.0"}, {0.5, "0.5"}, {1.0, "1.0"}, {0.0, "0.0"}, {-3.5, "-3.5"},
                          {5e-05, "5e-05"}, {0.0001, "0.0001"}, {87.25, "87.25"},
                          {double(0.87f), "0.8700000047683716"}, {1e16, "1e+16"}};
  for (const auto& c : doubles) EXPECT_EQ(coord_number(c.d), c.text) << c.text;

  struct FCase {
    float f;
    const char* text;
  };
  // Single-precision values get the shortest text at their own precision.
  const FCase floats[] = {{0.87f, "0.87"},     {412.0f, "412.0"}, {10.5f, "10.5"}, {110.25f, "110.25"},
                          {0.99f, "0.99"},     {-3.5f, "-3.5"},   {5e-05f, "5e-05"}, {0.0f, "0.0"},
                          {1.0f / 3, "0.33333334"}, {1.5e-07f, "1.5e-07"}};
  // Passing a float rather than a double selects the shorter form: 0.87f gives "0.87" here but
  // sixteen decimals above. Widening a value before formatting it therefore changes the text.
  for (const auto& c : floats) EXPECT_EQ(coord_number(c.f), c.text) << c.text;

  EXPECT_EQ(coord_number(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(coord_number(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(coord_number(std::nanf("")), "nan");
  // Integers carry no ".0", unlike 1.0, which becomes "1.0".
  EXPECT_EQ(coord_number(1LL), "1");
  EXPECT_EQ(coord_number(0), "0");
}

TEST(CoordText, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  // Empty text is one empty piece, not zero pieces, so callers have to cope with an empty item.
  EXPECT_EQ(split_coord(""), V{""});
  EXPECT_EQ(split_coord("0,640,0,480,0,0"), V{"0,640,0,480,0,0"});
  // The closing semicolon adds an empty last piece. Box strings in the drawing tests below end
  // that way and are still accepted.
  EXPECT_EQ(split_coord("a;b;"), (V{"a", "b", ""}));
}

TEST(CoordText, ParseItem) {
  std::array<double, 6> f{};
  std::string err;
  // Blanks around a number are ignored and exponents are read: " 20 " is 20 and "2.2e2" is 220.
  ASSERT_TRUE(parse_coord_item("10.5,110, 20 ,2.2e2,0.9,-3", f, &err)) << err;
  EXPECT_EQ(f, (std::array<double, 6>{10.5, 110, 20, 220, 0.9, -3}));
  // Values out of double range are not errors: 1e-400 becomes 0 and 1e400 becomes infinity. A
  // leading plus sign and a missing digit on either side of the point are accepted too.
  ASSERT_TRUE(parse_coord_item("+1,.5,5.,1e-400,1e400,0", f, &err)) << err;
  EXPECT_EQ(f[1], 0.5);
  EXPECT_EQ(f[2], 5.0);
  EXPECT_EQ(f[3], 0.0);
  EXPECT_TRUE(std::isinf(f[4]));

  struct Bad {
    const char* item;
    const char* error;
  };
  // The texts are compared whole, so their wording is part of the contract. The message for too
  // few values gives the count found, the one for too many does not. A blank inside a number ('3
  // 4') is refused, though blanks around one are fine.
  const Bad bad[] = {
      {"1,2,3,4,5", "not enough values to unpack (expected 6, got 5)"},
      {"1,2,3,4,5,6,7", "too many values to unpack (expected 6)"},
      {"1,2,x,4,5,6", "could not convert string to float: 'x'"},
      {"1,2,,4,5,6", "could not convert string to float: ''"},
      {"1,2,--3,4,5,6", "could not convert string to float: '--3'"},
      {"1,2,3 4,4,5,6", "could not convert string to float: '3 4'"},
  };
  for (const auto& b : bad) {
    // Cleared so that the message of the previous item cannot pass for this one's.
    err.clear();
    EXPECT_FALSE(parse_coord_item(b.item, f, &err)) << b.item;
    EXPECT_EQ(err, b.error) << b.item;
  }
}

// ---------- jewelry detector box functions ----------

TEST(BoxFunctions, CentreToCorner) {
  // Centre and size become corners by half the size each way: 10 - 4/2 = 8, 20 - 6/2 = 17, 10 + 2
  // = 12, 20 + 3 = 23.
  EXPECT_EQ(xywh2xyxy(Box{10, 20, 4, 6}), (Box{8, 17, 12, 23}));
  EXPECT_EQ(xywh2xyxy(Box{5, 5, 0, 0}), (Box{5, 5, 5, 5}));
  EXPECT_EQ(xywh2xyxy(Box{0, 0, 3, 1}), (Box{-1.5f, -0.5f, 1.5f, 0.5f}));
  const std::vector<Box> in{{10, 20, 4, 6}, {1, 1, 2, 2}};
  const auto out = xywh2xyxy(in);
  EXPECT_EQ(out, (std::vector<Box>{{8, 17, 12, 23}, {0, 0, 2, 2}}));
  // The list form returns new boxes and leaves its input as it was.
  EXPECT_EQ(in[0], (Box{10, 20, 4, 6}));
}

TEST(BoxFunctions, ComputeIou) {
  const Box b{0, 0, 10, 10};
  // Edges are plain coordinates with no extra pixel: the second box only touches x = 10 and scores
  // 0. The last one shares 5 x 10 = 50 of a union of 100 + 100 - 50 = 150, which is 1/3.
  const auto ious = compute_iou(b, {{0, 0, 10, 10}, {10, 0, 20, 10}, {20, 20, 30, 30}, {5, 0, 15, 10}});
  ASSERT_EQ(ious.size(), 4u);
  EXPECT_FLOAT_EQ(ious[0], 1.0f);
  EXPECT_EQ(ious[1], 0.0f);
  EXPECT_EQ(ious[2], 0.0f);
  EXPECT_FLOAT_EQ(ious[3], 1.0f / 3);
  // Two boxes without area: no guard, the ratio is not a number.
  EXPECT_TRUE(std::isnan(compute_iou(Box{5, 5, 5, 5}, {{5, 5, 5, 5}})[0]));
}

TEST(BoxFunctions, NmsOrderAndThresholdEdge) {
  EXPECT_TRUE(nms(std::vector<Box>{}, std::vector<float>{}, 0.5).empty());
  EXPECT_EQ(nms(std::vector<Box>{{0, 0, 1, 1}}, std::vector<float>{0.2f}, 0.5), std::vector<int>{0});

  const std::vector<Box> pair{{0, 0, 10, 10}, {0, 0, 10, 5}};  // overlap exactly 0.5
  const std::vector<float> s{0.9f, 0.8f};
  // An overlap equal to the threshold drops the lower-scored box; at 0.6 the same 0.5 lets both
  // stay.
  EXPECT_EQ(nms(pair, s, 0.5), std::vector<int>{0});
  EXPECT_EQ(nms(pair, s, 0.6), (std::vector<int>{0, 1}));

  // Apart boxes all survive, best score first, whatever the input order.
  const std::vector<Box> apart{{0, 0, 1, 1}, {10, 10, 11, 11}, {20, 20, 21, 21}};
  // The result holds indices into the input, not boxes: scores 0.7, 0.4 and 0.1 sit at 1, 2 and 0.
  EXPECT_EQ(nms(apart, std::vector<float>{0.1f, 0.7f, 0.4f}, 0.3), (std::vector<int>{1, 2, 0}));

  // A zero-area candidate identical to a zero-area kept box (NaN overlap) is dropped.
  EXPECT_EQ(nms(std::vector<Box>{{5, 5, 5, 5}, {5, 5, 5, 5}}, std::vector<float>{0.9f, 0.8f}, 0.3),
            std::vector<int>{0});

  // Equal scores: one of two identical boxes remains.
  EXPECT_EQ(nms(std::vector<Box>{{0, 0, 4, 4}, {0, 0, 4, 4}}, std::vector<float>{0.5f, 0.5f}, 0.3).size(), 1u);
}

// ---------- size-aware merge ----------

TEST(SizeAwareNms, Cases) {
  using Rows = std::vector<std::vector<double>>;
  struct Case {
    const char* name;
    Rows boxes;
    double iou, size;
    Rows expected;
  };
  // Here corners are inclusive pixels, so {0, 0, 99, 99} is 100 x 100. Boxes are taken from the
  // lowest bottom edge up, and one is dropped only if both its overlap and its size ratio with a
  // kept box exceed their thresholds. "Lower one wins": 9500 / 10500 = 0.905 and 1.0 both pass
  // 0.8. At exactly 80 / 100 both boxes stay. The shared column is 10 / (100 + 130 - 10) = 0.045,
  // above 0.0 but below 0.05.
  const Case cases[] = {
      {"empty", {}, 0.8, 0.8, {}},
      {"one", {{1, 2, 3, 4}}, 0.8, 0.8, {{1, 2, 3, 4}}},
      {"lower one wins", {{0, 0, 99, 99}, {0, 5, 99, 104}}, 0.8, 0.8, {{0, 5, 99, 104}}},
      {"small inside large", {{0, 0, 99, 99}, {10, 10, 59, 59}}, 0.8, 0.8, {{0, 0, 99, 99}, {10, 10, 59, 59}}},
      {"ratios exactly at threshold", {{0, 0, 9, 9}, {0, 0, 9, 7}}, 0.8, 0.8, {{0, 0, 9, 9}, {0, 0, 9, 7}}},
      {"one shared pixel column", {{0, 0, 9, 9}, {9, 0, 18, 12}}, 0.0, 0.0, {{9, 0, 18, 12}}},
      {"shared column above threshold", {{0, 0, 9, 9}, {9, 0, 18, 12}}, 0.05, 0.0, {{9, 0, 18, 12}, {0, 0, 9, 9}}},
      {"size ratio keeps", {{0, 0, 99, 99}, {0, 0, 99, 89}}, 0.5, 0.95, {{0, 0, 99, 99}, {0, 0, 99, 89}}},
      {"size ratio drops", {{0, 0, 99, 99}, {0, 0, 99, 89}}, 0.5, 0.85, {{0, 0, 99, 99}}},
      {"identical", {{3, 3, 50, 50}, {3, 3, 50, 50}}, 0.8, 0.8, {{3, 3, 50, 50}}},
      {"fifth column carried", {{0, 0, 99, 99, 0.1}, {0, 5, 99, 104, 0.9}, {200, 0, 299, 50, 0.5}}, 0.8, 0.8,
       {{0, 5, 99, 104, 0.9}, {200, 0, 299, 50, 0.5}}},
      {"by bottom edge", {{0, 0, 10, 300}, {20, 0, 30, 500}, {40, 0, 50, 400}}, 0.8, 0.8,
       {{20, 0, 30, 500}, {40, 0, 50, 400}, {0, 0, 10, 300}}},
  };
  for (const auto& c : cases) EXPECT_EQ(non_max_suppression(c.boxes, c.iou, c.size), c.expected) << c.name;
}

TEST(SizeAwareNms, ScoresDoNotMatter) {
  using Rows = std::vector<std::vector<double>>;
  // The same two boxes with their scores swapped: the one starting at y = 5 wins both times, since
  // its bottom edge is lower.
  const Rows a{{0, 0, 99, 99, 0.99}, {0, 5, 99, 104, 0.01}};
  const Rows b{{0, 0, 99, 99, 0.01}, {0, 5, 99, 104, 0.99}};
  EXPECT_EQ(non_max_suppression(a, 0.8, 0.8).size(), 1u);
  EXPECT_EQ(non_max_suppression(a, 0.8, 0.8)[0][1], 5.0);
  EXPECT_EQ(non_max_suppression(b, 0.8, 0.8)[0][1], 5.0);
}

TEST(SizeAwareNms, FloatRowsAndMalformedRows) {
  const std::vector<std::vector<float>> f{{0, 0, 99, 99}, {0, 5, 99, 104}};
  EXPECT_EQ(non_max_suppression(f, 0.8, 0.8), (std::vector<std::vector<float>>{{0, 5, 99, 104}}));

  // Filled beforehand, so that finding it empty shows a failed call clears the output.
  std::vector<std::vector<double>> kept{{1}};
  std::string err;
  EXPECT_FALSE(non_max_suppression(std::vector<std::vector<double>>{{1, 2, 3}}, 0.8, 0.8, kept, &err));
  EXPECT_TRUE(kept.empty());
  EXPECT_FALSE(err.empty());
  // Each row has enough columns here, but rows of different lengths in one call are refused.
  EXPECT_FALSE(non_max_suppression(std::vector<std::vector<double>>{{1, 2, 3, 4}, {1, 2, 3, 4, 5}}, 0.8, 0.8,
                                   kept, &err));
  EXPECT_TRUE(non_max_suppression(std::vector<std::vector<double>>{}, 0.8, 0.8, kept, &err));
  EXPECT_TRUE(kept.empty());
}

// ---------- drawing ----------

namespace {

// cv::Mat takes rows before columns, hence h before w. The grey differs from the outline colour,
// so only drawn pixels count as green.
cv::Mat grey(int w, int h) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(50, 50, 50)); }

// Pixels are addressed by row, then column. Pure green reads the same in RGB and BGR order.
bool is_green(const cv::Mat& m, int x, int y) { return m.at<cv::Vec3b>(y, x) == cv::Vec3b(0, 255, 0); }

int green_count(const cv::Mat& m) {
  int n = 0;
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) n += is_green(m, x, y);
  return n;
}

}  // namespace

TEST(DrawBoxes, EmptyTextDrawsNothing) {
  cv::Mat img = grey(64, 48);
  // A deep copy, since drawing changes img's own pixels and a plain Mat copy would share them.
  const cv::Mat before = img.clone();
  std::string err;
  EXPECT_TRUE(draw_boxes_on_image(img, "", &err));
  EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0);
}

TEST(DrawBoxes, OneItemTwoPixelOutlineInPlace) {
  cv::Mat img = grey(200, 300);
  const uchar* data = img.data;
  // An item gives both x values, then both y values: the corners are (10, 20) and (110, 220). The
  // outline grows inward, covering columns 10-11 and 109-110, while 9, 12 and 111 stay grey.
  ASSERT_TRUE(draw_boxes_on_image(img, "10,110,20,220,0.9,3;"));
  EXPECT_EQ(img.data, data);  // drawn on the picture itself
  for (const auto& [x, y] : {std::pair{10, 20}, {110, 220}, {11, 21}, {109, 219}, {60, 20}, {60, 21}, {10, 120},
                            {11, 120}, {110, 120}, {109, 120}})
    EXPECT_TRUE(is_green(img, x, y)) << x << "," << y;
  for (const auto& [x, y] : {std::pair{9, 20}, {12, 22}, {60, 22}, {60, 19}, {111, 120}, {60, 120}})
    EXPECT_FALSE(is_green(img, x, y)) << x << "," << y;
}

TEST(DrawBoxes, WholePictureItemFollowsTheBorder) {
  cv::Mat img = grey(640, 480);
  // The far edges 640 and 480 lie one past the last column and row, yet column 639 and row 479
  // must come out green. No closing semicolon is needed.
  ASSERT_TRUE(draw_boxes_on_image(img, "0,640,0,480,0,0"));
  for (const auto& [x, y] : {std::pair{0, 0}, {639, 0}, {0, 479}, {639, 479}, {320, 0}, {320, 479}, {0, 240},
                            {639, 240}})
    EXPECT_TRUE(is_green(img, x, y)) << x << "," << y;
  EXPECT_FALSE(is_green(img, 320, 240));
}

TEST(DrawBoxes, BadItemsStopAtThatItem) {
  cv::Mat img = grey(100, 100);
  std::string err;
  EXPECT_FALSE(draw_boxes_on_image(img, "1,50,1,50,0.5", &err));
  EXPECT_EQ(err, "not enough values to unpack (expected 6, got 5)");
  EXPECT_EQ(green_count(img), 0);

  // Items are drawn as they are read, so a failure does not undo earlier ones: the first box
  // stays, while (60, 30), on the right edge of the seven-value item, is untouched.
  EXPECT_FALSE(draw_boxes_on_image(img, "1,50,1,50,0.5,0;2,60,2,60,0.5,0,7;", &err));
  EXPECT_EQ(err, "too many values to unpack (expected 6)");
  EXPECT_TRUE(is_green(img, 1, 1));
  EXPECT_FALSE(is_green(img, 60, 30));

  cv::Mat img2 = grey(100, 100);
  // Fractional coordinates are accepted; which pixel they round to is left open here.
  ASSERT_TRUE(draw_boxes_on_image(img2, "10.5,50.25,10,50,0.5,0;"));
  EXPECT_GT(green_count(img2), 0);
}
