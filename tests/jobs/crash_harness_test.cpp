// A user's library comes out of any crash or damage whole, or says what is wrong.
// Real scan jobs run through the job queue in processes of their own (the program's
// roles on the installation's models); a crash switch kills the scan process at one
// stage boundary, or a data file is damaged; then the gallery is rescanned. Whole
// means: one row and one thumbnail per picture, one entry in each index file per
// readable picture, a search that finds a changed copy, no temporary file left.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <QString>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include "core/thumbnail.h"
#include "db/conn_pool.h"
#include "engine_scan_support.h"
#include "engine_support.h"
#include "imaging/image_read_context.h"
#include "jobs/child_roles.h"
#include "jobs/folder_scanner.h"
#include "jobs/image_scan.h"
#include "jobs/index_process.h"
#include "jobs/job_process_setup.h"
#include "jobs/progress_queue.h"
#include "jobs/save_stage.h"
#include "search/detector_query_features.h"
#include "search/index_files.h"
#include "search/search.h"
#include "settings/setting_manager.h"
#include "synthetic_pictures.h"
#include "test_support.h"

using namespace pixorant;
namespace fs = std::filesystem;

namespace {

using jobs_test::install_dir;
using jobs_test::set_mtime;

void flip_byte(const fs::path& p, std::uintmax_t offset) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f) << p;
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(c ^ 0x5a);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(&c, 1);
}


// How one job ended.
struct JobEnd {
  std::vector<ordered_json> finished;
  std::vector<std::string> errors;
  bool ok() const { return errors.empty() && finished.size() == 1; }
};

class CrashHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(install_dir().empty());
    jobs_test::app();
    set_child_program(JOBS_CRASH_HOST);
    set_job_process_arguments_provider(nullptr);
    reset_scan_services();
    // A key file of this test's own, with the installation's keys (the generated
    // models are encrypted with them), so that a test may lose it.
    fs::copy_file(install_dir() / "keys.ini", env.root / "keys.ini");
    env.use_own_keys();
    env.make_store();
    install_settings_thumbnail_folder();
    env.open_table();
    gallery = env.gallery("gallery");
    make_gallery();
    scanner = std::make_unique<FolderScanner>(env.ini());
    QObject::connect(scanner.get(), &FolderScanner::add_folder_finish,
                     [this](const ordered_json& r) { end.finished.push_back(r); });
    QObject::connect(scanner.get(), &FolderScanner::folder_scan_error_msg,
                     [this](const QString& m) { end.errors.push_back(m.toStdString()); });
  }
  void TearDown() override {
    ::unsetenv("PIXORANT_CRASH_AT");
    scanner.reset();
    set_thumbnail_folder_provider({});
    set_job_process_arguments_provider([] { return std::vector<std::string>{}; });
    env.sql.reset();
    env.pool.reset();
  }

  // Pictures in several formats and one that cannot be read, dated an hour back.
  void make_gallery() {
    static const char* kEndings[] = {".jpg", ".png", ".bmp", ".webp", ".tif", ".jpeg"};
    const fs::path root(gallery);
    fs::create_directories(root / "sub");
    for (int i = 0; i < 9; ++i) {
      const fs::path p = (i < 6 ? root : root / "sub") / ("pic" + std::to_string(i) + kEndings[i % 6]);
      ASSERT_TRUE(synthetic::write(p, synthetic::picture(static_cast<unsigned>(i + 40), 220 + 20 * (i % 3), 180)));
      pictures.push_back(p.string());
    }
    std::ofstream(root / "broken.jpg") << "this is no picture";
    pictures.push_back((root / "broken.jpg").string());
    const std::time_t past = std::time(nullptr) - 3600;
    for (const auto& p : pictures) set_mtime(p, past);
  }


  // Runs one job to its end, the scan process killed at `crash` ("<point>[:<n>]") when given.
  JobEnd run(bool import, const char* crash = nullptr) { return run_on(gallery, import, crash); }
  JobEnd run_on(const std::string& folder, bool import, const char* crash = nullptr) {
    end = {};
    if (crash) ::setenv("PIXORANT_CRASH_AT", crash, 1);
    if (import) scanner->add_folder_to_library(by_subject ? subject_job(folder) : jobs_test::import_job(folder));
    else scanner->scan_one_folder(folder);
    EXPECT_TRUE(jobs_test::wait_until([&] { return !end.finished.empty() || !end.errors.empty(); }, 240000));
    ::unsetenv("PIXORANT_CRASH_AT");
    // The job's processes have ended before the next job starts.
    EXPECT_TRUE(jobs_test::wait_until([&] { return !scanner->currently_scanning(); }, 30000));
    jobs_test::settle(100);
    return end;
  }

  // The window's job that reads these failed pictures of the gallery again.
  JobEnd run_exception(const std::vector<std::string>& failed) {
    end = {};
    scanner->scan_exception_images_in_library(gallery, failed);
    EXPECT_TRUE(jobs_test::wait_until([&] { return !end.finished.empty() || !end.errors.empty(); }, 240000));
    EXPECT_TRUE(jobs_test::wait_until([&] { return !scanner->currently_scanning(); }, 30000));
    jobs_test::settle(100);
    return end;
  }

  // The window's import job of `folder` with subject recognition.
  static JobParam subject_job(const std::string& folder) {
    JobParam j = ordered_json::parse(R"js({"cid": "0", "main_body_name": "上衣", "sub_class": true,
                                          "main_body": true, "color": false, "scan_or_in": "in"})js");
    j["folder"] = folder;
    return j;
  }

  // The row id of each readable picture, by path.
  std::map<std::string, int64_t> readable_rows() {
    std::map<std::string, int64_t> out;
    for (const auto& r : env.rows(gallery))
      if (r.image_info.empty()) out[r.path] = r.id;
    return out;
  }

  std::string index_path() { return SettingsManager::instance().get_category_index_path(gallery); }
  std::string all_index_path() { return SettingsManager::instance().get_category_index_path(std::nullopt); }

  // The ids of an index file's entries, sorted; each once in a subject gallery, whose
  // pictures may hold several entries.
  std::vector<int64_t> sorted_ids(const std::string& path) {
    auto read = read_index_file(path, 512);
    EXPECT_TRUE(read.ok()) << path << ": " << read.message << " " << read.detail;
    if (!read.ok()) return {};
    std::vector<int64_t> ids(read.index->id_map.begin(), read.index->id_map.end());
    std::sort(ids.begin(), ids.end());
    if (by_subject) ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  }

  // The library holds every picture once, searchable, with nothing left over.
  void expect_whole(const std::string& searched) {
    SCOPED_TRACE("whole library");
    const auto rows = env.rows(gallery);
    std::map<std::string, int> per_path;
    std::vector<int64_t> readable;
    for (const auto& r : rows) {
      ++per_path[r.path];
      EXPECT_TRUE(fs::exists(get_thumbnail_path(r.path))) << "no thumbnail: " << r.path;
      if (r.image_info.empty()) readable.push_back(r.id);
    }
    EXPECT_EQ(rows.size(), pictures.size());
    for (const auto& p : pictures) EXPECT_EQ(per_path[p], 1) << p;
    std::sort(readable.begin(), readable.end());
    EXPECT_EQ(readable.size(), pictures.size() - 1);
    EXPECT_EQ(sorted_ids(index_path()), readable);
    std::vector<int64_t> all_readable = readable;
    all_readable.insert(all_readable.end(), indexed_elsewhere.begin(), indexed_elsewhere.end());
    std::sort(all_readable.begin(), all_readable.end());
    EXPECT_EQ(sorted_ids(all_index_path()), all_readable);
    for (const auto& e : fs::directory_iterator(env.data_index_folder()))
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

    // A shrunk, recompressed copy finds its picture first.
    std::string error;
    ImageFeatureDetector::Options models;
    models.model_dir = install_dir();
    auto search = make_search(*env.sql, &error, models);
    ASSERT_TRUE(search) << error;
    const SearchResult r = jobs_test::search_shrunk_copy(*search, searched, env.root, index_path());
    ASSERT_TRUE(r.ok) << r.message;
    ASSERT_FALSE(r.hits.empty());
    EXPECT_EQ(r.hits.front().path, searched);
  }

  // Runs a rebuild of the gallery in its own process to its end: its error text, or
  // "" when it finished.
  std::string rebuild_gallery() {
    IndexProcess rebuild([](const ordered_json&) {});
    bool done = false;
    std::string failure;
    QObject::connect(&rebuild, &IndexProcess::finished, [&](const ordered_json& r) {
      done = true;
      rebuild_report = r;
    });
    QObject::connect(&rebuild, &IndexProcess::error_msg, [&](const QString& m) { failure = m.toStdString(); });
    rebuild.start_or_queue_folder(gallery);
    EXPECT_TRUE(jobs_test::wait_until([&] { return done || !failure.empty(); }, 120000));
    return failure;
  }

  // A rebuild and a search of the gallery whose record cannot be read fail, saying
  // so, in this process too (its store opened afresh on the damaged file).
  void expect_rebuild_and_search_say(const char* text) {
    SCOPED_TRACE("rebuild and search");
    env.make_store();
    MemoryProgressQueue queue;
    ordered_json info = {{"sqlite", false}, {"folder", gallery}};
    EXPECT_FALSE(index_build(gallery, queue, info)) << "a rebuild on an unreadable record succeeded";
    const auto items = queue.items();
    ASSERT_FALSE(items.empty());
    EXPECT_TRUE(items.back().is_text);
    EXPECT_EQ(items.back().text.rfind(kIndexFailedPrefix, 0), 0u) << items.back().text;
    EXPECT_NE(items.back().text.find(text), std::string::npos) << items.back().text;

    env.open_table();
    std::string error;
    ImageFeatureDetector::Options models;
    models.model_dir = install_dir();
    auto search = make_search(*env.sql, &error, models);
    ASSERT_TRUE(search) << error;
    ImageReadContext reader(pictures[1]);
    ASSERT_TRUE(reader.enter()) << reader.error();
    const SearchResult r = search->gallery_search_pic(gallery, reader.image(), false, false, "100");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind("查询失败: ", 0), 0u) << r.message;
    EXPECT_NE(r.message.find(text), std::string::npos) << r.message;
  }

  jobs_test::EngineRoot env{"crash"};
  std::vector<int64_t> indexed_elsewhere;  // the entries of other galleries in the all-galleries file
  bool by_subject = false;                  // the gallery is scanned with subject recognition
  ordered_json rebuild_report;              // the last rebuild's final report
  std::string gallery;
  std::vector<std::string> pictures;
  std::unique_ptr<FolderScanner> scanner;
  JobEnd end;
};

TEST_F(CrashHarness, ImportingARegisteredGalleryAgainKeepsOneOfEverything) {
  ASSERT_TRUE(run(true).ok());
  const std::string first_index = index_path();
  const JobEnd again = run(true);
  ASSERT_TRUE(again.ok()) << (again.errors.empty() ? "no finish" : again.errors.front());
  EXPECT_EQ(index_path(), first_index) << "the gallery keeps its index file";
  expect_whole(pictures[6]);
}

TEST_F(CrashHarness, NamesThatAreNoUtf8AreStoredSearchedAndRescanned) {
  // Linux names are bytes: the gallery folder and one picture are named in Latin-1.
  const std::string odd = (env.root / (std::string("gal") + char(0xe9) + "rie")).string();
  fs::rename(gallery, odd);
  for (auto& p : pictures) p.replace(0, gallery.size(), odd);
  gallery = gallery_key(odd);
  const std::string pic = gallery + "/caf" + char(0xe9) + ".png";
  ASSERT_TRUE(synthetic::write(pic, synthetic::picture(77, 240, 200)));
  set_mtime(pic, std::time(nullptr) - 3600);
  pictures.push_back(pic);

  const JobEnd imported = run(true);
  ASSERT_TRUE(imported.ok()) << (imported.errors.empty() ? "no finish" : imported.errors.front());
  EXPECT_EQ(imported.finished[0]["image_total"], static_cast<int64_t>(pictures.size()));
  expect_whole(pic);
  const JobEnd again = run(false);
  ASSERT_TRUE(again.ok()) << (again.errors.empty() ? "no finish" : again.errors.front());
  expect_whole(pic);
}

TEST_F(CrashHarness, AReadThatFailedIsTriedAgainByTheNextRescan) {
  // One picture cannot be read at the import (it was still being copied), and is
  // whole by the rescan, with the time it had.
  const std::string flaky = pictures[3];
  const fs::path whole = env.root / "whole-copy";
  fs::copy_file(flaky, whole);
  std::ofstream(flaky, std::ios::trunc) << "half a picture";
  const std::time_t past = std::time(nullptr) - 3600;
  set_mtime(flaky, past);
  ASSERT_TRUE(run(true).ok());
  bool failed = false;
  for (const auto& r : env.rows(gallery)) failed |= r.path == flaky && !r.image_info.empty();
  ASSERT_TRUE(failed) << "the import recorded the failed read";

  fs::rename(whole, flaky);
  set_mtime(flaky, past);
  ASSERT_TRUE(run(false).ok());
  expect_whole(flaky);
}

// ---- a scan process killed at a stage boundary ----

struct CrashCase {
  const char* name;
  const char* point;  // "<crash point>[:<n-th pass>]"
  bool in_rescan;     // killed in a rescan after a picture changed, not in the import
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class KilledScan : public CrashHarness, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(KilledScan, TheNextRescanLeavesTheLibraryWhole) {
  const CrashCase& c = GetParam();
  std::string searched = pictures[2];
  if (c.in_rescan) {
    ASSERT_TRUE(run(true).ok());
    // One picture changes after the import.
    searched = pictures[4];
    ASSERT_TRUE(synthetic::write(searched, synthetic::picture(9999, 260, 200)));
    set_mtime(searched, std::time(nullptr) + 5);
  }
  const JobEnd killed = run(!c.in_rescan, c.point);
  EXPECT_TRUE(killed.finished.empty()) << "a killed job is never finished";
  ASSERT_FALSE(killed.errors.empty());

  const JobEnd again = run(false);
  ASSERT_TRUE(again.ok()) << (again.errors.empty() ? "no finish" : again.errors.front());
  EXPECT_EQ(again.finished[0]["image_total"], static_cast<int64_t>(pictures.size()));
  // Searchable: every picture but the one that cannot be read.
  EXPECT_EQ(again.finished[0]["indexed_image"], static_cast<int64_t>(pictures.size() - 1));
  expect_whole(searched);
  // And the rescan after that reads nothing that was stored whole (a changed picture
  // stays newer than the gallery's time, and is read at every rescan).
  if (c.in_rescan) return;
  std::set<int64_t> readable_before;
  for (const auto& r : env.rows(gallery))
    if (r.image_info.empty()) readable_before.insert(r.id);
  const auto indexed_before = sorted_ids(all_index_path());
  ASSERT_TRUE(run(false).ok());
  std::set<int64_t> readable_after;
  for (const auto& r : env.rows(gallery))
    if (r.image_info.empty()) readable_after.insert(r.id);
  EXPECT_EQ(readable_after, readable_before);
  EXPECT_EQ(sorted_ids(all_index_path()), indexed_before);
}

const CrashCase kCrashCases[] = {
    {"WhileReading", "scan.batch_handed_over:1", false},
    {"BetweenARowAndItsThumbnail", "save.row_stored:4", false},
    {"BeforeTheIndexBuild", "save.before_build:1", false},
    {"AfterTheGalleryIndexFile", "index.gallery_file_written:1", false},
    {"BeforeTheVectorsAreCleared", "index.both_files_written:1", false},
    // The texts cleared, their pages not yet given back.
    {"AfterAGroupOfTextsIsCleared", "index.texts_cleared:1", false},
    {"RescanBetweenARowAndItsThumbnail", "save.row_stored:1", true},
    {"RescanAfterTheGalleryIndexFile", "index.gallery_file_written:1", true},
    // The index over all galleries keeps a rescan's few changes beside it: killed once
    // the replaced entries' changes are kept, and while the build folds them into the
    // whole file (its own changes kept, the whole file not yet in place).
    {"RescanAfterTheReplacedEntriesAreKept", "index.changes_kept:1", true},
    {"RescanWhileFoldingTheChanges", "index.changes_kept:2", true},
    // Folded: the whole file in place, the changes beside the old one not yet replaced.
    {"RescanBetweenTheWholeFileAndItsChanges", "index.whole_file_in_place:1", true},
    {"RescanBeforeTheVectorsAreCleared", "index.both_files_written:1", true},
    {"RescanAfterAGroupOfTextsIsCleared", "index.texts_cleared:1", true},
};

INSTANTIATE_TEST_SUITE_P(StageBoundaries, KilledScan, ::testing::ValuesIn(kCrashCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- damaged and lost data files ----

// CopiesBeside*: no damage, a gallery that holds a picture beside its copy with a
// grey box in one corner and an exact duplicate of its file (scanned whole or with
// subject recognition), and one picture whose read failed at the import, readable now.
enum class Damage { GalleryIndexHeader, AllIndexHeader, GalleryIndexDeleted, BothIndexesDeleted, GalleryIndexIds,
                    AllIndexIds, GalleryIndexIdTwice, DatabasePage, SettingsPage, FirstPage, DatabaseDeleted,
                    KeyFileDeleted, BothKeysDeleted, CopiesBeside, CopiesBesideBySubject };

bool copies(Damage d) { return d == Damage::CopiesBeside || d == Damage::CopiesBesideBySubject; }

// What a rebuild ("更新可搜索图片") run on the damage instead of the rescan does.
enum class Rebuild { NotTried, Mends, SaysDamaged, AsksForARescan };

struct DamageCase {
  const char* name;
  Damage damage;
  // The first rescan's error starts with this (nullptr: the rescan mends it).
  const char* error_start;
  bool mended_by_next_rescan;  // after that error
  const char* error_holds = nullptr;  // and holds this
  Rebuild rebuild = Rebuild::NotTried;
};

// Gives entry `to` of an index file the id of entry `from`: one picture's id twice,
// another's not at all.
void copy_id(const std::string& path, size_t from, size_t to) {
  const auto ids = read_index_ids(path, 512);
  ASSERT_EQ(ids.status, IndexReadStatus::Ok) << path;
  ASSERT_LT(std::max(from, to), ids.ids.size());
  const auto size = fs::file_size(path);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(size - 8 * ids.ids.size() + 8 * to));
  f.write(reinterpret_cast<const char*>(&ids.ids[from]), 8);
}

// Flips one byte inside each of these entries' ids (counted from the first) of an
// index file: its layout stays whole, the ids name no picture.
void flip_ids(const std::string& path, std::initializer_list<size_t> entries) {
  const auto ids = read_index_ids(path, 512);
  ASSERT_EQ(ids.status, IndexReadStatus::Ok) << path;
  const auto size = fs::file_size(path);
  for (const size_t e : entries) {
    ASSERT_LT(e, ids.ids.size());
    flip_byte(path, size - 8 * ids.ids.size() + 8 * e + 5);
  }
}

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedFile : public CrashHarness, public ::testing::WithParamInterface<DamageCase> {
 protected:
  // Imports the gallery, then damages one file (the database closed).
  void import_and_damage(Damage damage) {
    if (copies(damage)) add_copies(damage == Damage::CopiesBesideBySubject);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(run(true).ok());
    rows_after_import = readable_rows();
    // Where the settings table (the gallery records) begins in the file.
    const QueryResult page = env.sql->conn_pool().query("PRAGMA page_size");
    const QueryResult root =
        env.sql->conn_pool().query("SELECT rootpage FROM sqlite_master WHERE name = 'settings_table'");
    ASSERT_TRUE(page.flag && root.flag && !page.res.empty() && !root.res.empty());
    const auto page_size = static_cast<std::uintmax_t>(db_int(page.res[0][0]).value_or(0));
    const auto settings_page = static_cast<std::uintmax_t>(db_int(root.res[0][0]).value_or(0));
    ASSERT_GT(settings_page, 1u);
    env.sql.reset();
    env.pool.reset();
    apply(damage, page_size, settings_page);
  }

  // A person on a ground (the subject recognition finds the person), the same with a
  // grey box in its top left corner, far from the person, and a copy of its file.
  void add_copies(bool subject) {
    by_subject = subject;
    const cv::Mat astronaut = jobs_test::read_bgr(jobs_test::kSkimage + "astronaut.png");
    const cv::Mat brick = jobs_test::ground("brick.png", {90, 140, 230});
    if (astronaut.empty() || brick.empty())
      GTEST_SKIP() << "a sample photograph is missing (scripts/setup installs python3-skimage)";
    const cv::Mat person = jobs_test::lay(brick, astronaut(cv::Rect(0, 0, 370, 512)), 330, true);
    cv::Mat marked = person.clone();
    marked(cv::Rect(0, 0, 48, 48)).setTo(cv::Scalar(128, 128, 128));
    const fs::path root(gallery);
    ASSERT_TRUE(cv::imwrite((root / "person.png").string(), person));
    ASSERT_TRUE(cv::imwrite((root / "person-marked.png").string(), marked));
    fs::copy_file(root / "person.png", root / "person-copy.png");
    const std::time_t past = std::time(nullptr) - 3600;
    for (const char* name : {"person.png", "person-marked.png", "person-copy.png"}) {
      pictures.push_back((root / name).string());
      set_mtime(pictures.back(), past);
    }
    // A picture still being copied at the import: its read fails, and it is whole after.
    fs::copy_file(pictures[3], env.root / "whole-copy");
    std::ofstream(pictures[3], std::ios::trunc) << "half a picture";
    set_mtime(pictures[3], past);
  }

  // What the job that ended whole read again: every readable picture of the import
  // keeps its row (a picture read again gets a new one), and the job counts every
  // picture it holds searchable.
  void expect_nothing_read_again(const JobEnd& job, int64_t searchable) {
    env.open_table();
    const auto now = readable_rows();
    for (const auto& [path, id] : rows_after_import) {
      const auto it = now.find(path);
      EXPECT_TRUE(it != now.end() && it->second == id) << "read again: " << path;
    }
    ASSERT_EQ(job.finished.size(), 1u);
    EXPECT_EQ(job.finished[0]["indexed_image"], searchable);
  }

  std::map<std::string, int64_t> rows_after_import;

 private:
  void apply(Damage damage, std::uintmax_t page_size, std::uintmax_t settings_page);
};

void DamagedFile::apply(Damage damage, std::uintmax_t page_size, std::uintmax_t settings_page) {
  switch (damage) {
    case Damage::GalleryIndexHeader: flip_byte(index_path(), 5); break;  // the vector width
    case Damage::AllIndexHeader: flip_byte(all_index_path(), 5); break;
    case Damage::GalleryIndexDeleted: fs::remove(index_path()); break;
    case Damage::BothIndexesDeleted:
      fs::remove(index_path());
      fs::remove(all_index_path());
      break;
    case Damage::GalleryIndexIds: flip_ids(index_path(), {0, 3}); break;
    case Damage::AllIndexIds: flip_ids(all_index_path(), {1, 6}); break;
    case Damage::GalleryIndexIdTwice: copy_id(index_path(), 2, 5); break;
    case Damage::DatabasePage: flip_byte(env.db_path(), 4096 + 2000); break;  // the picture table's first page
    case Damage::SettingsPage: flip_byte(env.db_path(), (settings_page - 1) * page_size + page_size / 2); break;
    case Damage::FirstPage: flip_byte(env.db_path(), page_size / 2); break;  // the schema
    case Damage::DatabaseDeleted: fs::remove(env.db_path()); break;
    case Damage::KeyFileDeleted: fs::remove(env.root / "keys.ini"); break;
    case Damage::BothKeysDeleted:
      fs::remove(env.root / "keys.ini");
      fs::remove(env.db_path() + ".key");
      break;
    case Damage::CopiesBeside:
    case Damage::CopiesBesideBySubject:
      fs::rename(env.root / "whole-copy", pictures[3]);
      set_mtime(pictures[3], std::time(nullptr) - 3600);
      break;
  }
}

TEST_P(DamagedFile, EndsWholeOrInAClearError) {
  const DamageCase& c = GetParam();
  import_and_damage(c.damage);
  if (HasFatalFailure() || IsSkipped()) return;
  const JobEnd first = run(false);
  RecordProperty("first_rescan", first.errors.empty() ? "finished" : first.errors.front());
  if (c.damage == Damage::BothKeysDeleted)
    EXPECT_FALSE(fs::exists(env.root / "keys.ini")) << "no new key was made for the existing database";
  if (!c.error_start) {
    ASSERT_TRUE(first.ok()) << (first.errors.empty() ? "no finish" : first.errors.front());
  } else if (first.ok()) {
    // Damage that the scan never met is no error.
    EXPECT_EQ(c.damage, Damage::DatabasePage);
  } else {
    EXPECT_TRUE(first.finished.empty()) << "never finished after an error";
    ASSERT_FALSE(first.errors.empty());
    EXPECT_EQ(first.errors.front().rfind(c.error_start, 0), 0u) << first.errors.front();
    if (c.error_holds) {
      EXPECT_NE(first.errors.front().find(c.error_holds), std::string::npos) << first.errors.front();
    }
    if (c.damage == Damage::SettingsPage) expect_rebuild_and_search_say(c.error_holds);
    if (c.damage == Damage::BothKeysDeleted)
      EXPECT_NE(first.errors.front().find("数据库密钥丢失"), std::string::npos) << first.errors.front();
    if (c.damage == Damage::KeyFileDeleted) {
      // The pictures' records still open, with the database's own key.
      env.open_table();
      EXPECT_EQ(env.rows(gallery).size(), pictures.size());
    }
    if (!c.mended_by_next_rescan) return;
    ASSERT_TRUE(run(false).ok());
  }
  // The rescan read the failed picture, and nothing else.
  if (copies(c.damage)) expect_nothing_read_again(first, static_cast<int64_t>(pictures.size() - 1));
  env.open_table();
  expect_whole(pictures[1]);
}

// The rebuild either repairs from what is stored or fails, writing nothing, with a
// text that names the gallery and asks for a rescan; the rescan then mends it.
TEST_P(DamagedFile, ARebuildRepairsOrAsksForARescan) {
  const DamageCase& c = GetParam();
  if (c.rebuild == Rebuild::NotTried) GTEST_SKIP() << "damage the rescan's column covers";
  import_and_damage(c.damage);
  if (HasFatalFailure() || IsSkipped()) return;
  // What the index folder holds before the rebuild, file by file.
  const auto files = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(env.data_index_folder()))
      if (e.path().extension() == ".index") {
        std::ifstream in(e.path(), std::ios::binary);
        out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    return out;
  };
  const auto before = files();
  const std::string failure = rebuild_gallery();
  RecordProperty("rebuild", failure.empty() ? "finished" : failure);
  switch (c.rebuild) {
    case Rebuild::Mends:
      EXPECT_EQ(failure, "");
      if (copies(c.damage)) {
        // Searchable: all but the picture that cannot be read and the one not read again yet.
        EXPECT_EQ(rebuild_report.value("indexed_image", ordered_json()), static_cast<int64_t>(pictures.size() - 2));
        // Then the job that reads the failed picture again.
        const JobEnd again = run_exception({pictures[3]});
        ASSERT_TRUE(again.ok()) << (again.errors.empty() ? "no finish" : again.errors.front());
        expect_nothing_read_again(again, static_cast<int64_t>(pictures.size() - 1));
      }
      break;
    case Rebuild::SaysDamaged:
      EXPECT_NE(failure.find(kIndexDamagedMessage), std::string::npos) << failure;
      ASSERT_TRUE(run(false).ok());
      break;
    case Rebuild::AsksForARescan:
      EXPECT_NE(failure.find("图库 " + gallery + " "), std::string::npos) << failure;
      EXPECT_NE(failure.find("重新扫描"), std::string::npos) << failure;
      EXPECT_EQ(files(), before) << "a failed rebuild wrote an index file";
      ASSERT_TRUE(run(false).ok());
      break;
    case Rebuild::NotTried:
      break;
  }
  env.open_table();
  expect_whole(pictures[1]);
}

const DamageCase kDamageCases[] = {
    {"GalleryIndexHeader", Damage::GalleryIndexHeader, kIndexDamagedMessage, true, nullptr, Rebuild::SaysDamaged},
    {"AllGalleriesIndexHeader", Damage::AllIndexHeader, nullptr, false, nullptr, Rebuild::Mends},
    {"GalleryIndexDeleted", Damage::GalleryIndexDeleted, nullptr, false, nullptr, Rebuild::Mends},
    {"BothIndexesDeleted", Damage::BothIndexesDeleted, nullptr, false, nullptr, Rebuild::AsksForARescan},
    {"GalleryIndexIds", Damage::GalleryIndexIds, nullptr, false, nullptr, Rebuild::Mends},
    {"AllGalleriesIndexIds", Damage::AllIndexIds, nullptr, false, nullptr, Rebuild::Mends},
    {"GalleryIndexIdTwice", Damage::GalleryIndexIdTwice, nullptr, false, nullptr, Rebuild::AsksForARescan},
    {"DatabasePage", Damage::DatabasePage, "", false},
    // The gallery records: never "no record" (which would store rows no index takes).
    {"SettingsPage", Damage::SettingsPage, kScanFailedPrefix.data(), false, "database disk image is malformed"},
    {"FirstPage", Damage::FirstPage, kScanFailedPrefix.data(), false},
    {"DatabaseDeleted", Damage::DatabaseDeleted, kScanFailedPrefix.data(), false},
    // The models' keys are gone with it; the data keeps its own key.
    {"KeyFileDeleted", Damage::KeyFileDeleted, kScanFailedPrefix.data(), false},
    {"BothKeysDeleted", Damage::BothKeysDeleted, kScanFailedPrefix.data(), false},
    // Copies are no damage: rebuilt, rescanned and read again after a failure, every
    // picture stays searchable and none is read again.
    {"CopiesBeside", Damage::CopiesBeside, nullptr, false, nullptr, Rebuild::Mends},
    {"CopiesBesideBySubject", Damage::CopiesBesideBySubject, nullptr, false, nullptr, Rebuild::Mends},
};

INSTANTIATE_TEST_SUITE_P(Files, DamagedFile, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what a killed job leaves in the thumbnail folder ----

enum class NextJob { Rescan, Rebuild };
// Where the temporaries lie: in the temporary folder, where this program writes
// them, or among the thumbnails, where an older installation wrote them (and the
// temporary folder is not there yet).
enum class Left { InTheTemporaryFolder, AmongTheThumbnails };

struct NextJobCase {
  NextJob job;
  Left left;
};

void PrintTo(const NextJobCase& c, std::ostream* os) {
  *os << (c.job == NextJob::Rescan ? "Rescan" : "Rebuild")
      << (c.left == Left::InTheTemporaryFolder ? "InTheTemporaryFolder" : "AmongTheThumbnails");
}

class NextJobClears : public CrashHarness, public ::testing::WithParamInterface<NextJobCase> {};

TEST_P(NextJobClears, ThumbnailTemporariesOfEndedWriters) {
  ASSERT_TRUE(run(true).ok());
  const fs::path thumbs(thumbnail_folder());
  const fs::path temporaries = thumbnail_temporary_folder(thumbs);
  ASSERT_TRUE(fs::is_directory(temporaries));
  if (GetParam().left == Left::AmongTheThumbnails) fs::remove_all(temporaries);
  const fs::path place = GetParam().left == Left::AmongTheThumbnails ? thumbs : temporaries;
  const std::string name = thumbnail_file_name(pictures[0]);
  // A writer that has ended, and one whose number another program's process holds.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  // A job process of this program that is still at work (it waits for its job).
  std::string error;
  auto live = start_child_role("count", {}, {}, &error);
  ASSERT_TRUE(live) << error;
  const fs::path gone = place / (name + ".tmp-" + std::to_string(ended) + "-0");
  const fs::path foreign = place / (name + ".tmp-1-7");
  const fs::path working = place / (name + ".tmp-" + std::to_string(live->pid()) + "-2");
  for (const fs::path& p : {gone, foreign, working}) std::ofstream(p) << "half a thumbnail";

  if (GetParam().job == NextJob::Rescan) {
    ASSERT_TRUE(run(false).ok());
  } else {
    ASSERT_EQ(rebuild_gallery(), "");
  }
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(working)) << "a live writer's temporary file was taken";
  EXPECT_TRUE(fs::exists(thumbs / name));
  live->close_input();
  jobs_test::wait_until([&] { return !live->alive(); }, 10000);
}

INSTANTIATE_TEST_SUITE_P(Jobs, NextJobClears,
                         ::testing::Values(NextJobCase{NextJob::Rescan, Left::InTheTemporaryFolder},
                                           NextJobCase{NextJob::Rebuild, Left::InTheTemporaryFolder},
                                           NextJobCase{NextJob::Rescan, Left::AmongTheThumbnails}),
                         [](const auto& info) {
                           return std::string(info.param.job == NextJob::Rescan ? "Rescan" : "Rebuild") +
                                  (info.param.left == Left::InTheTemporaryFolder ? "" : "OfAnOlderInstallation");
                         });

TEST_F(CrashHarness, ThumbnailsOfARolledBackBatchGoWhenTheirPicturesHaveGone) {
  // Another gallery, whole, with a thumbnail of a picture it has no row of yet.
  const std::string other = env.gallery("other");
  for (int i = 0; i < 3; ++i) {
    const fs::path p = fs::path(other) / ("other" + std::to_string(i) + ".png");
    ASSERT_TRUE(synthetic::write(p, synthetic::picture(static_cast<unsigned>(i + 700), 240, 200)));
    set_mtime(p, std::time(nullptr) - 3600);
  }
  ASSERT_TRUE(run_on(other, true).ok());
  std::ofstream(get_thumbnail_path(other + "/not-stored-yet.png")) << "a thumbnail";
  for (const auto& r : env.rows(other)) indexed_elsewhere.push_back(r.id);
  std::set<fs::path> before;
  for (const auto& e : fs::directory_iterator(thumbnail_folder())) before.insert(e.path());

  // The import of this gallery is killed inside a batch: the thumbnails written so
  // far stay, their rows are rolled back.
  const JobEnd killed = run(true, "save.row_stored:4");
  ASSERT_FALSE(killed.errors.empty());
  env.open_table();
  std::set<std::string> with_row;
  for (const auto& r : env.rows(gallery)) with_row.insert(r.path);
  std::vector<std::string> orphaned;
  for (const auto& p : pictures)
    if (fs::exists(get_thumbnail_path(p)) && !with_row.count(p)) orphaned.push_back(p);
  ASSERT_FALSE(orphaned.empty()) << "the kill left no thumbnail without its row";

  // Those pictures are moved away before the next scan.
  const fs::path away = env.root / "away";
  fs::create_directories(away);
  for (const auto& p : orphaned) {
    fs::rename(p, away / fs::path(p).filename());
    pictures.erase(std::find(pictures.begin(), pictures.end(), p));
  }
  const JobEnd again = run(false);
  ASSERT_TRUE(again.ok()) << (again.errors.empty() ? "no finish" : again.errors.front());
  for (const auto& p : orphaned) EXPECT_FALSE(fs::exists(get_thumbnail_path(p))) << p;
  for (const auto& t : before) EXPECT_TRUE(fs::exists(t)) << "another gallery's thumbnail was taken: " << t;
  for (const auto& e : fs::directory_iterator(thumbnail_folder()))
    EXPECT_EQ(e.path().filename().string().find(".batch-thumbnails"), std::string::npos) << e.path();
  const auto searched = std::find_if(pictures.begin(), pictures.end(), [](const std::string& p) {
    return p.find("broken") == std::string::npos;
  });
  ASSERT_NE(searched, pictures.end());
  expect_whole(*searched);
}

// "暂停" while the first batch is being stored: what was stored is searchable once the
// job has ended, and the rescan (what the next start runs) reads only the rest.
TEST_F(CrashHarness, AStoppedImportKeepsWhatItStoredSearchableAndTheRescanFinishesIt) {
  std::vector<std::pair<std::string, bool>> ended;
  QObject::connect(scanner.get(), &FolderScanner::job_ended,
                   [&](const QString& f, bool finished) { ended.emplace_back(f.toStdString(), finished); });
  // Held inside its first batch, after the first row.
  ::setenv("PIXORANT_PAUSE_AT", "save.row_stored:5000", 1);
  scanner->add_folder_to_library(jobs_test::import_job(gallery));
  const auto batch_under_way = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(thumbnail_folder(), ec))
      if (e.path().extension() == ".batch-thumbnails") return true;
    return false;
  };
  const bool held = jobs_test::wait_until([&] { return batch_under_way() || !end.errors.empty(); }, 120000);
  ::unsetenv("PIXORANT_PAUSE_AT");
  ASSERT_TRUE(held && end.errors.empty()) << (end.errors.empty() ? "the batch never started" : end.errors.front());
  scanner->stop_running_job();
  ASSERT_TRUE(jobs_test::wait_until([&] { return !ended.empty(); }, 120000)) << "the stopped job never ended";
  EXPECT_EQ(ended.front(), std::make_pair(gallery, false));
  EXPECT_TRUE(end.finished.empty());
  EXPECT_TRUE(end.errors.empty()) << end.errors.front();

  const auto rows = env.rows(gallery);
  ASSERT_FALSE(rows.empty());
  EXPECT_LT(rows.size(), pictures.size()) << "the stop came too late to show anything";
  std::vector<int64_t> readable;
  for (const auto& r : rows)
    if (r.image_info.empty()) readable.push_back(r.id);
  std::sort(readable.begin(), readable.end());
  ASSERT_TRUE(fs::exists(index_path())) << "the stopped import left its gallery unsearchable";
  EXPECT_EQ(sorted_ids(index_path()), readable);
  EXPECT_EQ(sorted_ids(all_index_path()), readable);
  const ordered_json record = SettingsManager::instance().get_category_dict(gallery);
  EXPECT_FALSE(json_truthy(record.value("image_storage_complete", ordered_json()))) << "marked complete: " << record.dump();

  const JobEnd resumed = run(false);
  ASSERT_TRUE(resumed.ok()) << (resumed.errors.empty() ? "no finish" : resumed.errors.front());
  EXPECT_EQ(resumed.finished[0]["image_total"], static_cast<int64_t>(pictures.size()));
  EXPECT_EQ(resumed.finished[0]["inventory_image"], static_cast<int64_t>(pictures.size()));
  expect_whole(pictures[2]);
}

// A scan killed outright leaves its gallery marked as unfinished (what the next start
// takes up), whether it was the first scan or a rescan; a scan that ends normally
// clears the mark.
TEST_F(CrashHarness, AKilledScanStaysMarkedUnfinishedUntilAScanEndsNormally) {
  EXPECT_FALSE(scanner->scan_unfinished(gallery));
  ASSERT_FALSE(run(true, "save.row_stored:4").errors.empty());
  EXPECT_TRUE(scanner->scan_unfinished(gallery)) << "a killed import";
  ASSERT_TRUE(run(false).ok());
  EXPECT_FALSE(scanner->scan_unfinished(gallery));
  // A picture changes, and the rescan that reads it is killed.
  ASSERT_TRUE(synthetic::write(pictures[4], synthetic::picture(9999, 260, 200)));
  set_mtime(pictures[4], std::time(nullptr) + 5);
  ASSERT_FALSE(run(false, "save.row_stored:1").errors.empty());
  EXPECT_TRUE(scanner->scan_unfinished(gallery)) << "a killed rescan";
  EXPECT_TRUE(json_truthy(SettingsManager::instance().get_category_dict(gallery)["image_storage_complete"]));
  ASSERT_TRUE(run(false).ok());
  EXPECT_FALSE(scanner->scan_unfinished(gallery));
  expect_whole(pictures[4]);
}

// img.db's write lock is held by another connection past the busy timeout when a new
// gallery's import starts: the job ends at once, says the record was not stored, and
// no row is written.
TEST_F(CrashHarness, AnImportWhoseRecordCannotBeStoredEndsAtOnceAndStoresNothing) {
  std::vector<std::string> unrecorded;
  QObject::connect(scanner.get(), &FolderScanner::gallery_not_recorded,
                   [&](const QString& f) { unrecorded.push_back(f.toStdString()); });
  ConnPool holder_pool(env.db_path(), 1);
  sqlite3* holder = holder_pool.get_connection();
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const JobEnd e = run(true);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  holder_pool.release_connection(holder);
  ASSERT_EQ(e.errors.size(), 1u);
  EXPECT_EQ(e.errors[0], kRecordNotStoredPrefix + gallery);
  EXPECT_TRUE(e.finished.empty());
  EXPECT_EQ(unrecorded, std::vector<std::string>{gallery});
  EXPECT_EQ(scanner->add_folder_thread(), nullptr) << "a scan process was started";
  jobs_test::settle(500);
  EXPECT_TRUE(env.rows(gallery).empty());
  EXPECT_TRUE(SettingsManager::instance().get_category_dict(gallery).empty());
  // With the lock free, the import goes through.
  ASSERT_TRUE(run(true).ok());
  expect_whole(pictures[1]);
}

// A scan whose gallery has no record any more (deleted while the scan waited for the
// gallery's lock) stores nothing.
TEST_F(CrashHarness, AScanOfAGalleryWithoutARecordStoresNothing) {
  const JobEnd e = run(false);
  ASSERT_EQ(e.errors.size(), 1u);
  EXPECT_NE(e.errors[0].find(kNoGalleryRecordText), std::string::npos) << e.errors[0];
  EXPECT_TRUE(e.finished.empty());
  EXPECT_TRUE(env.rows(gallery).empty());
  EXPECT_FALSE(fs::exists(env.data_index_folder() + "/0.index"));
}

TEST_F(CrashHarness, ASecondScanOfTheGalleryWaitsForTheFirst) {
  ASSERT_TRUE(run(true).ok());
  // A picture changes, so that the rescans have something to read.
  ASSERT_TRUE(synthetic::write(pictures[4], synthetic::picture(9999, 260, 200)));
  set_mtime(pictures[4], std::time(nullptr) + 5);

  // Another process's scan of the same gallery: a second queue, as another window's.
  FolderScanner second(env.ini());
  std::vector<std::string> events;  // in the order they came
  std::vector<ordered_json> reports;
  std::vector<std::string> errors;
  bool waited = false;
  const std::pair<FolderScanner*, const char*> queues[] = {{scanner.get(), "first"}, {&second, "second"}};
  for (const auto& [s, tag] : queues) {
    const std::string who = tag;
    QObject::connect(s, &FolderScanner::add_folder_process, [&, who](const ordered_json& r) {
      reports.push_back(r);
      if (who == "second" && r.value("label_text", ordered_json("")) == kWaitingForOtherScanText) waited = true;
    });
    QObject::connect(s, &FolderScanner::add_folder_finish, [&, who](const ordered_json& r) {
      reports.push_back(r);
      events.push_back(who);
    });
    QObject::connect(s, &FolderScanner::folder_scan_error_msg,
                     [&](const QString& m) { errors.push_back(m.toStdString()); });
  }
  // The first one is held before its index build while the second one starts.
  ::setenv("PIXORANT_PAUSE_AT", "save.before_build:4000", 1);
  scanner->scan_one_folder(gallery);
  ASSERT_TRUE(jobs_test::wait_until([&] { return !reports.empty(); }, 60000));
  ::unsetenv("PIXORANT_PAUSE_AT");
  second.scan_one_folder(gallery);
  ASSERT_TRUE(jobs_test::wait_until([&] { return events.size() == 2 || !errors.empty(); }, 240000));
  ASSERT_TRUE(errors.empty()) << errors.front();
  ASSERT_TRUE(jobs_test::wait_until([&] { return !scanner->currently_scanning() && !second.currently_scanning(); }));
  jobs_test::settle(100);
  EXPECT_TRUE(waited) << "the second scan did not wait for the first";
  EXPECT_EQ(events, (std::vector<std::string>{"first", "second"}));
  // Every figure stays true.
  for (const auto& r : reports) {
    if (!r.contains("processed_items") || !r["processed_items"].is_number()) continue;
    EXPECT_LE(r["processed_items"].get<int64_t>(), r["processed_total_items"].get<int64_t>()) << r.dump();
    // The build's reports count rows (and one step more), not pictures.
    if (r.value("sqlite", false) && r.contains("image_total") && r["image_total"].is_number()) {
      EXPECT_LE(r["processed_items"].get<int64_t>(), r["image_total"].get<int64_t>()) << r.dump();
    }
  }
  env.open_table();
  expect_whole(pictures[4]);
}

}  // namespace
