// A photograph taken on its side is stored, shown and found upright. A gallery holds
// one real photograph in each of the eight EXIF orientations (made by the test from
// the upright one), at two sizes: one the scan decodes whole, one it decodes at a
// reduced scale; beside them other photographs. A real scan job through the
// program's own executable stores every copy with an upright thumbnail and the
// file's upright size, and an upright copy of the photograph finds all sixteen
// before any other picture.

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/thumbnail.h"
#include "engine_fixture.h"
#include "imaging/test_pictures.h"
#include "search/detector_query_features.h"
#include "search/search.h"

using namespace pixorant;
namespace fs = std::filesystem;

namespace {

class UprightPhotos : public jobs_test::EngineTest {};

TEST_F(UprightPhotos, EveryOrientationIsStoredUprightAndFoundByTheUprightCopy) {
  const std::string photograph = jobs_test::kOpencv + "building.jpg";
  const cv::Mat large = test::read_rgb(photograph);  // 868 x 600: read at half size for the feature
  ASSERT_FALSE(large.empty()) << photograph;
  cv::Mat small;  // read whole
  cv::resize(large, small, cv::Size(400, 276), 0, 0, cv::INTER_AREA);

  struct Copy {
    std::string path;
    cv::Mat upright;
  };
  std::vector<Copy> copies;
  const fs::path root(gallery);
  for (int o = 1; o <= 8; ++o) {
    for (const auto& [name, up] : {std::pair<std::string, cv::Mat>{"large", large}, {"small", small}}) {
      const std::string p = (root / (name + "_turned" + std::to_string(o) + ".jpg")).string();
      test::write_jpeg_with_orientation(p, test::stored_with_orientation(up, o), o);
      copies.push_back({p, up});
    }
  }
  for (const char* other : {"aero1.jpg", "baboon.jpg", "fruits.jpg", "home.jpg", "orange.jpg", "messi5.jpg",
                            "butterfly.jpg", "starry_night.jpg", "apple.jpg", "left01.jpg"})
    fs::copy_file(jobs_test::kOpencv + other, root / other);

  FolderScanner scanner(env.ini());
  jobs_test::ScanRecorder rec;
  rec.attach(scanner);
  scanner.add_folder_to_library(jobs_test::import_job(gallery));
  ASSERT_TRUE(jobs_test::wait_until([&] { return !rec.finished.empty() || !rec.errors.empty(); }, 240000));
  ASSERT_TRUE(rec.errors.empty()) << rec.errors.front();

  std::set<std::string> turned;
  for (const Copy& c : copies) {
    SCOPED_TRACE(c.path);
    turned.insert(c.path);
    const fs::path thumb = get_thumbnail_path(c.path);
    const QImage stored(QString::fromStdString(thumb.string()));
    ASSERT_FALSE(stored.isNull());
    const QImage rgb = stored.convertToFormat(QImage::Format_RGB888);
    const cv::Mat shown(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar*>(rgb.constBits()),
                        static_cast<size_t>(rgb.bytesPerLine()));
    EXPECT_GT(shown.cols, shown.rows) << "the thumbnail lies as the photograph does";
    EXPECT_LT(test::picture_difference(shown, c.upright), 8.0) << "the thumbnail shows the photograph upright";
    EXPECT_EQ(get_exif_data(thumb)["resolution"],
              std::to_string(c.upright.cols) + "x" + std::to_string(c.upright.rows));
  }

  std::string error;
  ImageFeatureDetector::Options models;
  models.model_dir = jobs_test::install_dir();
  auto search = make_search(*env.sql, &error, models);
  ASSERT_TRUE(search) << error;
  const SearchResult r = jobs_test::search_shrunk_copy(*search, photograph, env.root, index_path());
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_GE(r.hits.size(), turned.size());
  std::set<std::string> first;
  for (std::size_t i = 0; i < turned.size(); ++i) first.insert(r.hits[i].path);
  EXPECT_EQ(first, turned) << "every turned copy comes before any other photograph";
}

}  // namespace
