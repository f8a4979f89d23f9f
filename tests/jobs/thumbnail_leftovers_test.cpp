// What a killed scan leaves in the thumbnail folder is cleared by the next job, and
// nothing else is: only temporaries of writers that are gone, only thumbnails listed
// by the gallery's own unfinished batch whose pictures have no row.

#include "jobs/thumbnail_leftovers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

TEST(ThumbnailTemporaries, OnlyThoseOfEndedWritersGo) {
  pixorant::testsupport::TempDir dir("thumbs");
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
      {"0123456789abcdef.jpg.tmp-" + gone + "-0", false},
      {"0123456789ABCDEF0123456789ABCDEF.jpg.tmp-" + gone + "-0", false},
      {md5 + ".png.tmp-" + gone + "-0", false},
      {"other.index.tmp-" + gone + "-0", false},
  };
  for (const Case& c : cases) std::ofstream(dir.file(c.name)) << "x";
  size_t expected = 0;
  for (const Case& c : cases) expected += c.removed;
  EXPECT_EQ(remove_stale_thumbnail_temporaries(dir.path().string()), expected);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir.file(c.name)), !c.removed) << c.name;
  ::kill(sibling, SIGKILL);
  ::waitpid(sibling, nullptr, 0);
  EXPECT_EQ(remove_stale_thumbnail_temporaries(dir.file("no such folder")), 0u);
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
  std::ofstream(list.path() + ".tmp-4242") << "[\"" << kept;
  ThumbnailBatchList next(thumbs, gallery);
  EXPECT_EQ(next.clear_leftover(*env.sql), 1u);
  EXPECT_FALSE(fs::exists(thumbnail(rolled_back)));
  for (const auto& p : {kept, elsewhere, unlisted, others}) EXPECT_TRUE(fs::exists(thumbnail(p))) << p;
  EXPECT_FALSE(fs::exists(list.path()));
  EXPECT_FALSE(fs::exists(list.path() + ".tmp-4242"));
  EXPECT_EQ(next.clear_leftover(*env.sql), 0u);

  // A batch that committed leaves no list behind.
  ASSERT_TRUE(list.begin({unlisted}));
  list.end();
  EXPECT_FALSE(fs::exists(list.path()));
  EXPECT_EQ(next.clear_leftover(*env.sql), 0u);
  EXPECT_TRUE(fs::exists(thumbnail(unlisted)));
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
