#include "search/faiss_retrieval.h"

#include <faiss/utils/distances.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/logger.h"
#include "db/sqlite_sqlal.h"
#include "search/flat_ip_scan.h"
#include "search/search_settings.h"

namespace pixorant {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Reads TOP_K and PERCENT of the search choices; false with `error` when one is
// missing or not a number.
bool read_choices(const ordered_json& param, int64_t& top_k, double& percent, std::string& error) {
  if (!param.is_object()) return error = "search_param is not a map", false;
  const auto p = param.find("PERCENT");
  if (p == param.end() || !p->is_number()) return error = "search_param has no number PERCENT", false;
  percent = p->get<double>();
  const auto k = param.find("TOP_K");
  if (k == param.end() || !k->is_number()) return error = "search_param has no number TOP_K", false;
  if (k->is_number_float()) {
    const double v = k->get<double>();
    if (!std::isfinite(v) || v != std::floor(v)) return error = "TOP_K is not a whole number", false;
    // Clamped like the integer forms: a double beyond the 64-bit range has no cast.
    top_k = static_cast<int64_t>(std::clamp(v, -9.0e18, 9.0e18));
  } else {
    top_k = k->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(k->get<uint64_t>(), INT64_MAX))
                                    : k->get<int64_t>();
  }
  return true;
}

}  // namespace

bool search_first_row(const faiss::Index& index, const std::vector<std::vector<float>>& query, int64_t top_k,
                      std::vector<float>& sims, std::vector<int64_t>& ids, std::string* error) {
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  if (query.empty()) return fail("empty query");
  const auto d = static_cast<size_t>(index.d);
  for (const auto& row : query)
    if (row.size() != d)
      return fail("query vector of " + std::to_string(row.size()) + " values, expected " + std::to_string(d));
  if (top_k <= 0) return fail("TOP_K must be greater than 0, got " + std::to_string(top_k));
  // One query is one scan of the vectors: a team of threads for it (or for scaling
  // the query) only wakes threads that then spin, and on a busy machine it waits for
  // the slowest. The thread count is this thread's own setting, put back afterwards;
  // the scan and its order are the same.
  struct OneThread {
    const int before = omp_get_max_threads();
    OneThread() { omp_set_num_threads(1); }
    ~OneThread() { omp_set_num_threads(before); }
  } one_thread;
  std::vector<float> q = query.front();
  faiss::fvec_renorm_L2(d, 1, q.data());
  // Positions past the stored entries only ever hold fillers.
  const int64_t k = std::min<int64_t>(top_k, std::max<int64_t>(index.ntotal, 1));
  sims.assign(static_cast<size_t>(k), 0.0f);
  std::vector<faiss::Index::idx_t> labels(static_cast<size_t>(k), -1);
  try {
    // The vectorised pass where it gives exactly faiss' answer, faiss' scan elsewhere.
    if (!search_flat_ip_exactly(index, q.data(), k, sims.data(), labels.data()))
      index.search(1, q.data(), k, sims.data(), labels.data());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  ids.assign(labels.begin(), labels.end());
  return true;
}

FaissRetrieval::FaissRetrieval(SQLiteSQLAL& sql, SearchParamFn search_param)
    : sql_(sql), search_param_(std::move(search_param)), cache_(2, index_dimension()) {
  if (!search_param_) search_param_ = [] { return current_search_param(); };
}

FaissRetrieval::~FaissRetrieval() = default;

IndexLoadResult FaissRetrieval::load_cached(const std::string& index_path, bool keep) {
  const auto t0 = Clock::now();
  IndexLoadResult out;
  CachedIndexRead read = cache_.get(index_path, keep);
  switch (read.status) {
    case IndexReadStatus::Ok:
      app_log().info("***** load indexing, Indexed " + std::to_string(read.index->ntotal) + " documents " +
                     float_repr(seconds_since(t0)) + "s *****");
      out.ok = true;
      out.index = std::move(read.index);
      return out;
    case IndexReadStatus::Missing:
      app_log().error(index_path + " 索引不存在");
      break;
    case IndexReadStatus::Damaged:
      app_log().error(kIndexDamagedMessage);
      app_log().debug(index_path + ": " + read.detail);
      break;
    case IndexReadStatus::Failed:
      app_log().error(read.message);
      break;
  }
  out.message = std::move(read.message);
  return out;
}

IndexLoadResult FaissRetrieval::load(const std::string& index_path) { return load_cached(index_path, false); }

IndexLoadResult FaissRetrieval::load_index(const std::string& index_path) {
  app_log().info("load index " + index_path);
  return load(index_path);
}

RetrieveResult FaissRetrieval::retrieve(const std::string& index_path,
                                        const std::vector<std::vector<float>>& query_vector) {
  RetrieveResult out;
  int64_t top_k = 0;
  double percent = 0;
  ordered_json param;
  try {
    param = search_param_();
  } catch (const std::exception& e) {
    out.message = e.what();
    return out;
  }
  if (!read_choices(param, top_k, percent, out.message)) return out;

  IndexLoadResult loaded = load_cached(index_path, true);
  if (!loaded.ok) {
    out.message = std::move(loaded.message);
    out.load_failed = true;
    return out;
  }
  // An entry whose id names no row (left by a crash or damage until the next build
  // mends its file) must not take a hit's place: the search asks for as many more as
  // it met, until TOP_K entries with rows are in hand or the index has no more.
  const faiss::IndexIDMap& index = *loaded.index;
  std::vector<float> sims;
  std::vector<int64_t> ids;
  std::unordered_map<int64_t, std::string> paths;
  int64_t asked = top_k;
  for (;;) {
    if (!search_first_row(index, query_vector, asked, sims, ids, &out.message)) return out;
    std::vector<int64_t> unseen;
    for (const auto id : ids)
      if (id > 0 && !paths.count(id)) unseen.push_back(id);
    std::sort(unseen.begin(), unseen.end());
    unseen.erase(std::unique(unseen.begin(), unseen.end()), unseen.end());
    std::string lookup_error;
    const Rows found = sql_.select_paths(unseen, 1000, &lookup_error);
    if (!lookup_error.empty()) {
      // Hits whose paths could not be read are not "no hits".
      out.message = "查询失败: " + lookup_error;
      return out;
    }
    for (const Row& row : found) {
      if (row.size() < 2) continue;
      const auto id = db_int(row[0]);
      auto path = db_text(row[1]);
      if (id && path) paths.emplace(*id, std::move(*path));
    }
    // A picture has several entries (its subjects and its whole picture), and the
    // hits are one per picture: the entries of a picture already met count once.
    // Every place up to the index's size holds a stored entry, whatever its id:
    // damage may have made an id zero, negative or even -1, and such an entry takes
    // no hit's place either; only places past the last entry are faiss' fillers.
    int64_t pictures = 0;
    std::unordered_set<std::string_view> met;
    for (const auto id : ids) {
      const auto it = id > 0 ? paths.find(id) : paths.end();
      if (it != paths.end() && met.insert(it->second).second) ++pictures;
    }
    if (pictures >= top_k || asked >= index.ntotal) break;
    // At least double what was asked, so that many entries of few pictures cost a
    // few rounds, not one round per missing picture.
    asked = std::min<int64_t>(index.ntotal, std::max(asked * 2, asked + (top_k - pictures)));
  }
  // The entries of the first TOP_K pictures that have rows, in their order.
  std::vector<float> kept_sims;
  std::vector<int64_t> kept_ids;
  std::unordered_set<std::string_view> kept_paths;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] <= 0) continue;
    const auto it = paths.find(ids[i]);
    if (it == paths.end()) {
      app_log().debug("ids is None " + std::to_string(ids[i]));
      continue;
    }
    if (!kept_paths.count(it->second) && static_cast<int64_t>(kept_paths.size()) >= top_k) break;
    kept_paths.insert(it->second);
    kept_sims.push_back(sims[i]);
    kept_ids.push_back(ids[i]);
  }
  std::fprintf(stderr, "检索到的id数量: %zu\n", ids.size());
  out.hits = score_hits(kept_sims, kept_ids, paths, percent);
  out.ok = true;
  return out;
}

std::pair<std::optional<std::string>, std::optional<std::string>> FaissRetrieval::get_img_feature(int64_t id_name) {
  QueryResult q = sql_.select_path(id_name);
  if (!q.flag) {
    app_log().error(std::to_string(id_name) + q.error_msg);
    return {std::nullopt, std::nullopt};
  }
  if (q.res.empty() || q.res.front().size() < 2) return {std::nullopt, std::nullopt};
  return {db_text(q.res.front()[0]), db_text(q.res.front()[1])};
}

}  // namespace pixorant
