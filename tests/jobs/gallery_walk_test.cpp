/*
 * Checks how a gallery's folder tree becomes a list of pictures to read, a list of stored ones to
 * delete first, and a run of progress reports. The fixture points the process-wide thumbnail
 * folder at a temporary one; its job() builds the job's JSON and its walk() runs a new ImageScan
 * on it, with the reports landing in a MemoryProgressQueue. Stored pictures are played by creating
 * their thumbnail files and setting file times. The decision tests bypass the walk and call
 * evaluate_image_processing directly, while the tests of name endings and of leftover converter
 * files need no gallery at all.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/text_forms.h"
#include "core/thumbnail.h"
#include "imaging/image_read_context.h"
#include "jobs/folder_walk.h"
#include "jobs/image_scan.h"
#include "jobs/scan_services.h"
#include "pipeline/vector_identity.h"
#include "support/unprivileged.h"
#include "test_support.h"

using namespace pixorant;
namespace fs = std::filesystem;

namespace {

using jobs_test::touch;

// Sets access and modification time to a whole second of local time, with zero nanoseconds, so
// that comparisons with a folder time written in seconds come out exactly. With flags 0 utimensat
// follows links, so a dangling link would fail here. A failed ASSERT leaves only this helper, not
// the calling test.
void set_mtime(const fs::path& p, const std::string& local_text) {
  const auto t = parse_local_time_text(local_text);
  ASSERT_TRUE(t) << local_text;
  const timespec times[2] = {{*t, 0}, {*t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Names in the order the directory iterator gives them, which is unspecified and not sorted. Tests
// derive their expected order from it instead of assuming one, and count on the walk seeing an
// unchanged folder in the same order.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Also checks the shape of each item: a report with the label as its single field, never plain
// text. A missing label shows up as "?" in the comparison instead of throwing.
std::vector<std::string> labels(const MemoryProgressQueue& q) {
  std::vector<std::string> out;
  for (const auto& item : q.items()) {
    EXPECT_FALSE(item.is_text);
    EXPECT_EQ(item.report.size(), 1u);
    out.push_back(item.report.value("label_text", "?"));
  }
  return out;
}

class GalleryWalk : public ::testing::Test {
 protected:
  // The provider is global to the process. It captures a copy of the path, not the fixture, and
  // TearDown takes it away before thumbs_ is destroyed, so no later test is sent to a folder that
  // is gone.
  void SetUp() override {
    thumbs_ = std::make_unique<jobs_test::TempDir>("thumbs");
    const std::string folder = thumbs_->str();
    set_thumbnail_folder_provider([folder] { return folder; });
  }
  void TearDown() override { set_thumbnail_folder_provider(nullptr); }

  // A picture that the store already holds: its thumbnail exists.
  void give_thumbnail(const fs::path& picture) { touch(scan_services().get_thumbnail_path(picture.string())); }

  // Each call makes its own scan, and without a given event also its own stop event that nobody
  // sets. The queue belongs to the caller and keeps its items between calls, so a test that walks
  // twice with one queue sees both runs' reports.
  ImageList walk(const JobParam& job, MemoryProgressQueue& q, std::shared_ptr<StopEvent> stop = nullptr) {
    ImageScan scan(job, q, stop ? stop : std::make_shared<StopEvent>());
    EXPECT_TRUE(scan.valid());
    return scan.search_images_in_directory();
  }

  // A job of a gallery whose vectors the current models made, unless `extra` says otherwise.
  static JobParam job(const fs::path& folder, const char* kind, const char* extra = "{}") {
    // The order matters: `extra` is parsed first, so folder and kind override it, while the vector
    // identity is filled in only if `extra` has none. The identity comes last because
    // vector_kind_of reads the job built so far.
    JobParam j = ordered_json::parse(extra);
    j["folder"] = folder.string();
    j["scan_or_in"] = kind;
    if (!j.contains(kRecordVectorIdentity)) j[kRecordVectorIdentity] = current_vector_identity(vector_kind_of(j)).digest;
    return j;
  }

  std::unique_ptr<jobs_test::TempDir> thumbs_;
};

}  // namespace

TEST(PictureEnding, NamesAndEndings) {
  // The ending is what follows the last dot, in lower case. A dot that opens the name does not
  // start an ending, so ".jpg" has none, but in "..jpg" the second dot does, giving "jpg".
  struct Case {
    const char* name;
    const char* ending;
    bool picture;
  } cases[] = {
      {"IMG_1.JPG", "jpg", true}, {"photo.tar.gz", "gz", false}, {"photo", "", false},
      {"photo.", "", false},      {".jpg", "", false},           {"a.Png", "png", true},
      {"x.jfif", "jfif", true},   {"..jpg", "jpg", true},         {"scan.PSD", "psd", true},
      {"notes.txt", "txt", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(picture_ending(c.name), c.ending) << c.name;
    EXPECT_EQ(has_picture_ending(c.name), c.picture) << c.name;
  }
}

TEST_F(GalleryWalk, EmptyGalleryGivesNothing) {
  jobs_test::TempDir g("empty");
  MemoryProgressQueue q;
  const auto l = walk(job(g.path(), "in"), q);
  EXPECT_TRUE(l.image_paths.empty());
  EXPECT_TRUE(l.del_image.empty());
  EXPECT_EQ(l.image_count, 0);
  EXPECT_EQ(l.skip_count, 0);
  EXPECT_TRUE(q.items().empty());
}

TEST_F(GalleryWalk, ImportJobFindsPicturesAndReportsEveryEntry) {
  jobs_test::TempDir g("import");
  touch(g.path() / "a.JPG");
  touch(g.path() / "b.txt");
  touch(g.path() / "s" / "c.png");
  MemoryProgressQueue q;
  const auto l = walk(job(g.path(), "in"), q);
  // The order is fixed although the listing's is not: a folder's own pictures are taken while it
  // is listed, and its sub-folders only afterwards, so a.JPG precedes s/c.png wherever "s" was
  // listed.
  EXPECT_EQ(l.image_paths, (std::vector<std::string>{(g.path() / "a.JPG").string(), (g.path() / "s/c.png").string()}));
  EXPECT_TRUE(l.del_image.empty());
  EXPECT_EQ(l.image_count, 2);
  EXPECT_EQ(l.skip_count, 0);
  // One report per entry of the gallery folder, counting a.JPG from its own entry on.
  std::vector<std::string> expected;
  int found = 0;
  for (const auto& name : listing(g.path())) {
    if (name == "a.JPG") ++found;
    expected.push_back("已发现 " + std::to_string(found) + " 张图片");
  }
  // The fourth report comes from c.png inside "s", which is listed after the whole top folder. For
  // a top listing of b.txt, a.JPG, s the counts run 0, 1, 1, 2: files that are no pictures and
  // folders are reported too, without raising the count.
  expected.push_back("已发现 2 张图片");
  EXPECT_EQ(labels(q), expected);
}

TEST_F(GalleryWalk, DepthFirstWithTheLastListedFolderFirst) {
  jobs_test::TempDir g("order");
  touch(g.path() / "x" / "1.jpg");
  touch(g.path() / "y" / "2.jpg");
  touch(g.path() / "y" / "z" / "3.jpg");
  MemoryProgressQueue q;
  const auto l = walk(job(g.path(), "in"), q);
  const auto names = listing(g.path());
  const std::vector<std::string> x = {(g.path() / "x/1.jpg").string()};
  // Within y its own picture comes before the one in z, since z is only noted while y is being
  // listed. z still comes before x when y was taken first, because the newest noted folder is the
  // next one walked.
  const std::vector<std::string> y = {(g.path() / "y/2.jpg").string(), (g.path() / "y/z/3.jpg").string()};
  std::vector<std::string> expected;
  if (names.front() == "x") {  // listed x, y: y and all below it come first
    expected = y;
    expected.insert(expected.end(), x.begin(), x.end());
  } else {
    expected = x;
    expected.insert(expected.end(), y.begin(), y.end());
  }
  EXPECT_EQ(l.image_paths, expected);
}

TEST_F(GalleryWalk, RescanOfAnUncompletedGallerySkipsStoredPictures) {
  jobs_test::TempDir g("uncompleted");
  touch(g.path() / "stored.jpg");
  touch(g.path() / "new.jpg");
  give_thumbnail(g.path() / "stored.jpg");
  MemoryProgressQueue q;
  // stored.jpg was only just created, so it is newer than the folder time given here. It is
  // skipped all the same: until a gallery is complete the thumbnail alone decides and file times
  // are not compared. image_count includes the skipped picture, hence 2 found and 1 skipped.
  const auto l = walk(job(g.path(), "scan", R"({"image_storage_complete": 0, "old_folder_time": "2024-05-01 10:00:00"})"), q);
  EXPECT_EQ(l.image_paths, std::vector<std::string>{(g.path() / "new.jpg").string()});
  EXPECT_TRUE(l.del_image.empty());
  EXPECT_EQ(l.image_count, 2);
  EXPECT_EQ(l.skip_count, 1);
}

TEST_F(GalleryWalk, RescanOfACompletedGallery) {
  jobs_test::TempDir g("completed");
  const auto same = g.path() / "same_second.jpg";
  const auto later = g.path() / "later.jpg";
  const auto fresh = g.path() / "no_thumbnail.jpg";
  const auto broken = g.path() / "broken.jpg";  // its time cannot be read
  touch(same);
  touch(later);
  touch(fresh);
  // The link's target does not exist, so the name passes as a picture but reading its time fails.
  // It needs a thumbnail below, or it would count as a new picture and its time would not matter.
  fs::create_symlink(g.path() / "gone", broken);
  set_mtime(same, "2024-05-01 10:00:00");
  set_mtime(later, "2024-05-01 10:00:01");
  for (const auto& p : {same, later, broken}) give_thumbnail(p);
  MemoryProgressQueue q;
  const auto l = walk(job(g.path(), "scan", R"({"image_storage_complete": 1, "old_folder_time": "2024-05-01 10:00:00"})"), q);

  std::vector<std::string> read = l.image_paths;
  std::sort(read.begin(), read.end());
  // The picture without a thumbnail is read with nothing to delete, while later.jpg, one second
  // past the folder time, is in both lists because its old record must go before the new read.
  // broken.jpg is in neither list. An equal second counts as unchanged.
  EXPECT_EQ(read, (std::vector<std::string>{later.string(), fresh.string()}));
  EXPECT_EQ(l.del_image, std::vector<std::string>{later.string()});
  EXPECT_EQ(l.image_count, 4);  // the failed decision still counts as found
  EXPECT_EQ(l.skip_count, 1);

  // The text switches to the skipped form from the skipped picture's own entry on.
  const auto texts = labels(q);
  const auto names = listing(g.path());
  // The gallery has no sub-folders, so reports and listed names pair up one to one by index.
  ASSERT_EQ(texts.size(), names.size());
  bool skipped = false;
  for (size_t i = 0; i < names.size(); ++i) {
    skipped = skipped || names[i] == same.filename().string();
    EXPECT_EQ(texts[i].find("，跳过 1") != std::string::npos, skipped) << texts[i];
  }
  EXPECT_EQ(texts.back(), "已发现 4 张图片，跳过 1");
}

TEST_F(GalleryWalk, RescanWithoutAFolderTimeSkipsEveryStoredPicture) {
  jobs_test::TempDir g("notime");
  touch(g.path() / "a.jpg");
  touch(g.path() / "b.png");
  give_thumbnail(g.path() / "a.jpg");
  give_thumbnail(g.path() / "b.png");
  MemoryProgressQueue q;
  // The gallery is complete and its pictures are newly created, but with no folder time there is
  // nothing to compare them with, so the thumbnail is enough to skip them.
  const auto l = walk(job(g.path(), "scan", R"({"image_storage_complete": 1, "old_folder_time": ""})"), q);
  EXPECT_TRUE(l.image_paths.empty());
  EXPECT_EQ(l.skip_count, 2);
  EXPECT_EQ(labels(q).back(), "已发现 2 张图片，跳过 2");
}

TEST_F(GalleryWalk, OtherJobKindsReadEveryPicture) {
  jobs_test::TempDir g("kinds");
  touch(g.path() / "a.jpg");
  give_thumbnail(g.path() / "a.jpg");
  // The settings are the ones that make a "scan" job skip this picture, so what differs is the
  // kind alone: thumbnails are consulted for a rescan and not for these two.
  for (const char* kind : {"exception", "in"}) {
    MemoryProgressQueue q;
    const auto l =
        walk(job(g.path(), kind, R"({"image_storage_complete": 1, "old_folder_time": "", "exception_image_list": []})"), q);
    EXPECT_EQ(l.image_paths, std::vector<std::string>{(g.path() / "a.jpg").string()}) << kind;
    EXPECT_EQ(l.skip_count, 0) << kind;
  }
}

TEST_F(GalleryWalk, StopBeforeTheWalk) {
  jobs_test::TempDir g("stopfirst");
  touch(g.path() / "a.jpg");
  auto stop = std::make_shared<StopEvent>();
  stop->set();
  MemoryProgressQueue q;
  const auto l = walk(job(g.path(), "in"), q, stop);
  EXPECT_TRUE(l.image_paths.empty());
  EXPECT_EQ(l.image_count, 0);
  EXPECT_TRUE(q.items().empty());
}

TEST_F(GalleryWalk, StopDuringTheWalkEndsBeforeTheNextFolder) {
  jobs_test::TempDir g("stopmid");
  touch(g.path() / "a.jpg");
  touch(g.path() / "s" / "b.jpg");
  auto stop = std::make_shared<StopEvent>();
  MemoryProgressQueue q;
  // The stop is set from inside the first report, while the top folder is still being listed. The
  // second report, for the other entry, still comes, which shows that the stop is looked at
  // between folders and not between entries.
  q.on_put = [&](const ProgressItem&) { stop->set(); };
  const auto l = walk(job(g.path(), "in"), q, stop);
  // The folder in hand is finished; the sub-folder is never taken.
  EXPECT_EQ(l.image_paths, std::vector<std::string>{(g.path() / "a.jpg").string()});
  EXPECT_EQ(q.items().size(), 2u);
}

TEST_F(GalleryWalk, LinksBackUpTheTreeAreNotFollowed) {
  jobs_test::TempDir g("loop");
  const auto root = g.path();
  touch(root / "a" / "1.jpg");
  touch(root / "b" / "2.jpg");
  fs::create_directory_symlink(root, root / "a" / "up");         // to an ancestor
  fs::create_directory_symlink(root / "a", root / "a" / "self");  // to its own folder
  // A link is refused when its target is a folder on the way down to it, not because the target
  // was seen elsewhere. Below b/side the links "up" and "self" are met again and refused again, as
  // they lead to the gallery root and to the folder in hand. So a/1.jpg is found twice under two
  // paths, making 3 pictures in all.
  fs::create_directory_symlink(root / "a", root / "b" / "side");  // to a sibling: followed
  MemoryProgressQueue q;
  const auto l = walk(job(root, "in"), q);
  std::vector<std::string> found = l.image_paths;
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{(root / "a/1.jpg").string(), (root / "b/2.jpg").string(),
                                             (root / "b/side/1.jpg").string()}));
  EXPECT_EQ(l.image_count, 3);
}

TEST_F(GalleryWalk, ACycleThroughTwoLinksEnds) {
  jobs_test::TempDir g("cycle");
  const auto root = g.path();
  touch(root / "p" / "1.jpg");
  touch(root / "r" / "2.jpg");
  fs::create_directory_symlink(root / "r", root / "p" / "q");
  fs::create_directory_symlink(root / "p", root / "r" / "s");
  MemoryProgressQueue q;
  const auto l = walk(job(root, "in"), q);
  std::vector<std::string> found = l.image_paths;
  std::sort(found.begin(), found.end());
  // From p the link q leads into r, where s points back at p, already on the way down, and is
  // refused; the walk from r mirrors this. Two pictures reached by two ways each give four paths,
  // after which the walk ends.
  EXPECT_EQ(found, (std::vector<std::string>{(root / "p/1.jpg").string(), (root / "p/q/2.jpg").string(),
                                             (root / "r/2.jpg").string(), (root / "r/s/1.jpg").string()}));
}

TEST_F(GalleryWalk, TheDataRootIsLeftOutWhereverItLies) {
  jobs_test::TempDir g("home");
  const auto root = g.path();
  touch(root / "a.jpg");
  touch(root / "data" / "thumbnail_folder" / "t.jpg");
  fs::create_directory_symlink(root / "data", root / "via_link");  // the same folder by another way
  // The provider is global to the process like the thumbnail one, so it has to be cleared again
  // after the two walks, both for the last check here and for the tests that follow.
  set_walk_data_root_provider([root] { return (root / "data").string(); });
  MemoryProgressQueue q;
  const auto l = walk(job(root, "in"), q);
  // The data folder itself as the gallery gives nothing either: the root of a walk is tested just
  // like the folders below it.
  const auto gallery_is_root = walk(job(root / "data", "in"), q);
  set_walk_data_root_provider(nullptr);
  EXPECT_EQ(l.image_paths, std::vector<std::string>{(root / "a.jpg").string()});
  EXPECT_TRUE(gallery_is_root.image_paths.empty());
  // Without a data root of the process, nothing is left out.
  EXPECT_EQ(walk(job(root, "in"), q).image_count, 3);
}

TEST_F(GalleryWalk, AGalleryFolderThatIsGone) {
  jobs_test::TempDir g("gone");
  MemoryProgressQueue q;
  const auto l = walk(job(g.path() / "missing", "in"), q);
  EXPECT_TRUE(l.image_paths.empty());
  EXPECT_EQ(l.image_count, 0);
  EXPECT_TRUE(q.items().empty());
}

TEST_F(GalleryWalk, AFolderThatCannotBeListedEndsTheWalkWithWhatWasFound) {
  jobs_test::TempDir g("locked");
  touch(g.path() / "a.jpg");
  touch(g.path() / "locked" / "b.jpg");
  // The walk below runs as another user, who needs access to the gallery and a.jpg, so that
  // "locked" is the one thing refused.
  for (const fs::path& p : {g.path(), g.path() / "a.jpg"}) pixorant::testsupport::let_others_read(p);
  fs::permissions(g.path() / "locked", fs::perms::none);
  MemoryProgressQueue q;
  ImageList l;
  {
    // The superuser lists every folder.
    pixorant::testsupport::AsUnprivilegedUser user;
    if (!user.ok()) GTEST_SKIP() << user.why_not();
    l = walk(job(g.path(), "in"), q);
  }
  // Done after the block, once the other user's part is over, since only a folder's owner or the
  // superuser may change its permissions. Without it the temporary folder could not be emptied by
  // an ordinary user.
  fs::permissions(g.path() / "locked", fs::perms::owner_all);
  EXPECT_EQ(l.image_paths, std::vector<std::string>{(g.path() / "a.jpg").string()});
}

TEST_F(GalleryWalk, DecisionTable) {
  jobs_test::TempDir g("decide");
  const auto pic = g.path() / "p.jpg";
  touch(pic);
  set_mtime(pic, "2024-05-01 10:00:00");
  const std::string p = pic.string();
  const auto j = [](const char* t) { return ordered_json::parse(t); };

  // The picture is an hour newer than the folder time, yet del_sql stays false: without a
  // thumbnail it counts as new, and the times are not weighed.
  auto d = evaluate_image_processing(p, j("1"), j(R"("2024-05-01 09:00:00")"));
  EXPECT_EQ(json_dumps(d.to_json()), R"({"status_code": 0, "skip": false, "del_sql": false})");  // no thumbnail

  give_thumbnail(pic);
  // The picture's time is 10:00:00. A gallery that is not complete, or has an empty folder time,
  // skips it outright. Otherwise a folder time of 10:00:00 or 10:00:01 skips it, and 09:59:59
  // makes it read again after a delete. Month, day and hour may lack their leading zero. A null,
  // free text or a day that does not exist, such as 30 February, is an error and not a skip.
  struct Case {
    const char* complete;
    const char* old_time;
    int status;
    bool skip, del;
  } cases[] = {
      {"0", R"("2024-05-01 09:00:00")", 0, true, false},
      {"null", R"("2024-05-01 09:00:00")", 0, true, false},
      {"true", R"("")", 0, true, false},
      {"1", R"("2024-05-01 10:00:00")", 0, true, false},
      {"1", R"("2024-05-01 10:00:01")", 0, true, false},
      {"1", R"("2024-05-01 09:59:59")", 0, false, true},
      {"1", R"("2024-5-1 9:59:59")", 0, false, true},
      {"1", "null", 1, false, false},
      {"1", R"("yesterday")", 1, false, false},
      {"1", R"("2024-02-30 10:00:00")", 1, false, false},
  };
  for (const auto& c : cases) {
    d = evaluate_image_processing(p, j(c.complete), j(c.old_time));
    EXPECT_EQ(d.status_code, c.status) << c.complete << " " << c.old_time;
    EXPECT_EQ(d.skip, c.skip) << c.complete << " " << c.old_time;
    EXPECT_EQ(d.del_sql, c.del) << c.complete << " " << c.old_time;
    if (c.status == 1) {
      EXPECT_FALSE(d.msg.empty());
      // A failed decision is written with its message in place of skip and del_sql, so a reader of
      // the JSON must look at status_code first.
      EXPECT_EQ(json_dumps(d.to_json()), R"({"status_code": 1, "msg": )" + json_dumps(ordered_json(d.msg)) + "}");
    }
  }

  // A picture whose time cannot be read, once the gallery is complete.
  const auto gone = g.path() / "gone.jpg";
  // The thumbnail takes the decision past the "new picture" answer to the comparison of times,
  // where the missing file makes it fail.
  give_thumbnail(gone);
  d = evaluate_image_processing(gone.string(), j("1"), j(R"("2024-05-01 10:00:00")"));
  EXPECT_EQ(d.status_code, 1);
  EXPECT_NE(d.msg.find("does not match format"), std::string::npos) << d.msg;
}

TEST_F(GalleryWalk, AFolderThatVanishesBeforeItIsListedEndsTheWholeWalk) {
  jobs_test::TempDir g("vanish");
  touch(g.path() / "a.jpg");
  touch(g.path() / "x" / "1.jpg");
  touch(g.path() / "y" / "2.jpg");
  const auto names = listing(g.path());
  // The folder listed last is walked first; it goes away before it is listed.
  std::string first, second;
  // The loop leaves the folder listed earlier in `first` and the one listed later in `second`. The
  // swap then puts the later one, which the walk takes next, into `first`.
  for (const auto& n : names)
    if (n != "a.jpg") (first.empty() ? first : second) = n;
  std::swap(first, second);
  MemoryProgressQueue q;
  q.on_put = [&](const ProgressItem&) {
    // The last entry of the top folder has just been reported, so both sub-folders are already
    // noted but neither has been listed. Removing one any earlier could hide it from the listing
    // itself.
    if (q.items().size() == names.size()) fs::remove_all(g.path() / first);
  };
  const auto l = walk(job(g.path(), "in"), q);
  // The other sub-folder still exists with a picture in it, yet it is not visited: a listing that
  // fails ends the whole walk and keeps what was found before.
  EXPECT_EQ(l.image_paths, std::vector<std::string>{(g.path() / "a.jpg").string()}) << "walked on after the failure";
  EXPECT_EQ(l.image_count, 1);
  EXPECT_EQ(q.items().size(), names.size());
}

TEST_F(GalleryWalk, StoredMeansARowAndAThumbnail) {
  jobs_test::TempDir g("stored");
  const auto pic = g.path() / "p.jpg";
  touch(pic);
  set_mtime(pic, "2024-05-01 10:00:00");
  const std::string p = pic.string();
  const auto j = [](const char* t) { return ordered_json::parse(t); };
  const auto complete = j("1");
  // One hour after the picture's time, so the times alone would always say "skip". Whatever
  // differs between the cases comes from the thumbnail and the row.
  const auto later = j(R"("2024-05-01 11:00:00")");
  // The three flags of StoredPicture stand, in order, for a row that exists, a read that failed
  // and vectors missing from the index files, as the texts of the cases show. With nullopt nothing
  // is known about the row and the thumbnail decides alone, whereas an empty StoredPicture says
  // that there is no row.
  struct Case {
    bool thumbnail;
    std::optional<StoredPicture> stored;
    bool skip, del;
    const char* what;
  } cases[] = {
      {false, std::nullopt, false, false, "nothing known: read"},
      {false, StoredPicture{}, false, false, "new picture"},
      {false, StoredPicture{true, false, false}, false, true, "a row without its thumbnail goes first"},
      {true, StoredPicture{}, false, false, "a thumbnail without a row is not stored"},
      {true, StoredPicture{true, false, false}, true, false, "stored whole"},
      {true, StoredPicture{true, true, false}, false, true, "a failed read is tried again"},
      {true, StoredPicture{true, false, true}, false, true, "vectors in no index file"},
      {true, std::nullopt, true, false, "the thumbnail alone tells"},
  };
  for (const auto& c : cases) {
    // The cases share one thumbnail path, so each must create or remove the file itself and not
    // rely on the case before it. Removing a file that is not there is no error.
    const std::string thumb = scan_services().get_thumbnail_path(p);
    if (c.thumbnail) give_thumbnail(pic);
    else fs::remove(thumb);
    const auto d = evaluate_image_processing(p, complete, later, c.stored);
    EXPECT_EQ(d.status_code, 0) << c.what;
    EXPECT_EQ(d.skip, c.skip) << c.what;
    EXPECT_EQ(d.del_sql, c.del) << c.what;
  }
}

TEST_F(GalleryWalk, VectorsOfOtherModelsAreReadAgainWhateverTheFileTimes) {
  jobs_test::TempDir g("stale");
  const auto pic = g.path() / "p.jpg";
  touch(pic);
  set_mtime(pic, "2024-05-01 10:00:00");
  const std::string p = pic.string();
  const auto j = [](const char* t) { return ordered_json::parse(t); };
  // No case may skip, so only del varies: it is true when something stored has to go first. That
  // is a known row, with or without a thumbnail, or a thumbnail when the row is unknown. A
  // thumbnail whose row is known to be missing leaves nothing to delete.
  struct Case {
    bool thumbnail;
    std::optional<StoredPicture> stored;
    const char* complete;
    const char* old_time;
    bool del;
    const char* what;
  } cases[] = {
      {true, StoredPicture{true, false, false}, "1", R"("2024-05-01 11:00:00")", true, "unchanged since the scan"},
      {true, StoredPicture{true, false, false}, "0", R"("2024-05-01 11:00:00")", true, "an uncompleted gallery"},
      {true, StoredPicture{true, false, false}, "1", R"("")", true, "no gallery time"},
      {true, std::nullopt, "1", R"("2024-05-01 11:00:00")", true, "the thumbnail alone tells"},
      {true, StoredPicture{}, "1", R"("2024-05-01 11:00:00")", false, "a thumbnail without a row"},
      {false, StoredPicture{true, false, false}, "1", R"("2024-05-01 11:00:00")", true, "a row without thumbnail"},
      {false, StoredPicture{}, "1", R"("2024-05-01 11:00:00")", false, "new picture"},
  };
  for (const auto& c : cases) {
    const std::string thumb = scan_services().get_thumbnail_path(p);
    if (c.thumbnail) give_thumbnail(pic);
    else fs::remove(thumb);
    // The final false says that the stored vectors are not from the current models. It outranks
    // both the completeness flag and the folder time, including the empty one that otherwise means
    // "skip".
    const auto d = evaluate_image_processing(p, j(c.complete), j(c.old_time), c.stored, false);
    EXPECT_EQ(d.status_code, 0) << c.what;
    EXPECT_FALSE(d.skip) << c.what;
    EXPECT_EQ(d.del_sql, c.del) << c.what;
  }
}

TEST_F(GalleryWalk, ARescanReadsEveryStoredPictureOfAGalleryOfOtherVectors) {
  jobs_test::TempDir g("other_models");
  touch(g.path() / "a.jpg");
  touch(g.path() / "b.png");
  for (const char* name : {"a.jpg", "b.png"}) {
    // An hour before the folder time used below, so both pictures are unchanged and any new read
    // is due to the vector identity alone.
    set_mtime(g.path() / name, "2024-05-01 09:00:00");
    give_thumbnail(g.path() / name);
  }
  const std::string extra = R"({"image_storage_complete": 1, "old_folder_time": "2024-05-01 10:00:00"})";
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> both{(g.path() / "a.jpg").string(), (g.path() / "b.png").string()};
  {
    MemoryProgressQueue q;
    // job() fills in the current identity because `extra` has none, which makes this the control
    // run for the loop that follows.
    const auto l = walk(job(g.path(), "scan", extra.c_str()), q);
    EXPECT_TRUE(l.image_paths.empty()) << "the current models' vectors stay";
    EXPECT_EQ(l.skip_count, 2);
    EXPECT_TRUE(l.vectors_current);
  }
  // Another identity, and a record from before identities were kept.
  for (const char* stored : {R"("0123")", R"("")"}) {
    JobParam j = job(g.path(), "scan", extra.c_str());
    j[kRecordVectorIdentity] = ordered_json::parse(stored);
    MemoryProgressQueue q;
    const auto l = walk(j, q);
    EXPECT_EQ(sorted(l.image_paths), both) << stored;
    EXPECT_EQ(sorted(l.del_image), both) << stored << ": their old rows go first";
    EXPECT_EQ(l.skip_count, 0) << stored;
    EXPECT_FALSE(l.vectors_current) << stored;
    EXPECT_TRUE(l.whole) << stored;
  }
}

TEST_F(GalleryWalk, OnlyRegularFilesArePictures) {
  jobs_test::TempDir g("odd");
  const fs::path root = g.path();
  touch(root / "plain.jpg");
  touch(root / "target.bin");
  // Linux names are bytes: one that is no UTF-8 is a picture like any other.
  const std::string latin1 = std::string("caf") + char(0xe9) + ".jpg";
  touch(root / latin1);
  // The odd entries all bear picture endings, so their names cannot rule them out and the file
  // type has to. target.bin is the reverse: a regular file that is reached as a picture only
  // through the name of link.jpg.
  ASSERT_EQ(::mkfifo((root / "fifo.jpg").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (root / "socket.png").string();
  // Strictly less, to leave room for the terminating zero that the zeroed address already holds.
  // Binding is what creates the socket's entry in the folder; no connection is needed.
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  fs::create_directories(root / "folder.jpg");
  touch(root / "folder.jpg" / "inner.png");
  fs::create_symlink("/dev/null", root / "device.jpg");
  fs::create_symlink(root / "target.bin", root / "link.jpg");
  fs::create_symlink(root / "missing.bin", root / "dangling.jpg");

  MemoryProgressQueue q;
  auto l = walk(job(root, "in"), q);
  ::close(sock);
  std::sort(l.image_paths.begin(), l.image_paths.end());
  // A link whose target is gone stays a picture whose read fails (and is recorded).
  std::vector<std::string> expected{(root / latin1).string(), (root / "folder.jpg/inner.png").string(),
                                    (root / "link.jpg").string(), (root / "plain.jpg").string(),
                                    (root / "dangling.jpg").string()};
  std::sort(expected.begin(), expected.end());
  // folder.jpg is missing as a picture but was walked as a folder, which is where inner.png comes
  // from. The fifo, the socket and the link to a device are neither listed nor counted.
  EXPECT_EQ(l.image_paths, expected);
  EXPECT_EQ(l.image_count, 5);

  // Named in a list of pictures to read again, the odd entries fail at once, never block.
  for (const char* name : {"fifo.jpg", "socket.png", "device.jpg", "folder.jpg"}) {
    // A plain open of a fifo for reading would wait for a writer that never comes, so the type
    // must be settled before the reader could hang.
    ImageReadContext reader((root / name).string());
    EXPECT_FALSE(reader.enter()) << name;
    EXPECT_EQ(reader.status().failure, ImageReadFailure::UnidentifiedFormat) << name;
  }
}

TEST(ConverterOutputs, ThoseOfEndedProcessesAreRemoved) {
  jobs_test::TempDir dir("converter-outputs");
  // A process that has ended.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  int status = 0;
  // Waiting for the child also clears its process entry. Until then an ended child remains as a
  // zombie whose number still counts as in use.
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  const auto name = [](long pid, const char* rest) {
    return std::string(kConverterOutputPrefix) + std::to_string(pid) + "-" + rest;
  };
  // Four reasons to keep a file: this process and its parent are running, the third name has no
  // process number, and the last carries the ended process's number behind a different prefix.
  const std::vector<std::string> kept{name(::getpid(), "mine.jpg"), name(::getppid(), "parent.jpg"),
                                      "pixorant-abcdef.jpg", "other-" + std::to_string(gone) + "-x.jpg"};
  // One ended process may leave several files, and each must go. The returned count covers just
  // these two.
  const std::vector<std::string> removed{name(gone, "k3Xa9.jpg"), name(gone, "k3Xa9-1.jpg")};
  for (const auto& n : kept) touch(dir.path() / n);
  for (const auto& n : removed) touch(dir.path() / n);
  EXPECT_EQ(remove_stale_converter_outputs(dir.str()), removed.size());
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir.path() / n)) << n;
  for (const auto& n : removed) EXPECT_FALSE(fs::exists(dir.path() / n)) << n;
}
