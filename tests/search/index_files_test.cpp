#include "search/index_files.h"

#include <faiss/IndexFlat.h>
#include <faiss/index_io.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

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
