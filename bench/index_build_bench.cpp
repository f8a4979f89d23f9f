// The index build alone, on the real encrypted picture table and index files, for
// what a scan's last step costs at sizes a scan of real pictures takes minutes to
// reach:
//
//   index_build_bench [--pictures N] [--scans K] [--add] [--work DIR]
//
// A gallery of N pictures (hard links to one file, each its own row with a stored
// vector text as the scan writes it, in the scan's id order and batches) is built
// once: the build's seconds and the database file after it. With --scans K it is
// then scanned K - 1 times more, a tenth of its pictures read again each time (their
// rows replaced by rows of new ids and texts, as a rescan of changed pictures does),
// and the file's size after each build is printed against its size after the first.
// With --add, a gallery of 10 pictures is then added beside the N (rows and entries
// already built) three times: the quickest build and the bytes it read (this
// process's read calls, /proc/self/io), with the same add beside an empty library.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/settings.h"
#include "core/text_forms.h"
#include "db/conn_pool.h"
#include "db/gallery_key.h"
#include "db/sqlite_sqlal.h"
#include "pipeline/picture_record.h"
#include "search/index_builder.h"
#include "random_vectors.h"

using namespace pixorant;
using pixorant::test::random_unit;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Args {
  int pictures = 100000;
  int scans = 1;
  bool add = false;
  std::string work = "/tmp/pixorant-index-build-bench";
};

bool parse_int(const char* text, int& out) {
  const std::string s(text);
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

// This process's bytes read through read calls so far.
int64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

int64_t bytes_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

class Library {
 public:
  explicit Library(const fs::path& work) : work_(work) {
    fs::create_directories(data());
    reopen();
  }
  fs::path data() const { return work_ / "data"; }
  fs::path db() const { return data() / "img.db"; }
  // A new pool and table object: the next statements read their pages anew, as a
  // job process does.
  void reopen() {
    sql.reset();
    pool.reset();
    pool = std::make_shared<ConnPool>(db().string(), 2);
    std::string error;
    sql = SQLiteSQLAL::create(pool, &error);
    if (!sql) {
      std::fprintf(stderr, "database: %s\n", error.c_str());
      std::exit(1);
    }
  }

  // `count` rows of new ids in `folder` (hard links to one picture), with vector
  // texts, stored 2,000 a transaction as the scan stores them. Their ids.
  std::vector<int64_t> add_rows(const fs::path& folder, int count, bool with_texts, std::mt19937& gen) {
    fs::create_directories(folder);
    std::vector<int64_t> ids;
    for (int start = 0; start < count; start += 2000) {
      const int n = std::min(2000, count - start);
      const ExecuteResult r = sql->conn_pool().transaction([&](Transaction& tx) {
        for (int i = 0; i < n; ++i) {
          const int64_t id = next_id_++;
          PictureRecord row;
          row.id = id;
          row.file_name = "p" + std::to_string(id) + ".jpg";
          row.path = (folder / row.file_name).string();
          row.folder = folder.string();
          // A file takes at most 65,000 links (ext4): one picture file per 50,000.
          const fs::path picture = work_ / ("picture-" + std::to_string((id - kFirstId) / 50000) + ".jpg");
          if (!fs::exists(picture)) std::ofstream(picture) << "picture";
          if (::link(picture.c_str(), row.path.c_str()) != 0 && errno != EEXIST) {
            return ExecuteResult{-1, "link " + row.path};
          }
          if (with_texts) row.img_feature = feature_text({{0, random_unit(gen)}});
          const ExecuteResult added = sql->add_data(tx, row);
          if (!added.ok()) return added;
          ids.push_back(id);
        }
        return ExecuteResult{1, {}};
      });
      if (!r.ok()) {
        std::fprintf(stderr, "rows: %s\n", r.error_msg.c_str());
        std::exit(1);
      }
    }
    return ids;
  }

  // One build of `folder` into "<name>.index" and "0.index": its seconds and bytes read.
  std::pair<double, int64_t> build(const fs::path& folder, const std::string& name) {
    reopen();
    ordered_json progress{{"sqlite", false}, {"folder", gallery_key(folder.string())}};
    IndexBuilder::Options o;
    o.index_path = (data() / (name + ".index")).string();
    o.all_index_path = (data() / "0.index").string();
    o.del_thumbnail_path = [](const std::vector<std::string>&) {};
    const int64_t read0 = bytes_read();
    const auto t0 = Clock::now();
    IndexBuilder b(*sql, gallery_key(folder.string()), {}, progress, {}, o);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const int64_t read = bytes_read() - read0;
    if (!b.ok()) {
      std::fprintf(stderr, "build: %s\n", b.error().c_str());
      std::exit(1);
    }
    return {seconds, read};
  }

  // The database's file, its journal included.
  int64_t db_bytes() const { return bytes_of(db()) + bytes_of(db().string() + "-journal") + bytes_of(db().string() + "-wal"); }

  std::shared_ptr<ConnPool> pool;
  std::unique_ptr<SQLiteSQLAL> sql;

 private:
  fs::path work_;
  static constexpr int64_t kFirstId = int64_t{1} << 40;
  int64_t next_id_ = kFirstId;
};

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    const bool has_value = i + 1 < argc;
    bool good = true;
    if (k == "--pictures" && has_value) good = parse_int(argv[++i], args.pictures) && args.pictures > 0;
    else if (k == "--scans" && has_value) good = parse_int(argv[++i], args.scans) && args.scans > 0;
    else if (k == "--work" && has_value) args.work = argv[++i];
    else if (k == "--add") args.add = true;
    else good = false;
    if (!good) {
      std::fprintf(stderr, "usage: %s [--pictures N] [--scans K] [--add] [--work DIR]\n", argv[0]);
      return 2;
    }
  }
  const fs::path work(args.work);
  fs::remove_all(work);
  fs::create_directories(work);
  Settings::set_key_file((work / "keys.ini").string());
  Logger::set_default_log_file((work / "build.log").string());
  Logger logger((work / "build.log").string(), false, false);

  std::mt19937 gen(71);
  Library lib(work);
  const fs::path gallery = work / "gallery";
  std::vector<int64_t> ids = lib.add_rows(gallery, args.pictures, true, gen);
  const int64_t stored = lib.db_bytes();
  const auto [first_seconds, first_read] = lib.build(gallery, "g");
  const int64_t first = lib.db_bytes();
  std::printf("build of %d pictures: %.2f s (database %.1f MB with the texts, %.1f MB after)\n", args.pictures,
              first_seconds, stored / 1e6, first / 1e6);
  std::fflush(stdout);

  for (int scan = 2; scan <= args.scans; ++scan) {
    // A tenth of the pictures changed: their rows go, new rows with new texts come.
    std::shuffle(ids.begin(), ids.end(), gen);
    const size_t changed = ids.size() / 10;
    std::vector<int64_t> gone(ids.end() - static_cast<std::ptrdiff_t>(changed), ids.end());
    ids.resize(ids.size() - changed);
    if (const ExecuteResult r = lib.sql->del_data_ids(gone); !r.ok()) {
      std::fprintf(stderr, "delete: %s\n", r.error_msg.c_str());
      return 1;
    }
    for (const int64_t id : gone) fs::remove(gallery / ("p" + std::to_string(id) + ".jpg"));
    const std::vector<int64_t> added = lib.add_rows(gallery, static_cast<int>(changed), true, gen);
    ids.insert(ids.end(), added.begin(), added.end());
    const auto [seconds, read] = lib.build(gallery, "g");
    const int64_t now = lib.db_bytes();
    std::printf("scan %d (a tenth changed): build %.2f s, database %.1f MB, %.3f of its size after the first\n",
                scan, seconds, now / 1e6, static_cast<double>(now) / static_cast<double>(first));
    std::fflush(stdout);
  }

  if (args.add) {
    // Beside the built gallery, then beside nothing (a library of its own).
    for (const bool beside : {true, false}) {
      const fs::path where = beside ? work : work / "alone";
      std::unique_ptr<Library> own;
      if (!beside) own = std::make_unique<Library>(where);
      Library& l = beside ? lib : *own;
      double best = -1;
      int64_t best_read = 0;
      for (int attempt = 0; attempt < 3; ++attempt) {
        const fs::path small = where / ("small-" + std::to_string(attempt));
        l.add_rows(small, 10, true, gen);
        const auto [seconds, read] = l.build(small, "s" + std::to_string(attempt));
        if (best < 0 || seconds < best) best = seconds, best_read = read;
      }
      std::printf("adding a 10-picture gallery beside %d pictures: %.3f s, %.0f KB read\n", beside ? args.pictures : 0,
                  best, best_read / 1e3);
    }
  }
  fs::remove_all(work);
  return 0;
}
