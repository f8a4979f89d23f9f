#include "search/index_files.h"

#include <faiss/IndexFlat.h>
#include <faiss/index_io.h>
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <unordered_set>

#include "core/crash_points.h"
#include "core/settings.h"
#include "db/conn_pool.h"
#include "search/index_changes.h"
#include "search/index_record.h"
#include "support/unprivileged.h"
#include "support/written_over.h"

#include "test_util.h"

using namespace pixorant;
using pixorant::test::axis;
using pixorant::test::half4;
using pixorant::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The best score and id of a query against `index`.
std::pair<float, int64_t> top1(const faiss::Index& index, std::vector<float> q) {
  float dist = 0;
  faiss::Index::idx_t label = -1;
  index.search(1, q.data(), 1, &dist, &label);
  return {dist, label};
}

std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_bytes(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(IndexFiles, AddNormalisesAndScoresCosine) {
  auto index = new_index(512);
  // Not unit length on the way in: the add scales it.
  std::vector<float> doubled = half4();
  for (float& x : doubled) x *= 2;
  ASSERT_TRUE(make_index_ip(*index, {7}, {doubled}));
  EXPECT_EQ(index->ntotal, 1);
  auto [score, id] = top1(*index, axis(0));
  EXPECT_EQ(id, 7);
  EXPECT_FLOAT_EQ(score, 0.5f);
  // The caller's vector is left as it was.
  EXPECT_FLOAT_EQ(doubled[0], 1.0f);
}

TEST(IndexFiles, AddRejectsBadInputWithoutChange) {
  auto index = new_index(512);
  ASSERT_TRUE(make_index_ip(*index, {1}, {axis(0)}));
  std::string error;
  EXPECT_FALSE(make_index_ip(*index, {2, 3}, {axis(1), std::vector<float>(511, 0.1f)}, &error));
  EXPECT_NE(error.find("511"), std::string::npos);
  EXPECT_FALSE(make_index_ip(*index, {2, 3}, {axis(1)}, &error));
  EXPECT_EQ(index->ntotal, 1);
  EXPECT_TRUE(make_index_ip(*index, {}, {}));
  EXPECT_EQ(index->ntotal, 1);
}

TEST(IndexFiles, RemovingAnIdRemovesAllItsEntries) {
  auto index = new_index(512);
  ASSERT_TRUE(make_index_ip(*index, {5, 5, 6}, {axis(0), axis(1), axis(2)}));
  EXPECT_EQ(remove_ids_from_index(*index, {42, 43}), 0u);
  EXPECT_EQ(index->ntotal, 3);
  EXPECT_EQ(remove_ids_from_index(*index, {}), 0u);
  EXPECT_EQ(remove_ids_from_index(*index, {5}), 2u);
  ASSERT_EQ(index->ntotal, 1);
  EXPECT_EQ(index->id_map[0], 6);
  EXPECT_EQ(top1(*index, axis(2)).second, 6);
}

TEST(IndexFiles, TruncateTakesBackTheLastBatch) {
  auto index = new_index(512);
  ASSERT_TRUE(make_index_ip(*index, {1}, {axis(0)}));
  ASSERT_TRUE(make_index_ip(*index, {2, 3}, {axis(1), axis(2)}));
  ASSERT_TRUE(truncate_index(*index, 1));
  EXPECT_EQ(index->ntotal, 1);
  EXPECT_EQ(index->index->ntotal, 1);
  EXPECT_EQ(top1(*index, axis(1)).second, 1);
  EXPECT_FALSE(truncate_index(*index, 5));
}

TEST(IndexFiles, WriteThenReadRoundTrip) {
  TempDir dir("rw");
  const std::string path = dir.file("abc.index");
  auto index = new_index(512);
  ASSERT_TRUE(make_index_ip(*index, {11, 11, 12}, {half4(), axis(3), axis(9)}));
  std::string error;
  ASSERT_TRUE(write_index_file(*index, path, &error)) << error;
  // Only the file itself is left in the folder.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "abc.index");
  }
  EXPECT_EQ(entries, 1);

  auto read = read_index_file(path, 512);
  ASSERT_TRUE(read.ok()) << read.message << " " << read.detail;
  EXPECT_EQ(read.index->ntotal, 3);
  EXPECT_EQ(read.index->id_map, (std::vector<faiss::Index::idx_t>{11, 11, 12}));
  EXPECT_FLOAT_EQ(top1(*read.index, axis(0)).first, 0.5f);
  EXPECT_EQ(read.identity, *file_identity(path));
}

TEST(IndexFiles, FaissOwnReaderAndWriterInterchange) {
  TempDir dir("compat");
  // A file written by plain faiss reads with ours...
  faiss::IndexIDMap plain(new faiss::IndexFlatIP(512));
  plain.own_fields = true;
  auto v = axis(4);
  faiss::Index::idx_t id = 99;
  plain.add_with_ids(1, v.data(), &id);
  faiss::write_index(&plain, dir.file("plain.index").c_str());
  auto read = read_index_file(dir.file("plain.index"), 512);
  ASSERT_TRUE(read.ok()) << read.detail;
  EXPECT_EQ(read.index->id_map[0], 99);
  // ...and ours reads with plain faiss: byte for byte what faiss writes.
  ASSERT_TRUE(write_index_file(*read.index, dir.file("ours.index")));
  EXPECT_EQ(file_bytes(dir.file("ours.index")), file_bytes(dir.file("plain.index")));
  std::unique_ptr<faiss::Index> back(faiss::read_index(dir.file("ours.index").c_str()));
  EXPECT_EQ(back->ntotal, 1);
  EXPECT_EQ(top1(*back, axis(4)).second, 99);
  // An empty index too.
  ASSERT_TRUE(write_index_file(*new_index(512), dir.file("empty.index")));
  auto empty = read_index_file(dir.file("empty.index"), 512);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.index->ntotal, 0);
}

TEST(IndexFiles, MissingFile) {
  TempDir dir("missing");
  for (const std::string& p : {dir.file("nope.index"), dir.file("no-folder/0.index"), std::string()}) {
    auto r = read_index_file(p, 512);
    EXPECT_EQ(r.status, IndexReadStatus::Missing) << p;
    EXPECT_EQ(r.message, "索引不存在");
  }
}

TEST(IndexFiles, DamagedAndForeignFilesAreReportedAsDamaged) {
  TempDir dir("damaged");
  auto good = new_index(512);
  ASSERT_TRUE(make_index_ip(*good, {1, 2}, {axis(0), axis(1)}));
  ASSERT_TRUE(write_index_file(*good, dir.file("good.index")));
  const auto bytes = file_bytes(dir.file("good.index"));

  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"text file", [](const std::string& p) { std::ofstream(p) << "this is not an index\n"; }},
      {"empty file", [](const std::string& p) { std::ofstream{p}; }},
      {"truncated", [&](const std::string& p) { put_bytes(p, {bytes.begin(), bytes.end() - 9}); }},
      {"trailing bytes", [&](const std::string& p) {
         auto b = bytes;
         b.push_back('x');
         put_bytes(p, b);
       }},
      {"huge entry count", [&](const std::string& p) {
         auto b = bytes;
         const int64_t huge = int64_t{1} << 40;
         std::memcpy(b.data() + 8, &huge, 8);   // outer ntotal
         std::memcpy(b.data() + 45, &huge, 8);  // inner ntotal
         put_bytes(p, b);
       }},
      {"other dimension", [](const std::string& p) { ASSERT_TRUE(write_index_file(*new_index(256), p)); }},
      {"flat index without ids", [](const std::string& p) {
         faiss::IndexFlatIP flat(512);
         faiss::write_index(&flat, p.c_str());
       }},
      {"L2 index", [](const std::string& p) {
         faiss::IndexIDMap l2(new faiss::IndexFlatL2(512));
         l2.own_fields = true;
         faiss::write_index(&l2, p.c_str());
       }},
      {"folder", [](const std::string& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(std::string(c.name) + ".index");
    c.make(path);
    auto r = read_index_file(path, 512);
    EXPECT_EQ(r.status, IndexReadStatus::Damaged) << c.name << ": " << r.message;
    EXPECT_EQ(r.message, "索引文件损坏，请联系客服解决") << c.name;
    EXPECT_FALSE(r.index) << c.name;
  }
}

TEST(IndexFiles, FailedWriteKeepsTheOldFile) {
  TempDir dir("failwrite");
  std::string error;
  EXPECT_FALSE(write_index_file(*new_index(512), dir.file("gone/1.index"), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(fs::exists(dir.file("gone")));

  // Replacing a file that is in the way by a folder fails and leaves the folder.
  fs::create_directory(dir.file("x.index"));
  EXPECT_FALSE(write_index_file(*new_index(512), dir.file("x.index"), &error));
  EXPECT_TRUE(fs::is_directory(dir.file("x.index")));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left behind
}

TEST(IndexFiles, RewriteChangesTheIdentity) {
  TempDir dir("ident");
  const std::string path = dir.file("0.index");
  EXPECT_FALSE(file_identity(path));
  auto index = new_index(512);
  ASSERT_TRUE(write_index_file(*index, path));
  const auto first = file_identity(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(write_index_file(*index, path));  // same bytes, new file
  EXPECT_NE(*file_identity(path), *first);
}

// Written over in place with its size and times kept (as `rsync --inplace -t` does),
// an index file or the changes beside it is another file to whoever keeps one open.
TEST(IndexFiles, AFileWrittenOverInPlaceKeepingItsTimeIsAnotherFile) {
  TempDir dir("ident-in-place");
  const std::string path = dir.file("0.index");
  auto index = new_index(512);
  ASSERT_TRUE(write_index_file(*index, path));
  put_bytes(index_changes_path(path), std::vector<char>(64, 'a'));
  for (const std::string& written : {index_changes_path(path), path}) {
    SCOPED_TRACE(written);
    const auto before = index_file_identity(path);
    ASSERT_TRUE(before);
    auto bytes = file_bytes(written);
    bytes.back() ^= 1;
    ASSERT_TRUE(testsupport::write_over_keeping_size_and_time(written, std::string(bytes.begin(), bytes.end())));
    EXPECT_NE(*index_file_identity(path), *before);
  }
}

TEST(IndexFiles, WriteLockExcludesASecondHolder) {
  TempDir dir("lock");
  auto first = std::make_unique<IndexWriteLock>(dir.path().string());
  ASSERT_TRUE(first->locked()) << first->error();
  std::atomic<bool> got{false};
  std::thread t([&] {
    IndexWriteLock second(dir.path().string());
    got = second.locked();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(got.load());
  first.reset();
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(fs::exists(index_lock_path(dir.path().string())));

  IndexWriteLock nowhere(dir.file("no-such-folder"));
  EXPECT_FALSE(nowhere.locked());
  EXPECT_FALSE(nowhere.error().empty());
}

// ---- changes kept beside a large file ----

namespace {

// (id, first value, the axis its vector lies on) of every entry, sorted: the state a
// reader sees, whatever the order of the entries.
std::vector<std::pair<int64_t, int>> state_of(const std::string& path) {
  std::vector<std::pair<int64_t, int>> out;
  auto read = read_index_file(path, 512);
  EXPECT_TRUE(read.ok()) << read.message << " " << read.detail;
  if (!read.ok()) return out;
  std::vector<float> v(512);
  for (faiss::Index::idx_t i = 0; i < read.index->ntotal; ++i) {
    read.index->index->reconstruct(i, v.data());
    out.emplace_back(read.index->id_map[static_cast<size_t>(i)],
                     static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The file read, with `ids` given the vector on `axis_to` (or taken out).
IndexPtr changed_state(const std::string& path, const std::vector<int64_t>& ids, int axis_to, bool remove = false) {
  auto read = read_index_file(path, 512);
  if (!read.ok()) return nullptr;
  remove_ids_from_index(*read.index, ids);
  std::vector<std::vector<float>> vectors(ids.size(), axis(axis_to));
  if (!remove && !make_index_ip(*read.index, ids, vectors)) return nullptr;
  return std::move(read.index);
}

// Writes what changed of `state` (the file's state with `ids` changed).
bool write_changed(const faiss::IndexIDMap& state, const std::string& path, const std::vector<int64_t>& ids) {
  auto w = prepare_index_write(state, path, std::unordered_set<int64_t>(ids.begin(), ids.end()), false);
  return w && commit_index_write(*w);
}

bool change_entries(const std::string& path, const std::vector<int64_t>& ids, int axis_to, bool remove = false) {
  IndexPtr state = changed_state(path, ids, axis_to, remove);
  return state && write_changed(*state, path, ids);
}

// A file of `count` pictures, ids 1 to count, each on axis 1, written whole as a
// build writes the file over all galleries (`keeps_changes`), or as it writes a
// gallery's file; the index written, or nullptr (with a failure) when it could not be.
IndexPtr write_pictures(const std::string& path, int64_t count, bool keeps_changes = true) {
  auto index = new_index(512);
  std::vector<int64_t> ids;
  std::vector<std::vector<float>> vectors;
  for (int64_t id = 1; id <= count; ++id) ids.push_back(id), vectors.push_back(axis(1));
  EXPECT_TRUE(make_index_ip(*index, ids, vectors));
  bool written = false;
  if (keeps_changes) {
    auto w = prepare_index_write(*index, path, {}, true);
    written = w && commit_index_write(*w);
  } else {
    written = write_index_file(*index, path);
  }
  if (!written) {
    ADD_FAILURE() << "cannot write " << path;
    return nullptr;
  }
  return index;
}

int crash_exit_code = 0;
void exit_with_the_whole_file_in_place(std::string_view point) {
  if (point == "index.whole_file_in_place") ::_exit(crash_exit_code);
}

// Kept changes in the first stored form (no stamp, an FNV-1a hash at the end), as
// the program wrote them before: they settle `settled` and give each id of `ids`
// the vector on `axis_to`.
void write_unstamped_changes(const std::string& path, const std::vector<int64_t>& settled,
                             const std::vector<int64_t>& ids, int axis_to) {
  std::string bytes("PXCHNG01", 8);
  const auto put = [&](const void* data, size_t n) { bytes.append(static_cast<const char*>(data), n); };
  const int32_t width = 512;
  put(&width, 4);
  const uint64_t n_settled = settled.size(), n_entries = ids.size();
  put(&n_settled, 8);
  put(settled.data(), settled.size() * 8);
  put(&n_entries, 8);
  put(ids.data(), ids.size() * 8);
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::vector<float> v = axis(axis_to);
    put(v.data(), v.size() * 4);
  }
  uint64_t h = 1469598103934665603ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  put(&h, 8);
  std::ofstream(index_changes_path(path), std::ios::binary | std::ios::trunc) << bytes;
}

// The database a data folder keeps beside its index files, where what is current is
// recorded (see index_record.h).
void make_database(const TempDir& dir) {
  Settings::set_key_file(dir.file("keys.ini"));
  ConnPool pool(dir.file("img.db"), 1);
  ASSERT_TRUE(pool.ok()) << pool.open_error();
}

// Called at the point between a reader's open of a whole file and of its changes.
std::function<void()> between_the_files;
void run_between_the_files(std::string_view point) {
  if (point != "index.read_between_the_files" || !between_the_files) return;
  auto once = std::move(between_the_files);
  between_the_files = nullptr;
  once();
}

}  // namespace

TEST(IndexChanges, AFewChangesAreKeptBesideTheFileAndManyFoldIntoIt) {
  TempDir dir("changes");
  const std::string path = dir.file("0.index");
  ASSERT_NE(write_pictures(path, 40), nullptr);
  const auto own = file_identity(path);

  // Two pictures change, one goes, one comes: the file stays, its changes are beside it.
  ASSERT_TRUE(change_entries(path, {3, 41}, 7));
  ASSERT_TRUE(change_entries(path, {5}, 0, true));
  EXPECT_EQ(file_identity(path), own);
  EXPECT_TRUE(fs::exists(index_changes_path(path)));
  auto expected = state_of(path);
  EXPECT_EQ(expected.size(), 40u);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), std::make_pair(int64_t{3}, 7)), 1);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), std::make_pair(int64_t{41}, 7)), 1);
  EXPECT_EQ(std::count_if(expected.begin(), expected.end(), [](const auto& e) { return e.first == 5; }), 0);
  const auto only_ids = read_index_ids(path, 512);
  ASSERT_EQ(only_ids.status, IndexReadStatus::Ok);
  std::vector<int64_t> sorted(only_ids.ids.begin(), only_ids.ids.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<int64_t> expected_ids;
  for (const auto& e : expected) expected_ids.push_back(e.first);
  EXPECT_EQ(sorted, expected_ids);
  // A reader that keeps files sees the change.
  const auto with_changes = index_file_identity(path);
  ASSERT_TRUE(change_entries(path, {6}, 9));
  EXPECT_NE(index_file_identity(path), with_changes);
  expected = state_of(path);

  // Changes past a quarter of the file fold into it; a kill once the whole file is in
  // place, before the changes beside the old one gave way, reads the same.
  const std::string kept_file = dir.file("kept.index"), kept_changes = dir.file("kept.delta.index");
  fs::copy_file(path, kept_file);
  fs::copy_file(index_changes_path(path), kept_changes);
  for (const int exit_code : {3, 0}) {
    SCOPED_TRACE(exit_code ? "killed with the whole file in place" : "whole");
    fs::copy_file(kept_file, path, fs::copy_options::overwrite_existing);
    fs::copy_file(kept_changes, index_changes_path(path), fs::copy_options::overwrite_existing);
    // Picture 3 changes again: its kept entry must not come back.
    const std::vector<int64_t> many{3, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    IndexPtr state = changed_state(path, many, 8);
    ASSERT_TRUE(state);
    // The write alone runs in the child (no thread team survives a fork).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      crash_exit_code = exit_code;
      if (exit_code) set_crash_point_handler(exit_with_the_whole_file_in_place);
      ::_exit(write_changed(*state, path, many) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), exit_code);
    EXPECT_NE(file_identity(path), file_identity(kept_file)) << "the changes were not folded into the file";
    auto now = state_of(path);
    for (const int64_t id : many) EXPECT_EQ(std::count(now.begin(), now.end(), std::make_pair(id, 8)), 1) << id;
    EXPECT_EQ(now.size(), expected.size());
    EXPECT_EQ(read_index_ids(path, 512).ids.size(), expected.size());
    // The changes of before, beside the new file (a kill after it came in), read the same.
    fs::copy_file(kept_changes, index_changes_path(path), fs::copy_options::overwrite_existing);
    EXPECT_EQ(state_of(path), now);
    // And the next few changes are kept beside the new file.
    const auto folded = file_identity(path);
    ASSERT_TRUE(change_entries(path, {20}, 6));
    EXPECT_EQ(file_identity(path), folded);
    const auto after = state_of(path);
    EXPECT_EQ(std::count(after.begin(), after.end(), std::make_pair(int64_t{20}, 6)), 1);
    // Only a killed writer leaves a temporary file, of a name the next build clears.
    std::vector<fs::path> temps;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) temps.push_back(e.path());
    EXPECT_EQ(temps.size(), exit_code ? 1u : 0u);
    for (const auto& t : temps) {
      EXPECT_NE(t.filename().string().find(".index.tmp-"), std::string::npos) << t;
      fs::remove(t);
    }
  }
}

TEST(IndexChanges, DamagedChangesMakeTheFileDamagedAndAWholeWriteEndsThem) {
  TempDir dir("changes-damage");
  const std::string path = dir.file("0.index");
  const IndexPtr index = write_pictures(path, 20);
  ASSERT_NE(index, nullptr);
  ASSERT_TRUE(change_entries(path, {2}, 4));
  const std::string changes = index_changes_path(path);
  const auto size = fs::file_size(changes);
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"a flipped vector byte", [&] {
         std::fstream f(changes, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(size - 100));
         f.put('\x7f');
       }},
      {"cut short", [&] { fs::resize_file(changes, size - 8); }},
      {"another stamp", [&] {
         std::fstream f(changes, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(13);
         f.put('\x7f');
       }},
      {"a huge count", [&] {
         std::fstream f(changes, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(28);  // after the name, the width and the stamp
         const uint64_t huge = uint64_t{1} << 60;
         f.write(reinterpret_cast<const char*>(&huge), 8);
       }},
  };
  const std::string good = dir.file("good.delta.index");
  fs::copy_file(changes, good);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(good, changes, fs::copy_options::overwrite_existing);
    c.damage();
    const auto read = read_index_file(path, 512);
    EXPECT_EQ(read.status, IndexReadStatus::Damaged);
    EXPECT_EQ(read.message, kIndexDamagedMessage);
    EXPECT_EQ(read_index_ids(path, 512).status, IndexReadStatus::Damaged);
  }
  ASSERT_TRUE(write_index_file(*index, path));
  EXPECT_FALSE(fs::exists(changes));
  EXPECT_EQ(state_of(path).size(), 20u);
}

// Changes made from the changed pictures' entries alone, without reading the file,
// leave the state that the whole file read, changed and written gives: over no kept
// changes, over kept ones of other pictures and of the same, for pictures that go;
// and a change too large to keep beside the file, or a file that is not there, asks
// for the whole file and writes nothing.
TEST(IndexChanges, ChangesFromTheChangedEntriesAloneGiveTheSameStateAsTheWholeFile) {
  struct Case {
    const char* name;
    std::vector<int64_t> kept;     // changed before, through the whole file (axis 5)
    std::vector<int64_t> changed;  // now: given axis 9, or taken out with `remove`
    bool remove;
    bool whole_needed;
  };
  const Case cases[] = {
      {"new pictures", {}, {41, 42}, false, false},
      {"over kept changes of others", {3, 43}, {4, 44}, false, false},
      {"over kept changes of the same", {3, 43}, {3, 43, 45}, false, false},
      {"pictures that go", {3}, {3, 7}, true, false},
      {"past a quarter of the file", {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("changes-alone");
    const std::string path = dir.file("0.index");
    ASSERT_NE(write_pictures(path, 40), nullptr);
    if (!c.kept.empty()) {
      ASSERT_TRUE(change_entries(path, c.kept, 5));
    }
    const auto own = file_identity(path);
    const std::string changes = index_changes_path(path);
    const std::vector<char> kept_bytes = fs::exists(changes) ? file_bytes(changes) : std::vector<char>();

    // What the whole file read and changed holds.
    IndexPtr state = changed_state(path, c.changed, 9, c.remove);
    ASSERT_NE(state, nullptr);
    const std::string expected_file = dir.file("expected.index");
    ASSERT_TRUE(write_index_file(*state, expected_file));
    const auto expected = state_of(expected_file);

    // The changed pictures' entries alone.
    auto entries = new_index(512);
    if (!c.remove) {
      std::vector<std::vector<float>> now(c.changed.size(), axis(9));
      ASSERT_TRUE(make_index_ip(*entries, c.changed, now));
    }
    bool whole_needed = false;
    std::string error;
    auto w = prepare_index_changes(*entries, path, std::unordered_set<int64_t>(c.changed.begin(), c.changed.end()),
                                   &whole_needed, &error);
    EXPECT_EQ(whole_needed, c.whole_needed);
    EXPECT_EQ(file_identity(path), own);
    if (c.whole_needed) {
      EXPECT_FALSE(w.has_value());
      EXPECT_TRUE(error.empty()) << error;
      EXPECT_EQ(fs::exists(changes) ? file_bytes(changes) : std::vector<char>(), kept_bytes) << "nothing was written";
      continue;
    }
    ASSERT_TRUE(w.has_value()) << error;
    ASSERT_TRUE(commit_index_write(*w, &error)) << error;
    EXPECT_EQ(file_identity(path), own) << "the file itself is not written";
    EXPECT_EQ(state_of(path), expected);
  }

  // A file that is not there cannot take changes.
  TempDir dir("changes-alone-missing");
  auto entries = new_index(512);
  ASSERT_TRUE(make_index_ip(*entries, {1}, {axis(2)}));
  bool whole_needed = false;
  EXPECT_FALSE(prepare_index_changes(*entries, dir.file("0.index"), {1}, &whole_needed).has_value());
  EXPECT_TRUE(whole_needed);
  EXPECT_FALSE(fs::exists(index_changes_path(dir.file("0.index"))));
}

// The state a reader sees in an index it read, as state_of gives it for a file.
std::vector<std::pair<int64_t, int>> state_in(const faiss::IndexIDMap& index) {
  std::vector<std::pair<int64_t, int>> out;
  std::vector<float> v(512);
  for (faiss::Index::idx_t i = 0; i < index.ntotal; ++i) {
    index.index->reconstruct(i, v.data());
    out.emplace_back(index.id_map[static_cast<size_t>(i)], static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A writer comes between a reader's open of the file and of its changes: it folds the
// changes into the file (a new file, the changes replaced), or keeps one more change.
// The reader gets the file and the changes of one version, whole: never the file of
// before without its changes (a picture held only in them would be missing).
TEST(IndexChanges, AReaderGetsTheFileAndTheChangesOfOneVersion) {
  struct Case {
    const char* name;
    std::vector<int64_t> written;  // the ids the writer changes in between
  };
  const Case cases[] = {
      {"the writer folds the changes into the file", {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"the writer keeps one more change", {20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("changes-reader");
    const std::string path = dir.file("0.index");
    ASSERT_NE(write_pictures(path, 40), nullptr);
    ASSERT_TRUE(change_entries(path, {3, 41}, 7));  // 41 is only in the kept changes
    set_crash_point_handler(run_between_the_files);
    const auto write_between = [&](int axis_to) {
      IndexPtr next = changed_state(path, c.written, axis_to);
      ASSERT_TRUE(next);
      between_the_files = [&, next = std::shared_ptr<faiss::IndexIDMap>(std::move(next))] {
        EXPECT_TRUE(write_changed(*next, path, c.written));
      };
    };
    write_between(8);
    const auto read = read_index_file(path, 512);
    EXPECT_FALSE(between_the_files) << "no writer came between the reads";
    write_between(9);
    const auto ids = read_index_ids(path, 512);
    EXPECT_FALSE(between_the_files) << "no writer came between the reads";
    set_crash_point_handler(nullptr);
    between_the_files = nullptr;

    ASSERT_TRUE(read.ok()) << read.message << " " << read.detail;
    const auto seen = state_in(*read.index);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), std::make_pair(int64_t{41}, 7)), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), std::make_pair(int64_t{3}, 7)), 1);
    for (const int64_t id : c.written) EXPECT_EQ(std::count(seen.begin(), seen.end(), std::make_pair(id, 8)), 1) << id;
    ASSERT_EQ(ids.status, IndexReadStatus::Ok);
    std::vector<int64_t> sorted_ids = ids.ids, expected_ids;
    std::sort(sorted_ids.begin(), sorted_ids.end());
    for (const auto& e : state_of(path)) expected_ids.push_back(e.first);
    EXPECT_EQ(sorted_ids, expected_ids);
  }
}

// Changes that do not belong to the file beside them are found, not passed over: the
// pair reads damaged (and the build makes the file again from the gallery files), and
// a whole write ends it.
TEST(IndexChanges, LostOrStrayChangesMakeTheFileDamaged) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& older)> damage;
  };
  const Case cases[] = {
      {"the changes deleted", [](const std::string& path, const std::string&) { fs::remove(index_changes_path(path)); }},
      {"the changes of another file",
       [](const std::string& path, const std::string& older) {
         const std::string other = fs::path(older).parent_path() / "other.index";
         ASSERT_NE(write_pictures(other, 20), nullptr);
         ASSERT_TRUE(change_entries(other, {2}, 4));
         fs::copy_file(index_changes_path(other), index_changes_path(path), fs::copy_options::overwrite_existing);
       }},
      {"the file of before beside the changes of now",
       [](const std::string& path, const std::string& older) {
         fs::copy_file(older, path, fs::copy_options::overwrite_existing);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("changes-stray");
    const std::string path = dir.file("0.index"), older = dir.file("older.index");
    const IndexPtr index = write_pictures(path, 20);
    ASSERT_NE(index, nullptr);
    ASSERT_TRUE(change_entries(path, {2}, 4));
    fs::copy_file(path, older);
    fs::copy_file(index_changes_path(path), index_changes_path(older));
    // A fold: a new file, and changes of it.
    ASSERT_TRUE(change_entries(path, {3, 4, 5, 6, 7}, 5));
    ASSERT_TRUE(change_entries(path, {8}, 5));
    c.damage(path, older);
    if (HasFatalFailure()) return;
    const auto read = read_index_file(path, 512);
    EXPECT_EQ(read.status, IndexReadStatus::Damaged);
    EXPECT_EQ(read.message, kIndexDamagedMessage);
    EXPECT_NE(read.detail.find(index_changes_path(path)), std::string::npos) << read.detail;
    EXPECT_EQ(read_index_ids(path, 512).status, IndexReadStatus::Damaged);
    // No changes are kept beside it: the file is written whole.
    bool whole_needed = false;
    EXPECT_FALSE(prepare_index_changes(*new_index(512), path, {9}, &whole_needed).has_value());
    EXPECT_TRUE(whole_needed);
    auto w = prepare_index_write(*index, path, {9}, false);
    ASSERT_TRUE(w && commit_index_write(*w));
    EXPECT_EQ(state_of(path).size(), 20u);
  }
}

// A file and changes that the program wrote before the stamp still read, and the
// first write after them folds them into a stamped file, which faiss reads as before;
// the old changes left beside it (a kill before they went) are held by it.
TEST(IndexChanges, ChangesOfTheFirstStoredFormAreReadAndFolded) {
  TempDir dir("changes-first-form");
  const std::string path = dir.file("0.index");
  ASSERT_NE(write_pictures(path, 40, false), nullptr);
  write_unstamped_changes(path, {3, 41}, {3, 41}, 7);
  const std::string first_form = dir.file("first.delta.index");
  fs::copy_file(index_changes_path(path), first_form);
  auto before = state_of(path);
  ASSERT_EQ(before.size(), 41u);
  EXPECT_EQ(std::count(before.begin(), before.end(), std::make_pair(int64_t{41}, 7)), 1);
  EXPECT_EQ(read_index_ids(path, 512).ids.size(), 41u);
  bool whole_needed = false;
  EXPECT_FALSE(prepare_index_changes(*new_index(512), path, {5}, &whole_needed).has_value());
  EXPECT_TRUE(whole_needed) << "changes are kept only beside a stamped file";

  const auto own = file_identity(path);
  ASSERT_TRUE(change_entries(path, {3, 5}, 9));
  EXPECT_NE(file_identity(path), own);
  auto now = state_of(path);
  EXPECT_EQ(now.size(), 41u);
  for (const int64_t id : {3, 5}) EXPECT_EQ(std::count(now.begin(), now.end(), std::make_pair(id, 9)), 1) << id;
  EXPECT_EQ(std::count(now.begin(), now.end(), std::make_pair(int64_t{41}, 7)), 1);
  std::unique_ptr<faiss::Index> by_faiss(faiss::read_index(path.c_str()));
  ASSERT_NE(by_faiss, nullptr);
  EXPECT_EQ(by_faiss->ntotal, 41);
  fs::copy_file(first_form, index_changes_path(path), fs::copy_options::overwrite_existing);
  EXPECT_EQ(state_of(path), now);
  // The next change is kept beside it.
  const auto folded = file_identity(path);
  ASSERT_TRUE(change_entries(path, {6}, 2));
  EXPECT_EQ(file_identity(path), folded);
}

// Each write of the changes is told apart from the one before: a copy of older
// changes of the same file put back (a backup or a sync tool) reads damaged, not as
// the file's state, and is never carried on into the next changes; so do changes of
// the first stored form beside a stamped file, which only the program before the
// stamp wrote.
TEST(IndexChanges, OlderChangesPutBackMakeTheFileDamaged) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& copy)> put_back;
  };
  const Case cases[] = {
      {"a copy of the changes before the last write",
       [](const std::string& path, const std::string& copy) {
         fs::copy_file(copy, index_changes_path(path), fs::copy_options::overwrite_existing);
       }},
      {"the empty changes of the first whole write",
       [](const std::string& path, const std::string&) {
         const std::string first = fs::path(path).parent_path() / "first.delta.index";
         fs::copy_file(first, index_changes_path(path), fs::copy_options::overwrite_existing);
       }},
      {"changes of the first stored form",
       [](const std::string& path, const std::string&) { write_unstamped_changes(path, {43}, {43}, 7); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("changes-older");
    make_database(dir);
    const std::string path = dir.file("0.index"), copy = dir.file("copy.delta.index");
    const IndexPtr index = write_pictures(path, 40);
    ASSERT_NE(index, nullptr);
    fs::copy_file(index_changes_path(path), dir.file("first.delta.index"));
    ASSERT_TRUE(change_entries(path, {41}, 7));
    fs::copy_file(index_changes_path(path), copy);
    ASSERT_TRUE(change_entries(path, {42}, 7));
    const auto whole = state_of(path);
    ASSERT_EQ(whole.size(), 42u);
    c.put_back(path, copy);
    const auto read = read_index_file(path, 512);
    EXPECT_EQ(read.status, IndexReadStatus::Damaged);
    EXPECT_NE(read.detail.find(index_changes_path(path)), std::string::npos) << read.detail;
    EXPECT_EQ(read_index_ids(path, 512).status, IndexReadStatus::Damaged);
    bool whole_needed = false;
    EXPECT_FALSE(prepare_index_changes(*new_index(512), path, {9}, &whole_needed).has_value());
    EXPECT_TRUE(whole_needed);
  }

  // Killed once the new changes are in place and before the older ones are named no
  // longer, the pair reads whole with the new changes; so it does after the write.
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed with the changes in place" : "written");
    TempDir dir("changes-older-kill");
    const std::string path = dir.file("0.index");
    ASSERT_NE(write_pictures(path, 40), nullptr);
    ASSERT_TRUE(change_entries(path, {41}, 7));
    IndexPtr state = changed_state(path, {42}, 8);
    ASSERT_TRUE(state);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (killed) set_crash_point_handler([](std::string_view point) {
          if (point == "index.changes_kept") ::_exit(3);
        });
      ::_exit(write_changed(*state, path, {42}) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), killed ? 3 : 0);
    const auto now = state_of(path);
    EXPECT_EQ(now.size(), 42u);
    EXPECT_EQ(std::count(now.begin(), now.end(), std::make_pair(int64_t{42}, 8)), 1);
    ASSERT_TRUE(change_entries(path, {43}, 6));
    EXPECT_EQ(state_of(path).size(), 43u);
  }
}

// ---- the record of what is current ----

// Copies of the files of a pair taken at one time and put back later, each with and
// without a fold of the changes into the whole file between: the pair reads damaged
// until a write makes it whole again, and then reads whole.
TEST(IndexRecord, APairPutBackReadsDamagedUntilAWholeWrite) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // what is put back: "base", "delta", "side"
    bool fold;
  };
  const Case cases[] = {
      {"an older delta", {"delta"}, false},
      {"an older delta after a fold", {"delta"}, true},
      {"an older pair", {"base", "delta"}, false},
      {"an older pair after a fold", {"base", "delta"}, true},
      {"an older delta with its side file", {"delta", "side"}, false},
      {"an older delta with its side file after a fold", {"delta", "side"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("record-put-back");
    make_database(dir);
    const std::string path = dir.file("0.index");
    const std::map<std::string, std::string> files{{"base", path},
                                                   {"delta", index_changes_path(path)},
                                                   {"side", index_io::current_changes_path(path)}};
    ASSERT_NE(write_pictures(path, 40), nullptr);
    ASSERT_TRUE(change_entries(path, {41}, 7));
    for (const auto& [name, file] : files)
      if (fs::exists(file)) fs::copy_file(file, dir.file("copy-" + name));
    if (c.fold) ASSERT_TRUE(change_entries(path, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 8));
    ASSERT_TRUE(change_entries(path, {42}, 7));
    ASSERT_EQ(state_of(path).size(), 42u);
    for (const std::string& name : c.files) {
      const std::string copy = dir.file("copy-" + name);
      if (fs::exists(copy)) fs::copy_file(copy, files.at(name), fs::copy_options::overwrite_existing);
    }
    const auto read = read_index_file(path, 512);
    EXPECT_EQ(read.status, IndexReadStatus::Damaged) << read.detail;
    EXPECT_EQ(read_index_ids(path, 512).status, IndexReadStatus::Damaged);
    bool whole_needed = false;
    EXPECT_FALSE(prepare_index_changes(*new_index(512), path, {9}, &whole_needed).has_value());
    EXPECT_TRUE(whole_needed);
    // Written whole again (as a build makes it), the pair reads whole, and goes on so.
    ASSERT_NE(write_pictures(path, 30), nullptr);
    EXPECT_EQ(state_of(path).size(), 30u);
    ASSERT_TRUE(change_entries(path, {31}, 7));
    EXPECT_EQ(state_of(path).size(), 31u);
  }
}

// A kill after each step of a whole write and of a write of the changes alone leaves
// a pair that reads whole, in the state before or after the write, and the next
// write goes on from it.
TEST(IndexRecord, AKillAfterEachStepOfAWriteLeavesAWholePair) {
  struct Case {
    const char* name;
    std::vector<int64_t> ids;  // changed: few keep changes, many fold
  };
  const Case cases[] = {{"the changes alone", {42}}, {"a fold", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 42}}};
  for (const Case& c : cases) {
    for (int kill_at = 1;; ++kill_at) {
      SCOPED_TRACE(std::string(c.name) + ", killed at step " + std::to_string(kill_at));
      TempDir dir("record-kill");
      make_database(dir);
      const std::string path = dir.file("0.index");
      ASSERT_NE(write_pictures(path, 40), nullptr);
      ASSERT_TRUE(change_entries(path, {41}, 7));
      const auto before = state_of(path);
      IndexPtr state = changed_state(path, c.ids, 8);
      ASSERT_TRUE(state);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        crash_exit_code = kill_at;
        set_crash_point_handler([](std::string_view point) {
          if (point == "index.read_between_the_files") return;
          if (--crash_exit_code == 0) ::_exit(3);
        });
        ::_exit(write_changed(*state, path, c.ids) ? 0 : 1);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      const auto now = state_of(path);
      std::vector<std::pair<int64_t, int>> after;
      {
        const auto written = read_index_file(path, 512);
        ASSERT_TRUE(written.ok()) << written.detail;
      }
      for (const auto& e : before)
        after.emplace_back(e.first, std::find(c.ids.begin(), c.ids.end(), e.first) != c.ids.end() ? 8 : e.second);
      if (std::find(c.ids.begin(), c.ids.end(), 42) != c.ids.end()) after.emplace_back(42, 8);
      std::sort(after.begin(), after.end());
      if (WEXITSTATUS(status) == 3) EXPECT_TRUE(now == before || now == after);
      else EXPECT_EQ(now, after);
      ASSERT_TRUE(change_entries(path, {43}, 6));
      EXPECT_EQ(state_of(path).size(), now.size() + 1);
      if (WEXITSTATUS(status) != 3) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_GT(kill_at, 2);
        break;
      }
    }
  }
}

// Where the record cannot be read for the system's reasons, the pair's read fails
// (to be tried again) and is not damage.
TEST(IndexRecord, ARecordThatCannotBeReadIsAFailedRead) {
  TempDir dir("record-failed");
  make_database(dir);
  const std::string path = dir.file("0.index");
  ASSERT_NE(write_pictures(path, 40), nullptr);
  ASSERT_TRUE(change_entries(path, {41}, 7));
  ASSERT_EQ(state_of(path).size(), 41u);
  // The database is not a file that opens.
  fs::rename(dir.file("img.db"), dir.file("img.db.kept"));
  fs::create_directory(dir.file("img.db"));
  const auto read = read_index_file(path, 512);
  EXPECT_EQ(read.status, IndexReadStatus::Failed) << read.message << " " << read.detail;
  EXPECT_EQ(read_index_ids(path, 512).status, IndexReadStatus::Failed);
  fs::remove(dir.file("img.db"));
  fs::rename(dir.file("img.db.kept"), dir.file("img.db"));
  EXPECT_EQ(state_of(path).size(), 41u);
}

// The side file of the older program, where it still decides (nothing recorded in
// the database), is a failed read when it cannot be read, and damage only when it
// does not read whole.
TEST(IndexRecord, ASideFileThatCannotBeOpenedIsAFailedRead) {
  TempDir dir("record-side");
  const std::string path = dir.file("0.index");
  ASSERT_NE(write_pictures(path, 40), nullptr);
  ASSERT_TRUE(change_entries(path, {41}, 7));
  const auto changes = index_io::read_changes(index_changes_path(path), 512);
  ASSERT_EQ(changes.status, IndexReadStatus::Ok);
  std::string error;
  ASSERT_TRUE(index_io::write_side_file({changes.changes.stamp, {changes.digest}}, path, &error)) << error;
  EXPECT_EQ(state_of(path).size(), 41u);
  // A side file the reader may not open.
  const std::string side = index_io::current_changes_path(path);
  fs::permissions(side, fs::perms::none);
  for (const std::string& p : {dir.str(), path, index_changes_path(path)}) pixorant::testsupport::let_others_read(p);
  {
    pixorant::testsupport::AsUnprivilegedUser nobody;
    if (nobody.ok()) {
      EXPECT_EQ(read_index_file(path, 512).status, IndexReadStatus::Failed);
    }
  }
  if (::geteuid() != 0) EXPECT_EQ(read_index_file(path, 512).status, IndexReadStatus::Failed);
}

// The first read after the older program, whose database records nothing: a pair is
// current only when its side file names exactly this file and these changes; the
// first write records the pair and takes the side file away.
TEST(IndexRecord, AnUpgradeTrustsOnlyASideFileThatNamesThePairExactly) {
  struct Case {
    const char* name;
    bool side;          // a side file is there
    bool names_it;      // it names these changes of this file
    IndexReadStatus expected;
  };
  const Case cases[] = {
      {"named exactly", true, true, IndexReadStatus::Ok},
      {"named another write of changes", true, false, IndexReadStatus::Damaged},
      {"no side file", false, false, IndexReadStatus::Damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("record-upgrade");
    make_database(dir);
    const std::string path = dir.file("0.index");
    ASSERT_NE(write_pictures(path, 40), nullptr);
    ASSERT_TRUE(change_entries(path, {41}, 7));
    // As the older program left it: no record.
    {
      ConnPool pool(dir.file("img.db"), 1);
      sqlite3* db = pool.get_connection();
      ASSERT_NE(db, nullptr);
      ASSERT_EQ(sqlite3_exec(db, "DROP TABLE index_current_table", nullptr, nullptr, nullptr), SQLITE_OK);
      pool.release_connection(db);
    }
    const auto changes = index_io::read_changes(index_changes_path(path), 512);
    ASSERT_EQ(changes.status, IndexReadStatus::Ok);
    index_io::ChangesDigest other = changes.digest;
    other[0] ^= 1;
    std::string error;
    if (c.side)
      ASSERT_TRUE(index_io::write_side_file({changes.changes.stamp, {c.names_it ? changes.digest : other}}, path, &error))
          << error;
    EXPECT_EQ(read_index_file(path, 512).status, c.expected);
    ASSERT_NE(write_pictures(path, 30), nullptr);
    EXPECT_EQ(state_of(path).size(), 30u);
    EXPECT_FALSE(fs::exists(index_io::current_changes_path(path)));
    EXPECT_EQ(index_io::read_record(path).status, index_io::RecordStatus::Recorded);
  }
}
