// What a killed scan leaves in the thumbnail folder is cleared by the next job, and
// nothing else is: only temporaries of writers that are gone, only thumbnails listed
// by the gallery's own unfinished batch whose pictures have no row.

#include "jobs/thumbnail_leftovers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/thumbnail.h"
#include "engine_support.h"
#include "support/temp_dir.h"

using namespace pixorant;
namespace fs = std::filesystem;

namespace {

pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Where the temporaries of a thumbnail folder are looked for.
enum class Place {
  TemporaryFolder,  // where this program writes them
  OlderFlatFolder,  // among the thumbnails, where an older installation wrote them
};

class ThumbnailTemporaries : public ::testing::TestWithParam<Place> {};

TEST_P(ThumbnailTemporaries, OnlyThoseOfEndedWritersGo) {
  pixorant::testsupport::TempDir dir("thumbs");
  const fs::path temporaries = thumbnail_temporary_folder(dir.path());
  if (GetParam() == Place::TemporaryFolder) fs::create_directory(temporaries);
  const fs::path place = GetParam() == Place::TemporaryFolder ? temporaries : dir.path();
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  const std::string gone = std::to_string(ended_process());
  const std::string self = std::to_string(::getpid());
  // A process of this program still at work: a copy of this one.
  const pid_t sibling = ::fork();
  if (sibling == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(sibling, 0);
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {md5 + ".jpg.tmp-" + gone + "-0", true},
      {md5 + ".jpg.tmp-" + gone + "-17", true},
      {md5 + ".jpg.tmp-1-3", true},  // the number of another program's process
      {md5 + ".jpg.tmp-" + self + "-0", false},
      {md5 + ".jpg.tmp-" + std::to_string(sibling) + "-0", false},
      {md5 + ".jpg", false},  // a thumbnail
      {md5 + ".jpg.tmp-" + gone + "-x", false},
      {md5 + ".jpg.tmp-" + gone, false},
      {md5 + ".jpg.tmp-" + gone + "-", false},
      {"0123456789abcdef.jpg.tmp-" + gone + "-0", false},
      {"0123456789ABCDEF0123456789ABCDEF.jpg.tmp-" + gone + "-0", false},
      {md5 + ".png.tmp-" + gone + "-0", false},
      {"other.index.tmp-" + gone + "-0", false},
      // Batch lists half written: now with a count, by older installations without.
      {md5 + ".batch-thumbnails.tmp-" + gone + "-4", true},
      {md5 + ".batch-thumbnails.tmp-" + gone, true},
      {md5 + ".batch-thumbnails.tmp-" + self + "-0", false},
      {md5 + ".batch-thumbnails.tmp-" + std::to_string(sibling), false},
      {md5 + ".batch-thumbnails.tmp-", false},
      {md5 + ".batch-thumbnails", false},  // a list whose batch has not ended
  };
  for (const Case& c : cases) std::ofstream(place / c.name) << "x";
  size_t expected = 0;
  for (const Case& c : cases) expected += c.removed;
  EXPECT_EQ(remove_stale_thumbnail_temporaries(dir.path().string()), expected);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(place / c.name), !c.removed) << c.name;
  // Live writers' temporaries among the thumbnails: they are listed again next time.
  EXPECT_EQ(fs::is_directory(temporaries), GetParam() == Place::TemporaryFolder);
  ::kill(sibling, SIGKILL);
  ::waitpid(sibling, nullptr, 0);
  EXPECT_EQ(remove_stale_thumbnail_temporaries(dir.file("no such folder")), 0u);
  EXPECT_FALSE(fs::exists(dir.file("no such folder")));
}

INSTANTIATE_TEST_SUITE_P(Places, ThumbnailTemporaries, ::testing::Values(Place::TemporaryFolder, Place::OlderFlatFolder),
                         [](const auto& info) {
                           return info.param == Place::TemporaryFolder ? "TemporaryFolder" : "OlderFlatFolder";
                         });

// The thumbnails are listed once, for what an older installation left among them;
// from then on only the temporary folder is.
TEST(ThumbnailTemporaries, TheThumbnailsAreListedOnlyUntilTheTemporaryFolderIsThere) {
  pixorant::testsupport::TempDir dir("thumbs-once");
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  const std::string gone = std::to_string(ended_process());
  const fs::path older = dir.path() / (md5 + ".jpg.tmp-" + gone + "-0");
  std::ofstream(older) << "x";
  std::ofstream(dir.path() / (md5 + ".jpg")) << "a thumbnail";
  EXPECT_EQ(remove_stale_thumbnail_temporaries(dir.path().string()), 1u);
  EXPECT_FALSE(fs::exists(older));
  ASSERT_TRUE(fs::is_directory(thumbnail_temporary_folder(dir.path())));
  // Something among the thumbnails now is none of this program's temporaries: the
  // folder is not listed again for it.
  std::ofstream(older) << "x";
  EXPECT_EQ(remove_stale_thumbnail_temporaries(dir.path().string()), 0u);
  EXPECT_TRUE(fs::exists(older));
  EXPECT_TRUE(fs::exists(dir.path() / (md5 + ".jpg")));
  // The temporary folder removed (damaged): the thumbnails are listed once more.
  fs::remove(thumbnail_temporary_folder(dir.path()));
  EXPECT_EQ(remove_stale_thumbnail_temporaries(dir.path().string()), 1u);
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::is_directory(thumbnail_temporary_folder(dir.path())));
}

// A file where the temporary folder goes: thumbnails are still written whole, their
// temporaries beside them, and every start lists the thumbnails for those.
TEST(ThumbnailTemporaries, AFileWhereTheTemporaryFolderGoesKeepsTheOlderPlace) {
  pixorant::testsupport::TempDir dir("thumbs-blocked");
  const fs::path blocked = thumbnail_temporary_folder(dir.path());
  std::ofstream(blocked) << "not a folder";
  const std::string gone = std::to_string(ended_process());
  const fs::path stale = dir.path() / ("0123456789abcdef0123456789abcdef.jpg.tmp-" + gone + "-0");
  for (int start = 0; start < 2; ++start) {
    std::ofstream(stale) << "x";
    EXPECT_EQ(remove_stale_thumbnail_temporaries(dir.path().string()), 1u);
    EXPECT_FALSE(fs::exists(stale));
  }
  const fs::path thumbnail = dir.path() / thumbnail_file_name("/pictures/a.jpg");
  std::string error;
  ASSERT_TRUE(write_thumbnail_jpeg(thumbnail_placeholder(), exif_block_for_comment("{}"), thumbnail, &error)) << error;
  EXPECT_TRUE(fs::is_regular_file(blocked));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{thumbnail.filename().string(), std::string(kThumbnailTemporaryFolder)}));
}

TEST(ThumbnailBatchList, AKilledBatchLeavesOnlyThumbnailsOfPicturesWithARow) {
  jobs_test::EngineRoot env("batch-list");
  env.use_own_keys();
  env.open_table();
  const std::string thumbs = (env.root / "thumbs").string();
  fs::create_directories(thumbs);
  const std::string gallery = env.gallery("gallery");
  const std::string other = env.gallery("other");
  const auto thumbnail = [&](const std::string& picture) { return fs::path(thumbs) / thumbnail_file_name(picture); };
  const auto add_row = [&](int64_t id, const std::string& folder, const std::string& picture) {
    PictureRecord r;
    r.id = id;
    r.file_name = fs::path(picture).filename().string();
    r.path = picture;
    r.folder = folder;
    ASSERT_TRUE(env.sql->add_data(r).ok());
  };
  const std::string kept = gallery + "/kept.jpg";        // its row was committed
  const std::string elsewhere = gallery + "/moved.jpg";  // a row in another gallery names it
  const std::string rolled_back = gallery + "/lost.jpg";
  const std::string unlisted = gallery + "/unlisted.jpg";
  const std::string others = other + "/other.jpg";  // another gallery's, without a row
  for (const auto& p : {kept, elsewhere, rolled_back, unlisted, others}) std::ofstream(thumbnail(p)) << "thumbnail";
  add_row(1, gallery, kept);
  add_row(2, other, elsewhere);

  ThumbnailBatchList list(thumbs, gallery);
  ASSERT_TRUE(list.begin({kept, elsewhere, rolled_back}));
  EXPECT_TRUE(fs::exists(list.path()));
  // The other gallery's scan never touches this gallery's list.
  ThumbnailBatchList other_list(thumbs, other);
  EXPECT_NE(other_list.path(), list.path());
  EXPECT_EQ(other_list.clear_leftover(*env.sql), 0u);
  EXPECT_TRUE(fs::exists(thumbnail(rolled_back)));

  // The run was killed before end() (and an earlier one while writing its list): the
  // gallery's next scan clears what it lists.
  const fs::path half = thumbnail_temporary_folder(thumbs) / (fs::path(list.path()).filename().string() + ".tmp-4242-0");
  std::ofstream(half) << "[\"" << kept;
  ThumbnailBatchList next(thumbs, gallery);
  EXPECT_EQ(next.clear_leftover(*env.sql), 1u);
  EXPECT_FALSE(fs::exists(thumbnail(rolled_back)));
  for (const auto& p : {kept, elsewhere, unlisted, others}) EXPECT_TRUE(fs::exists(thumbnail(p))) << p;
  EXPECT_FALSE(fs::exists(list.path()));
  EXPECT_FALSE(fs::exists(half));
  EXPECT_EQ(next.clear_leftover(*env.sql), 0u);

  // A batch that committed leaves no list behind.
  ASSERT_TRUE(list.begin({unlisted}));
  list.end();
  EXPECT_FALSE(fs::exists(list.path()));
  EXPECT_EQ(next.clear_leftover(*env.sql), 0u);
  EXPECT_TRUE(fs::exists(thumbnail(unlisted)));
}

// A thumbnail and a batch list are written through the temporary folder: nothing
// else stays among the thumbnails, nothing in the temporary folder.
TEST(ThumbnailTemporaries, WritesGoThroughTheTemporaryFolder) {
  pixorant::testsupport::TempDir dir("thumbs-writes");
  const fs::path thumbnail = dir.path() / thumbnail_file_name("/pictures/a.jpg");
  std::string error;
  ASSERT_TRUE(write_thumbnail_jpeg(thumbnail_placeholder(), exif_block_for_comment(R"({"file_name": "a.jpg"})"),
                                   thumbnail, &error))
      << error;
  ThumbnailBatchList list(dir.path().string(), "/pictures");
  ASSERT_TRUE(list.begin({"/pictures/a.jpg"}, &error)) << error;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::vector<std::string> expected = {thumbnail.filename().string(), fs::path(list.path()).filename().string(),
                                       std::string(kThumbnailTemporaryFolder)};
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(fs::is_empty(thumbnail_temporary_folder(dir.path())));
  EXPECT_EQ(get_exif_data(thumbnail).value("file_name", std::string()), "a.jpg");
}

TEST(ThumbnailBatchList, AListNotYetClearedStaysInTheNextBatchsList) {
  pixorant::testsupport::TempDir dir("kept-list");
  ThumbnailBatchList list(dir.path().string(), "/pictures");
  ASSERT_TRUE(list.begin({"/pictures/a.jpg"}));
  ASSERT_TRUE(list.begin({"/pictures/b.jpg"}));
  std::ifstream in(list.path());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "[\"/pictures/a.jpg\", \"/pictures/b.jpg\"]\n");
}


}  // namespace
