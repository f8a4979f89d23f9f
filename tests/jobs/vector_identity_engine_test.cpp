// A gallery scanned, then one of the models its vectors came from replaced: the
// search refuses to score the gallery, a rescan reads every picture again, and the
// search works again. The scans run on a private copy of the installation, whose
// model files this test replaces.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "imaging/image_read_context.h"
#include "model_graphs.h"
#include "model_install.h"
#include "models/generated_models.h"
#include "pipeline/pipeline_types.h"
#include "pipeline/vector_identity.h"
#include "search/detector_query_features.h"
#include "search/gallery_vectors.h"
#include "search/search.h"
#include "synthetic_pictures.h"

using namespace pixorant;
namespace fs = std::filesystem;

namespace {

using jobs_test::install_dir;

// The installation's files linked (copied where links cannot be made) into a folder
// of its own: a model replaced there leaves the shared installation alone.
class PrivateInstallation {
 public:
  PrivateInstallation() : dir_(fs::current_path() / ("private_install_" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& e : fs::directory_iterator(install_dir())) {
      if (!e.is_regular_file()) continue;
      std::error_code ec;
      fs::create_hard_link(e.path(), dir_ / e.path().filename(), ec);
      if (ec) fs::copy_file(e.path(), dir_ / e.path().filename());
    }
  }
  ~PrivateInstallation() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

struct Replacement {
  const char* what;
  ModelKind model;
  const char* job;  // the gallery's import job, without its folder
};

void PrintTo(const Replacement& r, std::ostream* os) { *os << r.what; }

class ReplacedModel : public jobs_test::EngineTest, public ::testing::WithParamInterface<Replacement> {
 protected:
  void SetUp() override {
    jobs_test::EngineTest::SetUp();
    set_child_program((install.dir() / "Lumivane").string());
    Settings::set_key_file(install.dir() / "keys.ini");
    set_installed_model_folder(install.dir());
    forget_model_digests_for_testing();
  }
  void TearDown() override {
    set_installed_model_folder({});
    forget_model_digests_for_testing();
    jobs_test::EngineTest::TearDown();
  }

  void scan(FolderScanner& scanner, jobs_test::ScanRecorder& rec, size_t finished, const JobParam* job) {
    if (job) scanner.add_folder_to_library(*job);
    else scanner.scan_one_folder(gallery);
    ASSERT_TRUE(jobs_test::wait_until([&] { return rec.finished.size() == finished || !rec.errors.empty(); }, 240000));
    ASSERT_TRUE(rec.errors.empty()) << rec.errors.front();
  }

  std::set<int64_t> row_ids() {
    std::set<int64_t> out;
    for (const auto& r : env.rows(gallery)) out.insert(r.id);
    return out;
  }

  // A search of the gallery (or of all galleries) with a fresh engine on the private
  // installation's models, for a picture read as the window reads one.
  SearchResult search(const std::optional<std::string>& which, const std::string& picture, const std::string& cid) {
    std::string error;
    ImageFeatureDetector::Options models;
    models.model_dir = install.dir();
    auto engine = make_search(*env.sql, &error, models);
    EXPECT_TRUE(engine) << error;
    if (!engine) return {};
    ImageReadContext reader(picture);
    EXPECT_TRUE(reader.enter()) << reader.error();
    cv::Mat query = reader.image();
    if (cid == kFaceCid) {
      // A face is searched by its crop, as the window searches it.
      const QueryCrops faces = engine->main_body_detect(query, cid);
      EXPECT_TRUE(faces.ok && !faces.cropped_images.empty()) << "no face found in " << picture << " " << faces.error;
      if (!faces.ok || faces.cropped_images.empty()) return {};
      query = faces.cropped_images[0];
    }
    return engine->gallery_search_pic(which, query, false, false, cid);
  }

  PrivateInstallation install;
};

}  // namespace

TEST_P(ReplacedModel, TheGalleryIsRefusedUntilARescanReadsEveryPictureAgain) {
  const Replacement& r = GetParam();
  JobParam job = ordered_json::parse(r.job);
  job["folder"] = gallery;
  const std::string cid = job.value("cid", std::string("100"));
  std::vector<std::string> pictures;
  if (cid == kFaceCid) {
    // Photographs of people: a face gallery stores vectors of the faces it finds.
    if (installed_face_model_is_default(install.dir()))
      GTEST_SKIP() << "the build shipped the generated face detector, which finds no face";
    const std::vector<std::string> sources{jobs_test::kSkimage + "astronaut.png",
                                           jobs_test::kMatplotlib + "grace_hopper.jpg",
                                           jobs_test::kOpencvDoc + "faceDetection.png"};
    for (const auto& s : sources) {
      if (!fs::exists(s)) GTEST_SKIP() << s << " is missing (scripts/setup installs the packages of the photographs)";
      const fs::path to = fs::path(gallery) / ("face" + std::to_string(pictures.size()) + fs::path(s).extension().string());
      fs::copy_file(s, to);
      pictures.push_back(to.string());
    }
  } else {
    for (int i = 0; i < 6; ++i) {
      const fs::path p = fs::path(gallery) / ("pic" + std::to_string(i) + ".jpg");
      ASSERT_TRUE(synthetic::write(p, synthetic::picture(static_cast<unsigned>(100 + i), 240, 180)));
      pictures.push_back(p.string());
    }
  }
  for (const auto& p : pictures) jobs_test::set_mtime(p, std::time(nullptr) - 3600);

  FolderScanner scanner(env.ini());
  jobs_test::ScanRecorder rec;
  rec.attach(scanner);
  scan(scanner, rec, 1, &job);
  ASSERT_FALSE(HasFatalFailure());
  const VectorKind kind = vector_kind_of(job);
  const std::string made_by = current_vector_identity(kind).digest;
  EXPECT_EQ(stored_vector_identity(SettingsManager::instance().get_category_dict(gallery)), made_by);
  const std::string& query = pictures[cid == kFaceCid ? 0 : 2];
  const SearchResult before = search(gallery, query, cid);
  ASSERT_TRUE(before.ok) << before.message;
  ASSERT_FALSE(before.hits.empty());
  EXPECT_EQ(before.hits.front().path, query);

  // A rescan with the same models leaves every picture as stored.
  const std::set<int64_t> first_ids = row_ids();
  ASSERT_GE(first_ids.size(), pictures.size());
  scan(scanner, rec, 2, nullptr);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(row_ids(), first_ids);
  EXPECT_EQ(stored_vector_identity(SettingsManager::instance().get_category_dict(gallery)), made_by);

  // Another valid model in place of the one the vectors came from.
  std::string error;
  modelgen::DescriptorShape other;
  other.whiten = false;
  const std::string onnx = r.model == ModelKind::Feature ? modelgen::feature_model(kFeatureInputSize, other)
                                                         : modelgen::default_model(r.model);
  ASSERT_TRUE(modelgen::install_model(r.model, onnx, install.dir(), &error)) << error;
  forget_model_digests_for_testing();
  EXPECT_NE(current_vector_identity(kind).digest, made_by) << r.what;

  const SearchResult refused = search(gallery, query, cid);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, kGalleryNeedsRescanMessage);
  const SearchResult all = search(std::nullopt, query, cid);
  EXPECT_FALSE(all.ok);
  EXPECT_EQ(all.message, kAllGalleriesNeedRescanMessage) << "the only gallery is left out";

  // The rescan reads every picture again (new rows), then the gallery is searched.
  scan(scanner, rec, 3, nullptr);
  ASSERT_FALSE(HasFatalFailure());
  const std::set<int64_t> again = row_ids();
  EXPECT_EQ(again.size(), first_ids.size());
  for (const int64_t id : again) EXPECT_FALSE(first_ids.count(id)) << "a picture kept its vectors of the old model";
  EXPECT_EQ(stored_vector_identity(SettingsManager::instance().get_category_dict(gallery)),
            current_vector_identity(kind).digest);
  const SearchResult after = search(gallery, query, cid);
  ASSERT_TRUE(after.ok) << after.message;
  ASSERT_FALSE(after.hits.empty());
  EXPECT_EQ(after.hits.front().path, query);
  const SearchResult all_after = search(std::nullopt, query, cid);
  EXPECT_TRUE(all_after.ok) << all_after.message;
  EXPECT_TRUE(all_after.message.empty()) << all_after.message;
}

INSTANTIATE_TEST_SUITE_P(
    Models, ReplacedModel,
    ::testing::Values(
        Replacement{"the feature model, by the descriptor without its whitening", ModelKind::Feature,
                    R"js({"cid": "100", "main_body_name": "无主体(整体识别)", "sub_class": true,
                          "main_body": false, "color": false, "scan_or_in": "in"})js"},
        Replacement{"the face-feature model, by the generated one", ModelKind::FaceFeature,
                    R"js({"cid": "298", "main_body_name": "人脸", "sub_class": false, "main_body": true,
                          "color": false, "scan_or_in": "in"})js"}),
    [](const auto& info) { return info.param.model == ModelKind::Feature ? "Feature" : "FaceFeature"; });
