/*
 * Holds the helpers an index build uses for damaged files, for moving entries between faiss
 * indexes and for reading stored vector text. copy_entries gathers the chosen vectors and hands
 * them to add_unchanged, which does the adding. For damaged files, aside_name picks a free name
 * and, once the file is moved there, drop_older_asides deletes the earlier copies.
 */
#include "search/index_build_support.h"

#include <faiss/IndexIDMap.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "core/logger.h"
#include "core/text_forms.h"
#include "pipeline/picture_record.h"

namespace pixorant::index_build {

namespace fs = std::filesystem;

void console(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

void log_unusable(const std::string& path, const IndexReadResult& read) {
  app_log().error(path + ": " + read.message + (read.detail.empty() ? "" : " (" + read.detail + ")"));
}

std::optional<std::string> aside_name(const std::string& path) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string aside = path + ".damaged-" + std::to_string(now);
  std::error_code ec;
  // An error from exists also enters the loop, so that it ends in nullopt rather than in a name
  // not known to be free. If the plain name is taken, -1 is tried next, and so on up to -1000.
  for (int n = 1; fs::exists(fs::path(aside), ec) || ec; ++n) {
    if (ec || n > 1000) return std::nullopt;
    aside = path + ".damaged-" + std::to_string(now) + "-" + std::to_string(n);
  }
  return aside;
}

void drop_older_asides(const std::string& path, const std::string& kept) {
  const fs::path file(path);
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  const std::string prefix = file.filename().string() + ".damaged-";
  const std::string kept_name = fs::path(kept).filename().string();
  // Collected first and removed afterwards, so the folder does not change under the iterator.
  std::vector<fs::path> older;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name != kept_name) older.push_back(it->path());
  }
  for (const fs::path& p : older) {
    std::error_code rm;
    if (fs::remove(p, rm)) app_log().info("removed an older damaged copy: " + p.string());
  }
}

bool add_unchanged(faiss::IndexIDMap& into, const std::vector<int64_t>& ids, const std::vector<std::vector<float>>& vectors,
                   std::string* error) {
  if (ids.empty()) return true;
  try {
    std::vector<float> rows;
    rows.reserve(vectors.size() * static_cast<size_t>(into.d));
    // faiss reads one block of ids.size() rows of into.d floats, row i belonging to id i. Each
    // vector must therefore have exactly that width, and there must be one per id.
    for (const auto& v : vectors) rows.insert(rows.end(), v.begin(), v.end());
    std::vector<faiss::Index::idx_t> xids(ids.begin(), ids.end());
    into.add_with_ids(static_cast<faiss::Index::idx_t>(xids.size()), rows.data(), xids.data());
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

bool copy_entries(const faiss::IndexIDMap& from, const std::unordered_set<int64_t>& ids, faiss::IndexIDMap& into,
                  std::string* error) {
  std::vector<int64_t> take_ids;
  std::vector<std::vector<float>> vectors;
  try {
    for (faiss::Index::idx_t i = 0; i < from.ntotal; ++i) {
      const int64_t id = from.id_map[static_cast<size_t>(i)];
      if (!ids.count(id)) continue;
      vectors.emplace_back(static_cast<size_t>(from.d));
      // The inner index is asked by position, not by id. An id with several vectors has several
      // positions, and each is copied.
      from.index->reconstruct(i, vectors.back().data());
      take_ids.push_back(id);
    }
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  // Adding starts only after every read succeeded, so a failed reconstruct leaves the target index
  // untouched.
  return add_unchanged(into, take_ids, vectors, error);
}

bool file_gone(const std::optional<std::string>& path) {
  if (!path) return false;
  std::error_code ec;
  // The error_code overload does not throw. Only not_found counts, and since status follows links,
  // a link to a missing file is gone too.
  const auto st = fs::status(fs::path(*path), ec);
  return st.type() == fs::file_type::not_found;
}

std::vector<std::vector<float>> parse_vectors(int64_t id, const std::string& text, int emb_size, size_t* held) {
  std::vector<std::vector<float>> out;
  std::vector<StoredVector> stored = read_feature_text(text);
  // Counted before filtering, so the caller can tell a text without vectors from one whose vectors
  // are all unusable. Three stored vectors, one not finite and one of the wrong width, give held 3
  // and one vector returned.
  if (held) *held = stored.size();
  for (StoredVector& v : stored) {
    if (!v.finite) {
      app_log().warning(std::to_string(id) + " feature is None");
      continue;
    }
    if (static_cast<int>(v.values.size()) == emb_size) {
      out.push_back(std::move(v.values));
    } else {
      app_log().warning(std::to_string(id) + " feature len is error");
    }
  }
  return out;
}

}  // namespace pixorant::index_build
