#include "search/index_builder.h"

#include <gtest/gtest.h>

#include <faiss/utils/distances.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>

#include "core/crash_points.h"
#include "core/logger.h"
#include "search/index_changes.h"
#include "search/index_record.h"

#include "random_vectors.h"
#include "search_db_fixture.h"

using namespace pixorant;
using namespace pixorant::test;
namespace fs = std::filesystem;

namespace {

class IndexBuilderTest : public SearchDbTest {
 protected:
  void SetUp() override {
    SearchDbTest::SetUp();
    if (HasFatalFailure()) return;
    folder = gallery("gallery-a");
  }

  // Runs one build of `category` into "<id>.index" and "0.index".
  std::unique_ptr<IndexBuilder> build(const std::string& category, const std::string& id = "aaaa",
                                      int64_t batch_size = 2000, bool rebuild = false) {
    progress = ordered_json{{"sqlite", false}, {"folder", category}};
    reports.clear();
    IndexBuilder::Options o;
    o.batch_size = batch_size;
    o.rebuild = rebuild;
    o.index_path = index_file(id);
    o.all_index_path = index_file("0");
    o.del_thumbnail_path = [this](const std::vector<std::string>& paths) {
      thumbnails_deleted.insert(thumbnails_deleted.end(), paths.begin(), paths.end());
    };
    return std::make_unique<IndexBuilder>(*sql, category, [this](const ordered_json& r) { reports.push_back(r); },
                                          progress, IndexBuilder::StopSignal{}, o);
  }

  // build(), with the lines it logs (the console's) in `out`.
  std::unique_ptr<IndexBuilder> build_logged(std::string& out, const std::string& category,
                                             const std::string& id = "aaaa") {
    Logger logger("", true, false);
    testing::internal::CaptureStdout();
    auto b = build(category, id);
    app_log().flush();
    out = testing::internal::GetCapturedStdout();
    return b;
  }

  // The vectors of the entries of `id` in an index file, in file order.
  std::vector<std::vector<float>> vectors_of(const std::string& path, faiss::Index::idx_t id) {
    std::vector<std::vector<float>> out;
    auto read = read_index_file(path, 512);
    EXPECT_TRUE(read.ok()) << path;
    if (!read.ok()) return out;
    for (faiss::Index::idx_t i = 0; i < read.index->ntotal; ++i) {
      if (read.index->id_map[static_cast<size_t>(i)] != id) continue;
      out.emplace_back(512);
      read.index->index->reconstruct(i, out.back().data());
    }
    return out;
  }

  // Each vector's best hit in `index` is its own id.
  static void expect_each_found(const faiss::IndexIDMap& index, const std::map<int64_t, std::vector<float>>& vectors) {
    for (const auto& [id, v] : vectors) {
      std::vector<float> q = v;
      faiss::fvec_renorm_L2(512, 1, q.data());
      float score = 0;
      faiss::Index::idx_t hit = -1;
      index.search(1, q.data(), 1, &score, &hit);
      EXPECT_EQ(hit, id);
    }
  }

  std::string folder;
  ordered_json progress;
  std::vector<ordered_json> reports;
  std::vector<std::string> thumbnails_deleted;
};

}  // namespace

TEST_F(IndexBuilderTest, EmptyGalleryWritesNothingAndReportsNothing) {
  std::string out;
  auto b = build_logged(out, folder);
  EXPECT_NE(out.find("category: " + folder + ", 总数: 0, 退出建立索引"), std::string::npos) << out;
  EXPECT_TRUE(b->ok()) << b->error();
  EXPECT_TRUE(reports.empty());
  EXPECT_FALSE(fs::exists(index_file("aaaa")));
  EXPECT_FALSE(fs::exists(index_file("0")));
  EXPECT_EQ(b->emb_size, 512);
  EXPECT_EQ(b->batch_size, 2000);
  EXPECT_EQ(b->index_path, index_file("aaaa"));
  EXPECT_EQ(b->all_index_path, index_file("0"));
}

TEST_F(IndexBuilderTest, StoredVectorsGoIntoBothFilesAndAreCleared) {
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> with_nan = axis(5);
  with_nan[7] = nan;
  add_picture(folder, 1, feature_text({axis(0), axis(1)}));                        // two vectors
  add_picture(folder, 2, feature_text({axis(2), std::vector<float>(511, 0.1f)}));  // one too short
  add_picture(folder, 3, "this is not json");                                       // lost: read again
  add_picture(folder, 4, feature_text({with_nan, axis(4)}));                        // NaN skipped
  add_picture(folder, 5, "");                                                       // nothing to add
  add_picture(folder, 6, "{\"0\": [1, 2, \"x\"]}");                                 // not numbers
  add_picture(folder, 7, feature_text({std::vector<float>(511, 0.1f)}));           // nothing usable

  auto b = build(folder);
  ASSERT_TRUE(b->ok()) << b->error();
  EXPECT_EQ(ids_in(index_file("aaaa")), (std::vector<faiss::Index::idx_t>{1, 1, 2, 4}));
  EXPECT_EQ(ids_in(index_file("0")), (std::vector<faiss::Index::idx_t>{1, 1, 2, 4}));
  // A text that does not read, or holds no usable vector, goes with the others: the
  // next rescan reads those pictures again.
  for (int64_t id : {1, 2, 3, 4, 5, 6, 7}) EXPECT_FALSE(stored_feature(id).value_or("").size()) << id;

  // One batch report, then the final one.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(json_dumps(reports[0]),
            "{\"sqlite\": false, \"folder\": \"" + folder +
                "\", \"title\": \"\\u66f4\\u65b0\\u53ef\\u641c\\u7d22\\u56fe\\u7247\\u4e2d...\", \"indexed_image\": 7, "
                "\"processed_items\": 7, \"processed_total_items\": 8, \"estimated_time_remaining\": \"\"}");
  EXPECT_EQ(reports[1]["processed_items"], 8);
  // The final report counts what the files hold: three of the seven rows (picture 7,
  // for one, holds nothing searchable).
  EXPECT_EQ(reports[1]["indexed_image"], 3);
  EXPECT_EQ(progress, reports[1]);

  // The next build adds nothing, writes nothing, and still reports.
  const auto before = file_identity(index_file("0"));
  b = build(folder);
  ASSERT_TRUE(b->ok());
  EXPECT_EQ(file_identity(index_file("0")), before);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["processed_items"], 8);
}

// A stored text that does not read is cleared so that the next rescan reads its
// picture again: until then the row is a picture to read, neither damage that a
// rebuild must refuse nor a searchable picture.
TEST_F(IndexBuilderTest, AClearedUnreadableTextIsAPictureToReadAgainNotDamage) {
  add_picture(folder, 1, feature_text({axis(1)}));
  add_picture(folder, 2, "this is not json");
  ASSERT_TRUE(build(folder)->ok());
  ASSERT_EQ(ids_in(index_file("0")), (std::vector<faiss::Index::idx_t>{1}));
  EXPECT_EQ(sql->count_category_data_feature_is_none(folder), 1) << "the unread picture counts as searchable";
  for (const bool rebuild : {true, false}) {
    SCOPED_TRACE(rebuild ? "a rebuild" : "the next scan's build");
    auto b = build(folder, "aaaa", 2000, rebuild);
    EXPECT_TRUE(b->ok()) << b->error();
    EXPECT_EQ(ids_in(index_file("0")), (std::vector<faiss::Index::idx_t>{1}));
    EXPECT_EQ(reports.back()["indexed_image"], 1);
  }
}

TEST_F(IndexBuilderTest, BatchReportsCountRowsAcrossPages) {
  for (int64_t id = 1; id <= 45; ++id) add_picture(folder, id, feature_text({axis(static_cast<int>(id))}));
  auto b = build(folder, "aaaa", 20);
  ASSERT_TRUE(b->ok()) << b->error();
  ASSERT_EQ(reports.size(), 4u);
  const int64_t expected[] = {20, 40, 45, 46};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reports[i]["processed_items"], expected[i]);
    EXPECT_EQ(reports[i]["processed_total_items"], 46);
    EXPECT_EQ(reports[i]["indexed_image"], 45);
    EXPECT_EQ(reports[i]["sqlite"], false);
  }
  EXPECT_EQ(ids_in(index_file("aaaa")).size(), 45u);
  EXPECT_EQ(ids_in(index_file("0")).size(), 45u);
}

TEST_F(IndexBuilderTest, GoneFilesLeaveBothIndexesWithTheirThumbnailAndRow) {
  const std::string kept = add_picture(folder, 1, feature_text({axis(1)}));
  const std::string gone = add_picture(folder, 2, feature_text({axis(2), axis(3)}));
  ASSERT_TRUE(build(folder)->ok());
  ASSERT_EQ(ids_in(index_file("0")), (std::vector<faiss::Index::idx_t>{1, 2, 2}));

  fs::remove(gone);
  auto b = build(folder);
  ASSERT_TRUE(b->ok()) << b->error();
  EXPECT_EQ(ids_in(index_file("aaaa")), (std::vector<faiss::Index::idx_t>{1}));
  EXPECT_EQ(ids_in(index_file("0")), (std::vector<faiss::Index::idx_t>{1}));
  EXPECT_EQ(thumbnails_deleted, std::vector<std::string>{gone});
  EXPECT_FALSE(row_exists(2));
  EXPECT_TRUE(row_exists(1));
  EXPECT_EQ(reports.back()["indexed_image"], 1);
  EXPECT_EQ(reports.front()["indexed_image"], 2);
}

TEST_F(IndexBuilderTest, UnreachableGalleryFolderIsAnErrorNotAPurge) {
  add_picture(folder, 1, feature_text({axis(1)}));
  ASSERT_TRUE(build(folder)->ok());
  add_picture(folder, 2, feature_text({axis(2)}));
  const auto before = file_identity(index_file("0"));
  // The drive goes away: the folder and every picture in it seem gone.
  fs::rename(folder, folder + "-offline");
  auto b = build(folder);
  EXPECT_FALSE(b->ok());
  EXPECT_NE(b->error().find(folder), std::string::npos);
  EXPECT_TRUE(row_exists(1));
  EXPECT_TRUE(row_exists(2));
  EXPECT_TRUE(stored_feature(2).has_value());
  EXPECT_TRUE(thumbnails_deleted.empty());
  EXPECT_EQ(file_identity(index_file("0")), before);
  // Back online, the next build goes on where it stopped.
  fs::rename(folder + "-offline", folder);
  ASSERT_TRUE(build(folder)->ok());
  EXPECT_EQ(ids_in(index_file("0")), (std::vector<faiss::Index::idx_t>{1, 2}));
}

TEST_F(IndexBuilderTest, DamagedFileEndsOnlyThatBuild) {
  const std::string other = gallery("gallery-b");
  add_picture(folder, 1, feature_text({axis(1)}));
  add_picture(other, 2, feature_text({axis(2)}));
  std::ofstream(index_file("aaaa")) << "damaged";
  auto b = build(folder, "aaaa");
  EXPECT_FALSE(b->ok());
  EXPECT_EQ(b->error(), "索引文件损坏，请联系客服解决");
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(stored_feature(1).has_value());
  EXPECT_FALSE(fs::exists(index_file("0")));
  // Another gallery builds as usual.
  auto ok = build(other, "bbbb");
  ASSERT_TRUE(ok->ok()) << ok->error();
  EXPECT_EQ(ids_in(index_file("0")), (std::vector<faiss::Index::idx_t>{2}));

  // An index of another width counts as damaged too.
  ASSERT_TRUE(write_index_file(*new_index(256), index_file("aaaa")));
  EXPECT_EQ(build(folder, "aaaa")->error(), "索引文件损坏，请联系客服解决");
}

TEST_F(IndexBuilderTest, RowsStoredDuringTheBuildKeepTheirVectors) {
  for (int64_t id : {10, 20, 30}) add_picture(folder, id, feature_text({axis(static_cast<int>(id))}));
  IndexBuilder::Options o;
  o.batch_size = 2;
  o.index_path = index_file("aaaa");
  o.all_index_path = index_file("0");
  o.del_thumbnail_path = [](const std::vector<std::string>&) {};
  bool stored = false;
  ordered_json info = ordered_json::object();
  // A scan's save process stores a picture while the build runs, where the build's
  // pages have already passed.
  IndexBuilder b(*sql, folder,
                 [&](const ordered_json&) {
                   if (!stored) {
                     stored = true;
                     add_picture(folder, 5, feature_text({axis(9)}));
                   }
                 },
                 info, {}, o);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(ids_in(index_file("0")), (std::vector<faiss::Index::idx_t>{10, 20, 30}));
  EXPECT_TRUE(stored_feature(5).has_value());
  ASSERT_TRUE(build(folder)->ok());
  EXPECT_EQ(ids_in(index_file("0")), (std::vector<faiss::Index::idx_t>{10, 20, 30, 5}));
}

TEST_F(IndexBuilderTest, QueueFailureEndsTheBuildBeforeTheWrite) {
  add_picture(folder, 1, feature_text({axis(1)}));
  IndexBuilder::Options o;
  o.index_path = index_file("aaaa");
  o.all_index_path = index_file("0");
  ordered_json info = ordered_json::object();
  IndexBuilder b(*sql, folder, [](const ordered_json&) { throw std::runtime_error("reader gone"); }, info, {}, o);
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "reader gone");
  EXPECT_FALSE(fs::exists(index_file("0")));
  EXPECT_TRUE(stored_feature(1).has_value());
}

TEST_F(IndexBuilderTest, AllGalleriesFileGainsWhatEachGalleryGains) {
  const std::string other = gallery("gallery-b");
  add_picture(folder, 1, feature_text({axis(1), axis(2)}));
  add_picture(other, 2, feature_text({axis(3)}));
  ASSERT_TRUE(build(folder, "aaaa")->ok());
  ASSERT_TRUE(build(other, "bbbb")->ok());
  EXPECT_EQ(ids_in(index_file("aaaa")), (std::vector<faiss::Index::idx_t>{1, 1}));
  EXPECT_EQ(ids_in(index_file("bbbb")), (std::vector<faiss::Index::idx_t>{2}));
  EXPECT_EQ(ids_in(index_file("0")), (std::vector<faiss::Index::idx_t>{1, 1, 2}));
}

TEST_F(IndexBuilderTest, DamagedAllGalleriesFileIsRebuiltFromTheGalleryFiles) {
  const std::string b_folder = gallery("gallery-b");
  const std::string c_folder = gallery("gallery-c");
  add_picture(folder, 1, feature_text({axis(1), axis(2)}));
  add_picture(b_folder, 2, feature_text({axis(3)}));
  ASSERT_TRUE(build(folder, "aaaa")->ok());
  ASSERT_TRUE(build(b_folder, "bbbb")->ok());
  std::ofstream(index_file("0"), std::ios::trunc) << "damaged";
  // Files beside them that are no gallery's index stay out of the union.
  ASSERT_TRUE(write_index_file(*new_index(512), index_file("aaaa") + ".tmp-1"));
  {
    auto stray = new_index(512);
    ASSERT_TRUE(make_index_ip(*stray, {99}, {axis(9)}));
    ASSERT_TRUE(write_index_file(*stray, data_dir() + "/not.plain.index"));
  }
  add_picture(c_folder, 3, feature_text({axis(4)}));

  std::string out;
  auto b = build_logged(out, c_folder, "cccc");
  ASSERT_TRUE(b->ok()) << b->error();
  EXPECT_EQ(b->notice(), "索引文件损坏，请联系客服解决");
  EXPECT_NE(out.find(index_file("0") + ": 索引文件损坏，请联系客服解决"), std::string::npos) << out;

  auto sorted = [](std::vector<faiss::Index::idx_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(ids_in(index_file("0"))), (std::vector<faiss::Index::idx_t>{1, 1, 2, 3}));
  EXPECT_EQ(ids_in(index_file("cccc")), (std::vector<faiss::Index::idx_t>{3}));
  EXPECT_FALSE(stored_feature(3).value_or("").size());
  // The vectors came over unchanged: entry of id 2 is still the third axis.
  auto all = read_index_file(index_file("0"), 512);
  ASSERT_TRUE(all.ok());
  for (faiss::Index::idx_t i = 0; i < all.index->ntotal; ++i) {
    if (all.index->id_map[static_cast<size_t>(i)] != 2) continue;
    std::vector<float> v(512);
    all.index->index->reconstruct(i, v.data());
    EXPECT_EQ(v, axis(3));
  }

  // The damaged file is kept, whole, under another name.
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(data_dir()))
    if (e.path().filename().string().rfind("0.index.damaged-", 0) == 0) kept.push_back(e.path().string());
  ASSERT_EQ(kept.size(), 1u);
  std::ifstream in(kept[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "damaged");

  // The next build is an ordinary one.
  add_picture(folder, 4, feature_text({axis(5)}));
  b = build(folder, "aaaa");
  ASSERT_TRUE(b->ok()) << b->error();
  EXPECT_TRUE(b->notice().empty());
  EXPECT_EQ(sorted(ids_in(index_file("0"))), (std::vector<faiss::Index::idx_t>{1, 1, 2, 3, 4}));
}

TEST_F(IndexBuilderTest, DamagedAllGalleriesFileWithNothingToAddIsStillRebuilt) {
  const std::string b_folder = gallery("gallery-b");
  add_picture(b_folder, 2, feature_text({axis(3)}));
  ASSERT_TRUE(build(b_folder, "bbbb")->ok());
  std::ofstream(index_file("0"), std::ios::trunc) << "damaged";
  // A damaged gallery file beside it is left out and left alone.
  std::ofstream(index_file("dddd")) << "damaged too";
  // The gallery built has no pictures: the build writes nothing of its own.
  auto b = build(folder, "aaaa");
  ASSERT_TRUE(b->ok()) << b->error();
  EXPECT_EQ(b->notice(), "索引文件损坏，请联系客服解决");
  EXPECT_EQ(ids_in(index_file("0")), (std::vector<faiss::Index::idx_t>{2}));
  EXPECT_FALSE(fs::exists(index_file("aaaa")));
  std::ifstream in(index_file("dddd"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "damaged too");
}

TEST_F(IndexBuilderTest, DamagedGalleryFileEndsItsBuildAndLeavesADamagedAllFile) {
  add_picture(folder, 1, feature_text({axis(1)}));
  std::ofstream(index_file("aaaa")) << "damaged";
  std::ofstream(index_file("0")) << "damaged";
  auto b = build(folder, "aaaa");
  EXPECT_FALSE(b->ok());
  EXPECT_EQ(b->error(), "索引文件损坏，请联系客服解决");
  EXPECT_TRUE(stored_feature(1).has_value());
  // The all-galleries file was not rebuilt from a build that could not go on; the
  // damaged gallery file is kept whole under another name, for the next build to
  // start that gallery's file afresh.
  std::ifstream in(index_file("0"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "damaged");
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(data_dir()))
    if (e.path().filename().string().find(".damaged-") != std::string::npos) kept.push_back(e.path().filename());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].rfind("aaaa.index.damaged-", 0), 0u) << kept[0];
}

namespace {

std::vector<faiss::Index::idx_t> sorted_ids(std::vector<faiss::Index::idx_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The index files as a build killed at some point would leave them.
enum class KilledAt { AfterGalleryFile, AfterBothFiles };

}  // namespace

TEST_F(IndexBuilderTest, BuildsAfterAKilledBuildHoldEachEntryOnce) {
  // Another gallery's build made the all-galleries file first.
  add_picture(folder, 1, feature_text({axis(9)}));
  ASSERT_TRUE(build(folder, "cccc")->ok());
  std::vector<faiss::Index::idx_t> all_expected{1};
  for (const KilledAt at : {KilledAt::AfterGalleryFile, KilledAt::AfterBothFiles}) {
    SCOPED_TRACE(static_cast<int>(at));
    const bool both = at == KilledAt::AfterBothFiles;
    const std::string g = gallery(both ? "killed-b" : "killed-a");
    const std::string id = both ? "bbbb" : "aaaa";
    const int64_t base = both ? 200 : 100;
    const std::vector<faiss::Index::idx_t> mine{base, base + 1, base + 2};
    for (int64_t i = 0; i < 3; ++i) add_picture(g, base + i, feature_text({axis(static_cast<int>(i))}));
    // The killed build had written its files, but the rows kept their vectors.
    auto written = new_index(512);
    ASSERT_TRUE(make_index_ip(*written, {base, base + 1, base + 2}, {axis(0), axis(1), axis(2)}));
    ASSERT_TRUE(write_index_file(*written, index_file(id)));
    if (both) {
      auto all = read_index_file(index_file("0"), 512);
      ASSERT_TRUE(all.ok());
      ASSERT_TRUE(make_index_ip(*all.index, {base, base + 1, base + 2}, {axis(0), axis(1), axis(2)}));
      ASSERT_TRUE(write_index_file(*all.index, index_file("0")));
    }
    // A temporary file of the killed write lies beside them.
    std::ofstream(index_file("0") + ".tmp-4242-1-0") << "half a file";
    all_expected.insert(all_expected.end(), mine.begin(), mine.end());

    for (int round = 0; round < 2; ++round) {
      auto b = build(g, id);
      ASSERT_TRUE(b->ok()) << b->error();
      EXPECT_EQ(sorted_ids(ids_in(index_file(id))), mine);
      EXPECT_EQ(sorted_ids(ids_in(index_file("0"))), sorted_ids(all_expected));
    }
    EXPECT_FALSE(fs::exists(index_file("0") + ".tmp-4242-1-0"));
    for (int64_t i = 0; i < 3; ++i) EXPECT_FALSE(stored_feature(base + i).value_or("").size());
  }
}

namespace {

// Ends the build where the point is reached, as a kill there would: what was
// committed before it stays, nothing after it runs.
struct KilledHere : std::runtime_error {
  KilledHere() : std::runtime_error("killed between two groups of cleared texts") {}
};
void kill_at_the_first_cleared_group(std::string_view point) {
  if (point == "index.texts_cleared") throw KilledHere();
}

}  // namespace

// The texts are cleared a batch at a time once both files hold the vectors: a build
// killed between two groups leaves files that hold every picture and rows of which
// some still have their texts; the next build completes the clear and adds nothing twice.
TEST_F(IndexBuilderTest, ABuildKilledBetweenGroupsOfClearedTextsIsCompletedByTheNext) {
  const std::vector<faiss::Index::idx_t> all{1, 2, 3, 4, 5};
  for (int64_t id = 1; id <= 5; ++id) add_picture(folder, id, feature_text({axis(static_cast<int>(id))}));
  set_crash_point_handler(kill_at_the_first_cleared_group);
  auto b = build(folder, "aaaa", 2);
  set_crash_point_handler(nullptr);
  ASSERT_FALSE(b->ok()) << "the texts were cleared in one group";
  EXPECT_EQ(sorted_ids(ids_in(index_file("aaaa"))), all);
  EXPECT_EQ(sorted_ids(ids_in(index_file("0"))), all);
  int64_t kept = 0;
  for (int64_t id = 1; id <= 5; ++id) kept += stored_feature(id).value_or("").empty() ? 0 : 1;
  EXPECT_EQ(kept, 3) << "one group of two cleared before the kill";

  b = build(folder, "aaaa", 2);
  ASSERT_TRUE(b->ok()) << b->error();
  EXPECT_EQ(sorted_ids(ids_in(index_file("aaaa"))), all);
  EXPECT_EQ(sorted_ids(ids_in(index_file("0"))), all);
  for (int64_t id = 1; id <= 5; ++id) {
    EXPECT_FALSE(stored_feature(id).value_or("").size()) << id;
    EXPECT_EQ(vectors_of(index_file("0"), id), (std::vector<std::vector<float>>{axis(static_cast<int>(id))})) << id;
  }
}

TEST_F(IndexBuilderTest, EntriesOfRowsThatAreGoneLeaveBothFiles) {
  add_picture(folder, 1, feature_text({axis(1)}));
  add_picture(folder, 2, feature_text({axis(2)}));
  ASSERT_TRUE(build(folder)->ok());
  // The row went while its entries stayed (a replaced picture's row of a killed scan).
  ASSERT_TRUE(sql->del_data_ids({2}).ok());
  add_picture(folder, 3, feature_text({axis(3)}));
  ASSERT_TRUE(build(folder)->ok());
  EXPECT_EQ(sorted_ids(ids_in(index_file("aaaa"))), (std::vector<faiss::Index::idx_t>{1, 3}));
  EXPECT_EQ(sorted_ids(ids_in(index_file("0"))), (std::vector<faiss::Index::idx_t>{1, 3}));
}

TEST_F(IndexBuilderTest, LostIndexFilesComeBackFromTheOtherFile) {
  const std::string other = gallery("gallery-b");
  add_picture(folder, 1, feature_text({axis(1), axis(2)}));
  add_picture(folder, 2, feature_text({axis(3)}));
  add_picture(other, 7, feature_text({axis(7)}));
  ASSERT_TRUE(build(folder, "aaaa")->ok());
  ASSERT_TRUE(build(other, "bbbb")->ok());
  ASSERT_FALSE(stored_feature(1).value_or("").size());

  // The gallery file is deleted: its entries come back from "0.index".
  fs::remove(index_file("aaaa"));
  auto b = build(folder, "aaaa");
  ASSERT_TRUE(b->ok()) << b->error();
  EXPECT_EQ(sorted_ids(ids_in(index_file("aaaa"))), (std::vector<faiss::Index::idx_t>{1, 1, 2}));
  EXPECT_EQ(sorted_ids(ids_in(index_file("0"))), (std::vector<faiss::Index::idx_t>{1, 1, 2, 7}));
  // The entry of id 2 is still the third axis.
  EXPECT_EQ(vectors_of(index_file("aaaa"), 2), std::vector<std::vector<float>>{axis(3)});

  // "0.index" is deleted: it comes back as the union of the gallery files, whichever
  // gallery is built next.
  fs::remove(index_file("0"));
  b = build(other, "bbbb");
  ASSERT_TRUE(b->ok()) << b->error();
  EXPECT_EQ(sorted_ids(ids_in(index_file("0"))), (std::vector<faiss::Index::idx_t>{1, 1, 2, 7}));
}

// Ids of a file changed by damage (the file's layout whole): the next build gives
// back every picture's entries, in both files, from the rows and the other file, and
// says what it mended.
TEST_F(IndexBuilderTest, DamagedIdsAreMendedFromTheRowsAndTheOtherFile) {
  const std::string other = gallery("gallery-b");
  add_picture(folder, 1, feature_text({axis(1), axis(2)}));
  add_picture(folder, 2, feature_text({axis(3)}));
  add_picture(folder, 3, feature_text({axis(4)}));
  add_picture(other, 7, feature_text({axis(7)}));
  ASSERT_TRUE(build(folder, "aaaa")->ok());
  ASSERT_TRUE(build(other, "bbbb")->ok());
  ASSERT_FALSE(stored_feature(1).value_or("").size());
  const std::string kept = root.file("kept");
  fs::create_directories(kept);
  // Each file with the changes kept beside it and their names.
  const auto files = [&](const std::string& id) {
    return std::vector<std::string>{index_file(id), index_changes_path(index_file(id)),
                                    index_io::current_changes_path(index_file(id))};
  };
  const auto keep = [&](const std::string& id, bool back) {
    for (const std::string& f : files(id)) {
      const std::string copy = kept + "/" + fs::path(f).filename().string();
      const std::string& from = back ? copy : f;
      const std::string& to = back ? f : copy;
      if (fs::exists(from)) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
      else fs::remove(to);
    }
  };
  // What is current for the files is recorded in the database: kept and put back
  // with them, so that each case starts from the same whole state.
  Rows record;
  const auto keep_record = [&](bool back) {
    if (!back) {
      QueryResult q = sql->conn_pool().query("SELECT name, state FROM index_current_table", {});
      ASSERT_TRUE(q.flag) << q.error_msg;
      record = q.res;
      return;
    }
    ASSERT_TRUE(sql->conn_pool().execute("DELETE FROM index_current_table", {}).ok());
    for (const Row& row : record)
      ASSERT_TRUE(
          sql->conn_pool().execute("INSERT INTO index_current_table (name, state) VALUES (?, ?)", {row[0], row[1]}).ok());
  };
  for (const char* id : {"aaaa", "0"}) keep(id, false);
  keep_record(false);

  struct Change {
    const char* file;  // "aaaa" or "0"
    int64_t from;      // the first entry of this id
    int64_t to;        // gets this id; 0 adds an entry of id `from` instead
  };
  struct Case {
    const char* name;
    std::vector<Change> changes;
    const char* logged;  // a line of the build's log says this
  };
  const Case cases[] = {
      {"gallery id of no row", {{"aaaa", 2, 90002}}, "ids that name no picture of the gallery"},
      {"two gallery ids of no row", {{"aaaa", 1, 90001}, {"aaaa", 3, 90003}}, "came back from"},
      {"all-galleries id of no row", {{"0", 3, 90003}}, "ids that name no picture"},
      {"all-galleries entry of a row that is gone", {{"0", 555, 0}}, "ids that name no picture"},
      {"gallery id of another gallery's picture", {{"aaaa", 2, 7}}, "came back from"},
  };
  const std::map<int64_t, std::vector<std::vector<float>>> expected{
      {1, {axis(1), axis(2)}}, {2, {axis(3)}}, {3, {axis(4)}}, {7, {axis(7)}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* id : {"aaaa", "0"}) keep(id, true);
    keep_record(true);
    for (const Change& ch : c.changes) {
      auto read = read_index_file(index_file(ch.file), 512);
      ASSERT_TRUE(read.ok());
      if (ch.to == 0) {
        ASSERT_TRUE(make_index_ip(*read.index, {ch.from}, {axis(55)}));
      } else {
        auto& ids = read.index->id_map;
        const auto at = std::find(ids.begin(), ids.end(), ch.from);
        ASSERT_NE(at, ids.end());
        *at = ch.to;
      }
      ASSERT_TRUE(write_index_file(*read.index, index_file(ch.file)));
    }
    std::string out;
    auto b = build_logged(out, folder, "aaaa");
    ASSERT_TRUE(b->ok()) << b->error();
    EXPECT_EQ(sorted_ids(ids_in(index_file("aaaa"))), (std::vector<faiss::Index::idx_t>{1, 1, 2, 3}));
    EXPECT_EQ(sorted_ids(ids_in(index_file("0"))), (std::vector<faiss::Index::idx_t>{1, 1, 2, 3, 7}));
    for (const auto& [id, vectors] : expected) {
      for (const char* file : {"aaaa", "0"}) {
        if (id == 7 && std::string(file) == "aaaa") continue;
        const auto got = vectors_of(index_file(file), id);
        ASSERT_EQ(got.size(), vectors.size()) << file << " " << id;
        for (const auto& v : vectors) EXPECT_NE(std::find(got.begin(), got.end(), v), got.end()) << file << " " << id;
      }
    }
    EXPECT_NE(out.find(c.logged), std::string::npos) << out;
  }
}

TEST_F(IndexBuilderTest, EmptyMountPointIsUnreachableNotAPurge) {
  const std::string kept = add_picture(folder, 1, feature_text({axis(1)}));
  add_picture(folder, 2, feature_text({axis(2)}));
  ASSERT_TRUE(build(folder)->ok());
  // The drive is not mounted: the folder is there, empty.
  const fs::path away = root.file("away");
  fs::create_directories(away);
  for (const auto& e : fs::directory_iterator(folder)) fs::rename(e.path(), away / e.path().filename());
  auto b = build(folder);
  EXPECT_FALSE(b->ok());
  EXPECT_NE(b->error().find("图库文件夹无法访问"), std::string::npos) << b->error();
  EXPECT_TRUE(row_exists(1));
  EXPECT_TRUE(row_exists(2));
  EXPECT_TRUE(thumbnails_deleted.empty());
  EXPECT_EQ(ids_in(index_file("0")).size(), 2u);
}

TEST_F(IndexBuilderTest, RowsThatCannotBeReadEndTheBuildBeforeTheWrite) {
  for (int64_t id = 1; id <= 3; ++id) add_picture(folder, id, feature_text({axis(static_cast<int>(id))}));
  IndexBuilder::Options o;
  o.batch_size = 1;
  o.index_path = index_file("aaaa");
  o.all_index_path = index_file("0");
  o.del_thumbnail_path = [](const std::vector<std::string>&) {};
  ordered_json info = ordered_json::object();
  bool broken = false;
  // The table becomes unreadable after the first page.
  IndexBuilder b(*sql, folder,
                 [&](const ordered_json&) {
                   if (!broken) {
                     broken = true;
                     EXPECT_TRUE(sql->conn_pool().execute("ALTER TABLE feature_table RENAME TO elsewhere").ok());
                   }
                 },
                 info, {}, o);
  EXPECT_FALSE(b.ok());
  EXPECT_NE(b.error().find("get_data_in_batches"), std::string::npos) << b.error();
  EXPECT_FALSE(fs::exists(index_file("0")));
  ASSERT_TRUE(sql->conn_pool().execute("ALTER TABLE elsewhere RENAME TO feature_table").ok());
  EXPECT_TRUE(stored_feature(1).value_or("").size());
}

namespace {

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Temporary files left beside the index files.
std::vector<std::string> temp_files_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

// The ten nearest entries of `query` in an index file: (id, score) pairs.
std::vector<std::pair<faiss::Index::idx_t, float>> nearest(const std::string& path, const std::vector<float>& query) {
  auto read = read_index_file(path, 512);
  EXPECT_TRUE(read.ok()) << path;
  if (!read.ok()) return {};
  std::vector<float> scores(10);
  std::vector<faiss::Index::idx_t> ids(10);
  read.index->search(1, query.data(), 10, scores.data(), ids.data());
  std::vector<std::pair<faiss::Index::idx_t, float>> out;
  for (size_t i = 0; i < 10; ++i) out.emplace_back(ids[i], scores[i]);
  return out;
}

// A gallery of three pictures built beside another gallery of many vectors.
class RescanTest : public IndexBuilderTest {
 public:
  // For the cases' own changes.
  using IndexBuilderTest::add_picture;
  using IndexBuilderTest::folder;
  using IndexBuilderTest::index_file;
  using IndexBuilderTest::sql;

 protected:
  void SetUp() override {
    IndexBuilderTest::SetUp();
    if (HasFatalFailure()) return;
    other = gallery("gallery-b");
    std::mt19937 gen(7);
    for (int64_t id = 100; id < 160; ++id)
      add_picture(other, id, feature_text({random_unit(gen), random_unit(gen)}));
    ASSERT_TRUE(build(other, "bbbb")->ok());
    for (int64_t id = 1; id <= 3; ++id) pictures[id] = add_picture(folder, id, feature_text({axis(static_cast<int>(id))}));
    ASSERT_TRUE(build(folder, "aaaa")->ok());
    ASSERT_EQ(ids_in(index_file("0")).size(), 123u);
  }

  std::string other;

 public:
  std::map<int64_t, std::string> pictures;
};

}  // namespace

TEST_F(RescanTest, UnchangedRescanLeavesBothFilesAsTheyAre) {
  const auto all_before = file_identity(index_file("0"));
  const auto gallery_before = file_identity(index_file("aaaa"));
  const std::string bytes_before = file_bytes(index_file("0"));
  std::mt19937 gen(11);
  const std::vector<float> query = random_unit(gen);
  const auto found_before = nearest(index_file("0"), query);

  for (const std::string& category : {folder, other}) {
    auto b = build(category, category == folder ? "aaaa" : "bbbb");
    ASSERT_TRUE(b->ok()) << b->error();
    EXPECT_TRUE(b->notice().empty());
    EXPECT_EQ(reports.back()["processed_items"], category == folder ? 4 : 61);
  }
  EXPECT_EQ(file_identity(index_file("0")), all_before);
  EXPECT_EQ(file_identity(index_file("aaaa")), gallery_before);
  EXPECT_EQ(file_bytes(index_file("0")), bytes_before);
  EXPECT_TRUE(temp_files_in(data_dir()).empty());
  EXPECT_EQ(nearest(index_file("0"), query), found_before);
}

// What a rescan that changes something leaves in the all-galleries file: read, the
// file as it was with the entries of `removed` taken out and `added` appended, in that
// order, exactly as the whole file read, changed and written again gives it; written,
// only the changes (kept beside the file), never the whole file for a few pictures.
struct RescanChange {
  const char* name;
  std::function<void(RescanTest&)> make;
  std::vector<int64_t> removed;
  std::vector<std::pair<int64_t, int>> added;  // (id, axis of its vector)
};

class RescanChangeTest : public RescanTest, public testing::WithParamInterface<RescanChange> {};

TEST_P(RescanChangeTest, ChangedRescanWritesOnlyWhatChanged) {
  const RescanChange& change = GetParam();
  change.make(*this);
  if (HasFatalFailure()) return;
  auto expected = read_index_file(index_file("0"), 512);
  ASSERT_TRUE(expected.ok());
  remove_ids_from_index(*expected.index, change.removed);
  for (const auto& [id, ax] : change.added) ASSERT_TRUE(make_index_ip(*expected.index, {id}, {axis(ax)}));
  const std::string expected_file = root.file("expected.index");
  ASSERT_TRUE(write_index_file(*expected.index, expected_file));
  const auto before = index_file_identity(index_file("0"));
  const auto own_before = file_identity(index_file("0"));

  auto b = build(folder, "aaaa");
  ASSERT_TRUE(b->ok()) << b->error();
  const bool changed = !change.removed.empty() || !change.added.empty();
  EXPECT_EQ(index_file_identity(index_file("0")) != before, changed);
  EXPECT_EQ(file_identity(index_file("0")), own_before) << "the whole file was written for a few pictures";
  if (changed) EXPECT_TRUE(fs::exists(index_changes_path(index_file("0"))));
  auto got = read_index_file(index_file("0"), 512);
  ASSERT_TRUE(got.ok()) << got.detail;
  const std::string got_file = root.file("got.index");
  ASSERT_TRUE(write_index_file(*got.index, got_file));
  EXPECT_EQ(file_bytes(got_file), file_bytes(expected_file));
  EXPECT_TRUE(temp_files_in(data_dir()).empty());
  // The next rescan is an unchanged one again.
  const auto after = index_file_identity(index_file("0"));
  ASSERT_TRUE(build(folder, "aaaa")->ok());
  EXPECT_EQ(index_file_identity(index_file("0")), after);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RescanChangeTest,
    testing::Values(
        RescanChange{"PictureAdded", [](RescanTest& t) { t.add_picture(t.folder, 4, feature_text({axis(4)})); }, {4},
                     {{4, 4}}},
        RescanChange{"PictureFileGone", [](RescanTest& t) { fs::remove(t.pictures[2]); }, {2}, {}},
        RescanChange{"RowGone", [](RescanTest& t) { ASSERT_TRUE(t.sql->del_data_ids({3}).ok()); }, {3}, {}},
        RescanChange{"AddedAndGone",
                     [](RescanTest& t) {
                       fs::remove(t.pictures[1]);
                       t.add_picture(t.folder, 5, feature_text({axis(5)}));
                     },
                     {1, 5},
                     {{5, 5}}},
        // A build killed between the two files left the all-galleries file without
        // one of the gallery's entries.
        RescanChange{"AllGalleriesFileLacksAnEntry",
                     [](RescanTest& t) {
                       auto all = read_index_file(t.index_file("0"), 512);
                       ASSERT_TRUE(all.ok());
                       remove_ids_from_index(*all.index, {2});
                       // Written whole as a build writes it.
                       auto w = prepare_index_write(*all.index, t.index_file("0"), {}, true);
                       ASSERT_TRUE(w && commit_index_write(*w));
                     },
                     {2},
                     {{2, 2}}},
        // The gallery file is lost: it comes back from the all-galleries file, which
        // is left as it is.
        RescanChange{"GalleryFileLost", [](RescanTest& t) { fs::remove(t.index_file("aaaa")); }, {}, {}}),
    [](const testing::TestParamInfo<RescanChange>& info) { return std::string(info.param.name); });

// A missing or damaged all-galleries file is made again from the gallery files even
// when the rescan itself changes nothing.
TEST_F(RescanTest, UnchangedRescanStillMakesAMissingOrDamagedAllGalleriesFileAgain) {
  const std::string whole = file_bytes(index_file("0"));
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file
    const char* notice;
    bool changes_lost = false;  // the changes kept beside it are deleted
  };
  const Case cases[] = {
      {"missing", "", ""},
      {"garbage", "damaged", "索引文件损坏，请联系客服解决"},
      {"one byte short", whole.substr(0, whole.size() - 1), "索引文件损坏，请联系客服解决"},
      // The file as first written, beside the changes of the one made since.
      {"an older version beside newer changes", whole, "索引文件损坏，请联系客服解决"},
      {"its kept changes lost", "", "索引文件损坏，请联系客服解决", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.changes_lost) {
      fs::remove(index_changes_path(index_file("0")));
    } else {
      fs::remove(index_file("0"));
      if (!c.bytes.empty()) std::ofstream(index_file("0"), std::ios::binary) << c.bytes;
    }
    auto b = build(folder, "aaaa");
    ASSERT_TRUE(b->ok()) << b->error();
    EXPECT_EQ(b->notice(), c.notice);
    std::vector<faiss::Index::idx_t> both = ids_in(index_file("aaaa"));
    for (const auto id : ids_in(index_file("bbbb"))) both.push_back(id);
    EXPECT_EQ(sorted_ids(ids_in(index_file("0"))), sorted_ids(both));
    EXPECT_TRUE(temp_files_in(data_dir()).empty());
  }
}

// A face gallery stores a picture without a face as an empty set of vectors: it has
// no entry, is not counted searchable, and no build takes it for damage.
TEST_F(IndexBuilderTest, APictureStoredWithoutVectorsHasNoEntryAndIsNoDamage) {
  add_picture(folder, 1, feature_text({axis(1)}));
  add_picture(folder, 2, "{}");
  add_picture(folder, 3, feature_text({axis(3), axis(4)}));
  add_picture(folder, 4, "{}");
  const std::vector<faiss::Index::idx_t> entries{1, 3, 3};
  struct Step {
    const char* name;
    bool rebuild;
  } steps[] = {{"first build", false}, {"the next scan's build", false}, {"a rebuild", true},
               {"a rebuild after the gallery file was lost", true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (std::string(step.name).find("lost") != std::string::npos) fs::remove(index_file("aaaa"));
    auto b = build(folder, "aaaa", 2000, step.rebuild);
    ASSERT_TRUE(b->ok()) << b->error();
    EXPECT_EQ(sorted_ids(ids_in(index_file("aaaa"))), entries);
    EXPECT_EQ(sorted_ids(ids_in(index_file("0"))), entries);
    for (int64_t id : {2, 4}) EXPECT_EQ(stored_feature(id), "{}") << id;
    for (int64_t id : {1, 3}) EXPECT_EQ(stored_feature(id), std::nullopt) << id;
    EXPECT_EQ(progress["indexed_image"], 2);
    EXPECT_EQ(sql->count_category_data_feature_is_none(folder), 2);
  }
  // Deleted, such a picture's row goes as any other's.
  fs::remove(folder + "/p4.jpg");
  ASSERT_TRUE(build(folder)->ok());
  EXPECT_FALSE(row_exists(4));
  EXPECT_TRUE(row_exists(2));
  EXPECT_EQ(progress["indexed_image"], 2);
}

// Only a text that reads and holds no vector is a picture read with nothing to
// search; one that does not read is lost: the build says how many, and the picture
// stands as one the next rescan reads again (no text, no entry, no failure).
TEST_F(IndexBuilderTest, AVectorTextThatDoesNotReadIsLostAndReadAgain) {
  add_picture(folder, 1, feature_text({axis(1)}));
  add_picture(folder, 2, "{}");
  add_picture(folder, 3, "{\"0\": [0.5, 0.");  // cut short
  add_picture(folder, 4, "not json at all");
  add_picture(folder, 5, feature_text({std::vector<float>(100, 0.1f)}));  // no vector of the width
  std::string out;
  auto b = build_logged(out, folder);
  ASSERT_TRUE(b->ok()) << b->error();
  EXPECT_NE(out.find("the stored vectors of 3 pictures do not read"), std::string::npos) << out;
  EXPECT_EQ(stored_feature(2), "{}");
  const QueryResult state = sql->select_stored_state(folder);
  ASSERT_TRUE(state.flag);
  const auto held = ids_in(index_file("0"));
  for (const Row& row : state.res) {
    const int64_t id = db_int(row[0]).value_or(0);
    const bool has_text = db_int(row[3]).value_or(0) != 0;
    const bool failed = !db_text(row[2]).value_or("").empty();
    const bool in_files = std::count(held.begin(), held.end(), id) > 0;
    const bool read_again = !failed && !has_text && !in_files;
    EXPECT_EQ(read_again, id >= 3) << id;
  }
  // The next scan's build meets nothing to report.
  out.clear();
  b = build_logged(out, folder);
  ASSERT_TRUE(b->ok()) << b->error();
  EXPECT_EQ(out.find("do not read"), std::string::npos) << out;
  EXPECT_EQ(stored_feature(2), "{}");
}

// A copy of the changes kept beside "0.index" put back after a later gallery's build
// (as a backup or sync tool would) must not read as the current state: the third
// gallery's pictures would be missing from every search over all galleries without a
// word. It reads damaged, and the next build makes the file again from the gallery
// files.
TEST_F(IndexBuilderTest, AnOlderCopyOfTheAllGalleriesChangesIsFoundAndMadeAgain) {
  const std::string second = gallery("gallery-b"), third = gallery("gallery-c");
  for (int64_t id = 1; id <= 400; ++id) add_picture(folder, id, feature_text({axis(static_cast<int>(id % 500))}));
  ASSERT_TRUE(build(folder, "aaaa")->ok());
  for (int64_t id = 401; id <= 420; ++id) add_picture(second, id, feature_text({axis(static_cast<int>(id % 500))}));
  ASSERT_TRUE(build(second, "bbbb")->ok());
  const std::string changes = index_changes_path(index_file("0"));
  ASSERT_TRUE(fs::exists(changes)) << "the second gallery is kept beside the file";
  const std::string copy = root.file("copy.delta.index");
  fs::copy_file(changes, copy);
  // The third gallery: vectors off every axis of the others, so that each is found by its own.
  std::map<int64_t, std::vector<float>> third_vectors;
  for (int64_t id = 421; id <= 440; ++id) {
    std::vector<float> v = axis(static_cast<int>(id - 421));
    v[static_cast<size_t>(id - 421 + 480)] = 1.0f;
    third_vectors[id] = v;
    add_picture(third, id, feature_text({v}));
  }
  ASSERT_TRUE(build(third, "cccc")->ok());
  ASSERT_EQ(ids_in(index_file("0")).size(), 440u);
  fs::copy_file(copy, changes, fs::copy_options::overwrite_existing);

  EXPECT_EQ(read_index_file(index_file("0"), 512).status, IndexReadStatus::Damaged);
  // Any gallery's next build mends it, the second's included.
  auto b = build(second, "bbbb");
  ASSERT_TRUE(b->ok()) << b->error();
  EXPECT_EQ(b->notice(), kIndexDamagedMessage);
  auto all = read_index_file(index_file("0"), 512);
  ASSERT_TRUE(all.ok()) << all.detail;
  EXPECT_EQ(all.index->ntotal, 440);
  expect_each_found(*all.index, third_vectors);
}

// Damage that no stored vector can settle: a rebuild says a rescan is needed and
// writes nothing; a scan's build (whose scan reads such pictures again) drops what is
// left of them, so that the next scan reads them. What can be proven is repaired.
TEST_F(IndexBuilderTest, ARebuildRepairsOnlyWhatItCanProve) {
  // The entries of both files, (id, vector) by id, to change one file by hand.
  using Entries = std::vector<std::pair<int64_t, std::vector<float>>>;
  const auto entries_of = [&](const std::string& path) {
    Entries out;
    auto read = read_index_file(path, 512);
    EXPECT_TRUE(read.ok()) << path;
    for (faiss::Index::idx_t i = 0; read.ok() && i < read.index->ntotal; ++i) {
      out.emplace_back(read.index->id_map[static_cast<size_t>(i)], std::vector<float>(512));
      read.index->index->reconstruct(i, out.back().second.data());
    }
    return out;
  };
  const auto write_entries = [&](const std::string& path, const Entries& entries) {
    auto index = new_index(512);
    std::vector<int64_t> ids;
    std::vector<std::vector<float>> vectors;
    for (const auto& [id, v] : entries) ids.push_back(id), vectors.push_back(v);
    ASSERT_TRUE(make_index_ip(*index, ids, vectors));
    ASSERT_TRUE(write_index_file(*index, path));
  };
  const auto file_bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("(none)");
  };
  struct Case {
    const char* name;
    std::function<void(Entries& gallery_file, Entries& all_file)> damage;
    std::vector<int64_t> unproven;  // empty: the rebuild repairs it, or finds nothing to repair
    std::vector<faiss::Index::idx_t> held = {1, 2, 3, 4, 4, 5, 5};  // the ids both files hold then
  };
  const Case cases[] = {
      {"both files lost", [](Entries& g, Entries& a) { g.clear(), a.clear(); }, {1, 2, 3, 4, 5}},
      // The files hold a vector under different ids; 2, a copy of 1, is no part of it.
      {"one id written over another in the gallery file",
       [](Entries& g, Entries&) { g[2].first = g[0].first; }, {1, 3}},
      {"one id written over another in the all-galleries file",
       [](Entries&, Entries& a) { a[2].first = a[0].first; }, {1, 3}},
      // Both files agree: a picture may hold a vector of another (a crop of it).
      {"a picture holds another's vector in both files",
       [](Entries& g, Entries& a) { g.push_back({1, g[2].second}), a.push_back({1, g[2].second}); }, {},
       {1, 1, 2, 3, 4, 4, 5, 5}},
      {"each file holds a vector of a picture the other lacks",
       [](Entries& g, Entries& a) { g[1].second = axis(40), a.push_back({2, axis(41)}); }, {2}},
      {"the gallery file lost a picture", [](Entries& g, Entries&) { g.erase(g.begin() + 1); }, {}},
      {"the all-galleries file lost one of a picture's vectors",
       [](Entries&, Entries& a) { a.erase(a.begin() + 3); }, {}},
      {"the all-galleries file lost the vector a copy shares",
       [](Entries&, Entries& a) { a.erase(a.begin() + 5); }, {}},
      {"nothing changed", [](Entries&, Entries&) {}, {}},
  };
  // Pictures 1..5; 4 has two vectors, 2 is a copy of 1 (the same vector) and 5 an
  // edited copy of 3 (3's vector, as a crop, beside one of its own).
  add_picture(folder, 1, feature_text({axis(1)}));
  add_picture(folder, 2, feature_text({axis(1)}));
  add_picture(folder, 3, feature_text({axis(3)}));
  add_picture(folder, 4, feature_text({axis(4), axis(5)}));
  add_picture(folder, 5, feature_text({axis(3), axis(6)}));
  ASSERT_TRUE(build(folder)->ok());
  const Entries built_gallery = entries_of(index_file("aaaa"));
  const Entries built_all = entries_of(index_file("0"));
  ASSERT_EQ(built_gallery.size(), 7u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool rebuild : {true, false}) {
      SCOPED_TRACE(rebuild ? "rebuild" : "scan's build");
      Entries g = built_gallery, a = built_all;
      c.damage(g, a);
      write_entries(index_file("aaaa"), g);
      write_entries(index_file("0"), a);
      const std::string g_before = file_bytes(index_file("aaaa")), a_before = file_bytes(index_file("0"));
      auto b = build(folder, "aaaa", 2000, rebuild);
      if (c.unproven.empty()) {
        ASSERT_TRUE(b->ok()) << b->error();
        EXPECT_EQ(sorted_ids(ids_in(index_file("aaaa"))), c.held);
        EXPECT_EQ(sorted_ids(ids_in(index_file("0"))), c.held);
        EXPECT_EQ(vectors_of(index_file("0"), 4).size(), 2u);
        for (const char* file : {"aaaa", "0"}) {
          EXPECT_EQ(vectors_of(index_file(file), 3), (std::vector<std::vector<float>>{axis(3)})) << file;
          EXPECT_EQ(vectors_of(index_file(file), 5).size(), 2u) << file;
        }
      } else if (rebuild) {
        EXPECT_FALSE(b->ok());
        EXPECT_EQ(b->error(), IndexBuilder::rescan_needed_text(folder, c.unproven.size()));
        EXPECT_EQ(file_bytes(index_file("aaaa")), g_before) << "a failed rebuild wrote the gallery file";
        EXPECT_EQ(file_bytes(index_file("0")), a_before) << "a failed rebuild wrote the all-galleries file";
      } else {
        ASSERT_TRUE(b->ok()) << b->error();
        for (const char* file : {"aaaa", "0"})
          for (const auto id : ids_in(index_file(file)))
            EXPECT_EQ(std::count(c.unproven.begin(), c.unproven.end(), id), 0) << file << " keeps " << id;
      }
    }
  }
}

namespace {

// Galleries A (400 pictures), B (20, kept beside the all-galleries file), then the
// files of the pair copied; then C (100, which folds the changes into the file) or
// not, and D (20, kept beside it). What is put back of the copy: the all-galleries
// file reads damaged, the next build of any gallery makes it again from the gallery
// files, and D's pictures are found again.
struct PutBack {
  const char* name;
  std::vector<const char*> files;  // "base", "delta", "side"
  bool fold;
};

class PutBackTest : public IndexBuilderTest, public testing::WithParamInterface<PutBack> {};

}  // namespace

TEST_P(PutBackTest, AnOlderPairPutBackReadsDamagedAndTheNextBuildMakesItAgain) {
  const PutBack& c = GetParam();
  for (int64_t id = 1; id <= 400; ++id) add_picture(folder, id, feature_text({axis(static_cast<int>(id % 400))}));
  ASSERT_TRUE(build(folder, "aaaa")->ok());
  const std::string b = gallery("gallery-b"), cg = gallery("gallery-c"), d = gallery("gallery-d");
  for (int64_t id = 401; id <= 420; ++id) add_picture(b, id, feature_text({axis(static_cast<int>(id % 400))}));
  ASSERT_TRUE(build(b, "bbbb")->ok());
  const std::string all = index_file("0");
  const std::map<std::string, std::string> files{
      {"base", all}, {"delta", index_changes_path(all)}, {"side", index_io::current_changes_path(all)}};
  ASSERT_TRUE(fs::exists(files.at("delta")));
  for (const auto& [name, file] : files)
    if (fs::exists(file)) fs::copy_file(file, root.file("copy-" + name));
  int64_t total = 420;
  if (c.fold) {
    for (int64_t id = 421; id <= 520; ++id) add_picture(cg, id, feature_text({axis(static_cast<int>(id % 400))}));
    ASSERT_TRUE(build(cg, "cccc")->ok());
    total += 100;
  }
  std::map<int64_t, std::vector<float>> d_vectors;
  for (int64_t id = 601; id <= 620; ++id) {
    std::vector<float> v = axis(static_cast<int>(id - 601));
    v[static_cast<size_t>(id - 601 + 480)] = 1.0f;
    d_vectors[id] = v;
    add_picture(d, id, feature_text({v}));
  }
  ASSERT_TRUE(build(d, "dddd")->ok());
  total += 20;
  ASSERT_EQ(ids_in(all).size(), static_cast<size_t>(total));
  for (const char* name : c.files) {
    const std::string copy = root.file(std::string("copy-") + name);
    if (fs::exists(copy)) fs::copy_file(copy, files.at(name), fs::copy_options::overwrite_existing);
  }

  EXPECT_EQ(read_index_file(all, 512).status, IndexReadStatus::Damaged);
  auto again = build(b, "bbbb");
  ASSERT_TRUE(again->ok()) << again->error();
  EXPECT_EQ(again->notice(), kIndexDamagedMessage);
  auto read = read_index_file(all, 512);
  ASSERT_TRUE(read.ok()) << read.detail;
  EXPECT_EQ(read.index->ntotal, total);
  expect_each_found(*read.index, d_vectors);
  // Made again, it stays whole.
  auto next = build(folder, "aaaa");
  ASSERT_TRUE(next->ok()) << next->error();
  EXPECT_TRUE(next->notice().empty());
  EXPECT_TRUE(read_index_file(all, 512).ok());
}

INSTANTIATE_TEST_SUITE_P(
    Copies, PutBackTest,
    testing::Values(PutBack{"OlderDelta", {"delta"}, false}, PutBack{"OlderDeltaAfterAFold", {"delta"}, true},
                    PutBack{"OlderPair", {"base", "delta"}, false},
                    PutBack{"OlderPairAfterAFold", {"base", "delta"}, true},
                    PutBack{"OlderDeltaWithItsSideFile", {"delta", "side"}, false},
                    PutBack{"OlderDeltaWithItsSideFileAfterAFold", {"delta", "side"}, true}),
    [](const testing::TestParamInfo<PutBack>& info) { return std::string(info.param.name); });

// A record of what is current that does not read (cut in half, emptied, zeroed,
// random bytes), or a side file of the older program so damaged: the next build makes
// the pair whole, it reads whole after it, and one damaged copy is kept at most.
TEST_F(IndexBuilderTest, ADamagedRecordIsMadeAgainByTheNextBuild) {
  for (int64_t id = 1; id <= 40; ++id) add_picture(folder, id, feature_text({axis(static_cast<int>(id))}));
  ASSERT_TRUE(build(folder, "aaaa")->ok());
  const std::string other = gallery("gallery-b");
  const std::string all = index_file("0");
  const auto damage = [](std::string bytes, const std::string& how) {
    if (bytes.empty()) bytes.assign(90, 'x');
    if (how == "half") bytes.resize(bytes.size() / 2);
    if (how == "empty") bytes.clear();
    if (how == "zeroed") bytes.assign(bytes.size(), '\0');
    if (how == "random") {
      std::mt19937 bits(7);
      for (char& ch : bytes) ch = static_cast<char>(bits());
    }
    return bytes;
  };
  int64_t next_id = 100;
  for (const char* where : {"record", "side file"}) {
    for (const char* how : {"half", "empty", "zeroed", "random"}) {
      SCOPED_TRACE(std::string(where) + " " + how);
      add_picture(other, next_id, feature_text({axis(static_cast<int>(next_id % 500))}));
      ++next_id;
      ASSERT_TRUE(build(other, "bbbb")->ok());
      ASSERT_TRUE(read_index_file(all, 512).ok());
      if (std::string(where) == "record") {
        QueryResult q = sql->conn_pool().query("SELECT state FROM index_current_table WHERE name = '0.index'", {});
        ASSERT_TRUE(q.flag && !q.res.empty()) << q.error_msg;
        const std::string bytes = damage(db_text(q.res.front()[0]).value_or(""), how);
        ASSERT_TRUE(sql->conn_pool()
                        .execute("UPDATE index_current_table SET state = ? WHERE name = '0.index'",
                                 {DbValue(bytes)})
                        .ok());
        EXPECT_EQ(read_index_file(all, 512).status, IndexReadStatus::Damaged);
      } else {
        const std::string side = index_io::current_changes_path(all);
        std::string bytes;
        if (fs::exists(side)) {
          std::ifstream in(side, std::ios::binary);
          bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::ofstream(side, std::ios::binary | std::ios::trunc) << damage(bytes, how);
      }
      auto b = build(folder, "aaaa");
      ASSERT_TRUE(b->ok()) << b->error();
      const auto read = read_index_file(all, 512);
      ASSERT_TRUE(read.ok()) << read.detail;
      EXPECT_EQ(read.index->ntotal, 40 + (next_id - 100));
      ASSERT_TRUE(build(other, "bbbb")->ok());
      EXPECT_TRUE(read_index_file(all, 512).ok());
      int asides = 0;
      for (const auto& e : fs::directory_iterator(data_dir()))
        if (e.path().filename().string().rfind("0.index.damaged-", 0) == 0) ++asides;
      EXPECT_LE(asides, 1);
    }
  }
}
