#include "search/index_files.h"

#include <faiss/IndexFlat.h>
#include <faiss/index_io.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <unordered_set>

#include "core/crash_points.h"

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
  // ...and ours reads with plain faiss.
  ASSERT_TRUE(write_index_file(*read.index, dir.file("ours.index")));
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

// A file of `count` pictures, ids 1 to count, each on axis 1; the index written, or
// nullptr (with a failure) when it could not be.
IndexPtr write_pictures(const std::string& path, int64_t count) {
  auto index = new_index(512);
  std::vector<int64_t> ids;
  std::vector<std::vector<float>> vectors;
  for (int64_t id = 1; id <= count; ++id) ids.push_back(id), vectors.push_back(axis(1));
  EXPECT_TRUE(make_index_ip(*index, ids, vectors));
  if (!write_index_file(*index, path)) {
    ADD_FAILURE() << "cannot write " << path;
    return nullptr;
  }
  return index;
}

int crash_exit_code = 0;
void exit_at_changes_kept(std::string_view point) {
  if (point == "index.changes_kept") ::_exit(crash_exit_code);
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

  // Changes past a quarter of the file fold into it; a kill after the changes that
  // settle everything, before the whole file, reads the same.
  for (const int exit_code : {3, 0}) {
    SCOPED_TRACE(exit_code ? "killed before the whole file" : "whole");
    const std::string kept_file = dir.file("kept.index"), kept_changes = dir.file("kept.delta.index");
    fs::copy_file(path, kept_file, fs::copy_options::overwrite_existing);
    fs::copy_file(index_changes_path(path), kept_changes, fs::copy_options::overwrite_existing);
    const std::vector<int64_t> many{10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    IndexPtr state = changed_state(path, many, 8);
    ASSERT_TRUE(state);
    // The write alone runs in the child (no thread team survives a fork).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      crash_exit_code = exit_code;
      if (exit_code) set_crash_point_handler(exit_at_changes_kept);
      ::_exit(write_changed(*state, path, many) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), exit_code);
    auto now = state_of(path);
    for (int64_t id = 10; id <= 19; ++id)
      EXPECT_EQ(std::count(now.begin(), now.end(), std::make_pair(id, 8)), 1) << id;
    EXPECT_EQ(now.size(), expected.size());
    const std::string changes_of_fold = dir.file("fold.delta.index");
    if (exit_code == 0) {
      EXPECT_NE(file_identity(path), own) << "the changes were not folded into the file";
      EXPECT_FALSE(fs::exists(index_changes_path(path)));
      // Killed after the whole file and before its changes went: the same state.
      fs::copy_file(changes_of_fold, index_changes_path(path));
      EXPECT_EQ(state_of(path), now);
    } else {
      EXPECT_EQ(file_identity(path), own);
      fs::copy_file(index_changes_path(path), changes_of_fold);
      // Back to before, for the whole write.
      fs::copy_file(kept_file, path, fs::copy_options::overwrite_existing);
      fs::copy_file(kept_changes, index_changes_path(path), fs::copy_options::overwrite_existing);
    }
    // Only a killed writer leaves a temporary file, of the name the next build clears.
    std::vector<fs::path> temps;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) temps.push_back(e.path());
    EXPECT_EQ(temps.size(), exit_code ? 1u : 0u);
    for (const auto& t : temps) {
      EXPECT_EQ(t.filename().string().rfind("0.index.tmp-", 0), 0u) << t;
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
      {"a huge count", [&] {
         std::fstream f(changes, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(12);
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
