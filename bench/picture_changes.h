#pragma once
// The changes a copy of a picture goes through before a user searches with it, and
// the table of how well the changed copies find their pictures: found first (@1),
// among the first ten (@10), and the margin between the true picture's score and
// the best wrong one, so that one can see whether a minimum score separates them.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace bench {

enum class Change {
  HalfSize, Thumbnail160, Jpeg30, CentreCrop10, OffCentreCrop25, Brighter30, Contrast60, Grey, Mirror, Tilt5,
  Watermark, Frame5, HalfCropJpeg,
};

inline const std::vector<Change>& all_changes() {
  static const std::vector<Change> all{Change::HalfSize,        Change::Thumbnail160, Change::Jpeg30,
                                       Change::CentreCrop10,    Change::OffCentreCrop25, Change::Brighter30,
                                       Change::Contrast60,      Change::Grey,         Change::Mirror,
                                       Change::Tilt5,           Change::Watermark,    Change::Frame5,
                                       Change::HalfCropJpeg};
  return all;
}

inline const char* change_name(Change c) {
  switch (c) {
    case Change::HalfSize: return "half size";
    case Change::Thumbnail160: return "160-px thumbnail";
    case Change::Jpeg30: return "JPEG q30";
    case Change::CentreCrop10: return "10% centre crop";
    case Change::OffCentreCrop25: return "25% off-centre crop";
    case Change::Brighter30: return "brightness +30%";
    case Change::Contrast60: return "contrast -40%";
    case Change::Grey: return "grey";
    case Change::Mirror: return "mirror";
    case Change::Tilt5: return "5 deg tilt";
    case Change::Watermark: return "watermark box";
    case Change::Frame5: return "black frame 5%";
    case Change::HalfCropJpeg: return "half+crop+JPEG40";
  }
  return "?";
}

inline cv::Mat jpeg(const cv::Mat& rgb, int quality) {
  std::vector<uchar> bytes;
  cv::imencode(".jpg", rgb, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
  return cv::imdecode(bytes, cv::IMREAD_COLOR);  // the channel order survives the round trip
}

// `fraction` of each side taken off, `before` of it at the left and top edges.
inline cv::Mat crop(const cv::Mat& rgb, double fraction, double before) {
  const int w = std::max(1, static_cast<int>(std::lround(rgb.cols * (1 - fraction))));
  const int h = std::max(1, static_cast<int>(std::lround(rgb.rows * (1 - fraction))));
  const int x = static_cast<int>(std::lround(rgb.cols * fraction * before));
  const int y = static_cast<int>(std::lround(rgb.rows * fraction * before));
  return rgb(cv::Rect(x, y, w, h)).clone();
}

// A dark translucent box over 10 % of the area in the lower right corner (45 % of
// the width, 22 % of the height), with a line of white text, as picture sites mark
// their copies.
inline cv::Mat watermarked(const cv::Mat& rgb) {
  cv::Mat out = rgb.clone();
  const int bw = rgb.cols * 45 / 100, bh = rgb.rows * 22 / 100;
  const cv::Rect box(rgb.cols - bw, rgb.rows - bh, bw, bh);
  cv::Mat area = out(box);
  area.convertTo(area, -1, 0.45, 0);
  const double scale = bw / 260.0;
  cv::putText(out, "(c) photo-site.com", cv::Point(box.x + bw / 20, box.y + bh * 6 / 10), cv::FONT_HERSHEY_SIMPLEX,
              scale, cv::Scalar(255, 255, 255), std::max(1, static_cast<int>(scale * 2)), cv::LINE_AA);
  return out;
}

// Turned by 5 degrees onto a white canvas that holds the whole picture.
inline cv::Mat tilted(const cv::Mat& rgb) {
  const cv::Point2f centre(rgb.cols / 2.0f, rgb.rows / 2.0f);
  cv::Mat m = cv::getRotationMatrix2D(centre, 5.0, 1.0);
  const cv::Rect2f bound = cv::RotatedRect(centre, rgb.size(), 5.0f).boundingRect2f();
  m.at<double>(0, 2) += bound.width / 2.0 - centre.x;
  m.at<double>(1, 2) += bound.height / 2.0 - centre.y;
  cv::Mat out;
  cv::warpAffine(rgb, out, m, cv::Size(static_cast<int>(bound.width), static_cast<int>(bound.height)), cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar::all(255));
  return out;
}

// `rgb` (8-bit, 3 channels) changed one way.
inline cv::Mat changed(const cv::Mat& rgb, Change c) {
  cv::Mat out;
  switch (c) {
    case Change::HalfSize:
      cv::resize(rgb, out, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
      return out;
    case Change::Thumbnail160: {
      const double f = 160.0 / std::max(rgb.cols, rgb.rows);
      cv::resize(rgb, out, cv::Size(), f, f, f < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
      return out;
    }
    case Change::Jpeg30: return jpeg(rgb, 30);
    case Change::CentreCrop10: return crop(rgb, 0.10, 0.5);
    // A quarter of each side cut off, most of it on the right and at the bottom.
    case Change::OffCentreCrop25: return crop(rgb, 0.25, 0.2);
    case Change::Brighter30: rgb.convertTo(out, -1, 1.3, 0); return out;
    case Change::Contrast60: {
      const cv::Scalar m = cv::mean(rgb);
      const double mean = (m[0] + m[1] + m[2]) / 3;
      rgb.convertTo(out, -1, 0.6, 0.4 * mean);
      return out;
    }
    case Change::Grey:
      cv::cvtColor(rgb, out, cv::COLOR_RGB2GRAY);
      cv::cvtColor(out, out, cv::COLOR_GRAY2RGB);
      return out;
    case Change::Mirror: cv::flip(rgb, out, 1); return out;
    case Change::Tilt5: return tilted(rgb);
    case Change::Watermark: return watermarked(rgb);
    case Change::Frame5:
      cv::copyMakeBorder(rgb, out, rgb.rows / 20, rgb.rows / 20, rgb.cols / 20, rgb.cols / 20, cv::BORDER_CONSTANT,
                         cv::Scalar::all(0));
      return out;
    case Change::HalfCropJpeg: {
      cv::resize(rgb, out, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
      return jpeg(crop(out, 0.10, 0.5), 40);
    }
  }
  return rgb.clone();
}

// What one query found: where the true picture ranked (0 first, -1 not among the
// scored hits), its score and the best score of another picture (-1 when none).
struct QueryOutcome {
  int rank = -1;
  double true_score = -1;
  double best_wrong = -1;
};

inline std::string fixed(double v, int decimals) {
  char buf[64];
  // Numbers are printed the same whatever the locale.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

// The value below which `p` of the sorted values lie (nearest rank).
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<size_t>(std::clamp(std::ceil(p * v.size()) - 1, 0.0, double(v.size() - 1)));
  return v[i];
}

// The one minimum score that best separates the copies' scores from the best wrong
// hits': the share of copies above it and of wrong hits below it, and their mean
// (the balanced accuracy). The threshold lies halfway between two neighbouring
// scores; with no scores on either side everything is 0.
struct Separation {
  double threshold = 0;
  double copies_above = 0;
  double wrong_below = 0;
  double balanced = 0;
};

inline Separation best_separation(std::vector<double> copies, std::vector<double> wrong) {
  Separation best;
  if (copies.empty() || wrong.empty()) return best;
  std::sort(copies.begin(), copies.end());
  std::sort(wrong.begin(), wrong.end());
  std::vector<double> all(copies);
  all.insert(all.end(), wrong.begin(), wrong.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  // Below every score, between each two, above every score.
  std::vector<double> cuts{all.front() - 1};
  for (size_t i = 0; i + 1 < all.size(); ++i) cuts.push_back((all[i] + all[i + 1]) / 2);
  cuts.push_back(all.back() + 1);
  best.balanced = -1;
  for (double t : cuts) {
    const auto above = copies.end() - std::upper_bound(copies.begin(), copies.end(), t);
    const auto below = std::lower_bound(wrong.begin(), wrong.end(), t) - wrong.begin();
    const double a = double(above) / copies.size(), b = double(below) / wrong.size();
    if ((a + b) / 2 > best.balanced) best = {t, a, b, (a + b) / 2};
  }
  return best;
}

// The recall table's lines: one per change, then all changes together. Scores are
// in percent.
class RecallTable {
 public:
  void add(Change c, const QueryOutcome& q) { rows_[static_cast<size_t>(c)].push_back(q); }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    out.push_back(pad("change", 20) + pad("n", 5) + pad("@1", 7) + pad("@10", 7) + pad("true med", 10) +
                  pad("true p5", 9) + pad("wrong med", 11) + pad("wrong p95", 11) + pad("margin med", 12) +
                  "margin p5");
    std::vector<QueryOutcome> all;
    for (Change c : all_changes()) {
      const auto& r = rows_[static_cast<size_t>(c)];
      if (r.empty()) continue;
      out.push_back(line(change_name(c), r));
      all.insert(all.end(), r.begin(), r.end());
    }
    if (!all.empty()) out.push_back(line("all changes", all));
    return out;
  }

  // The best single minimum score over all changes, as one line.
  std::string separation_line() const {
    std::vector<double> copies, wrong;
    for (const auto& r : rows_)
      for (const auto& q : r) {
        copies.push_back(q.true_score);
        wrong.push_back(q.best_wrong);
      }
    const Separation s = best_separation(copies, wrong);
    return "best single threshold " + fixed(s.threshold, 1) + ": copies above it " + fixed(s.copies_above, 3) +
           ", wrong best hits below it " + fixed(s.wrong_below, 3) + ", balanced accuracy " + fixed(s.balanced, 3);
  }

 private:
  static std::string pad(std::string s, size_t w) {
    s.resize(std::max(w, s.size() + 1), ' ');
    return s;
  }
  static std::string line(const std::string& name, const std::vector<QueryOutcome>& r) {
    int at1 = 0, at10 = 0;
    std::vector<double> truth, wrong, margin;
    for (const auto& q : r) {
      at1 += q.rank == 0;
      at10 += q.rank >= 0 && q.rank < 10;
      truth.push_back(q.true_score);
      wrong.push_back(q.best_wrong);
      margin.push_back(q.true_score - q.best_wrong);
    }
    const double n = static_cast<double>(r.size());
    return pad(name, 20) + pad(std::to_string(r.size()), 5) + pad(fixed(at1 / n, 3), 7) + pad(fixed(at10 / n, 3), 7) +
           pad(fixed(percentile(truth, 0.5), 1), 10) + pad(fixed(percentile(truth, 0.05), 1), 9) +
           pad(fixed(percentile(wrong, 0.5), 1), 11) + pad(fixed(percentile(wrong, 0.95), 1), 11) +
           pad(fixed(percentile(margin, 0.5), 1), 12) + fixed(percentile(margin, 0.05), 1);
  }
  std::vector<QueryOutcome> rows_[13];
};

}  // namespace bench
