#pragma once
// Answers one query vector against one index file: the TOP_K nearest stored vectors,
// their ids turned into picture paths, scored in percent, the best hit of each path
// kept when it reaches PERCENT.
//
// A loaded index is kept while its file is unchanged (same identity, size and
// modification time) and read again as soon as a build replaces it, so a search
// never waits for a large file it has already read and still sees every new build.

#include <QObject>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text_forms.h"
#include "search/index_cache.h"
#include "search/search_hit.h"

namespace pixorant {

class SQLiteSQLAL;

// (flag, payload) of reading an index file: the index, or the message.
struct IndexLoadResult {
  bool ok = false;
  SharedIndex index;
  std::string message;
};

// (flag, payload) of one retrieval: the hit list (possibly empty), or the message.
struct RetrieveResult {
  bool ok = false;
  RList hits;
  std::string message;
  bool load_failed = false;  // the message is load()'s (already logged)
};

// The first row of `query` (every row must be index.d wide) scaled to unit length
// and searched for `top_k` neighbours: similarities and ids, best first, -1 where the
// index holds fewer entries. False with `error` for a bad query or top_k.
bool search_first_row(const faiss::Index& index, const std::vector<std::vector<float>>& query, int64_t top_k,
                      std::vector<float>& sims, std::vector<int64_t>& ids, std::string* error);

class FaissRetrieval : public QObject {
  Q_OBJECT

 public:
  // The current search choices, {"TOP_K": n, "PERCENT": x}.
  using SearchParamFn = std::function<ordered_json()>;

  // `sql` is not owned and must outlive this object. Without `search_param` the
  // choices come from the process's observable settings.
  explicit FaissRetrieval(SQLiteSQLAL& sql, SearchParamFn search_param = {});
  ~FaissRetrieval() override;

  // Reads the index file at `index_path`: (true, index), or (false, "索引不存在") for
  // no file, (false, "索引文件损坏，请联系客服解决") for a damaged or foreign one, or
  // (false, the error's text). Does not keep what it reads.
  IndexLoadResult load(const std::string& index_path);
  // Logs "load index <path>", then load().
  IndexLoadResult load_index(const std::string& index_path);

  // The hit list of `query_vector` (one row of 512; further rows are not searched) in
  // the file at `index_path`, with TOP_K and PERCENT read now. Never throws: a failed
  // load, a bad query or bad search choices come back as (false, message).
  RetrieveResult retrieve(const std::string& index_path, const std::vector<std::vector<float>>& query_vector);

  // (path, main_body) of one record; (nullopt, nullopt) when there is none or the
  // query fails (logged).
  std::pair<std::optional<std::string>, std::optional<std::string>> get_img_feature(int64_t id_name);

  SQLiteSQLAL& sql() const { return sql_; }

 private:
  IndexLoadResult load_cached(const std::string& index_path, bool keep);

  SQLiteSQLAL& sql_;
  SearchParamFn search_param_;
  IndexCache cache_;
};

}  // namespace pixorant
