#pragma once
// What the window's searches need of the search engine: the subject crops of a query
// picture, a readability check of an index file and one query. The program's engine
// (Search with the installation's models) serves it through make_window_engine;
// tests give their own. Every operation may run on a pool thread.

#include <QString>

#include <memory>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "search/query_features.h"
#include "search/search.h"

namespace pixorant {

class SQLiteSQLAL;

class SearchEngine {
 public:
  virtual ~SearchEngine() = default;
  // The crops of `img`; `cid` "-2" asks for every subject.
  virtual QueryCrops main_body_detect(const cv::Mat& img, const std::string& cid, bool sub_class) = 0;
  // (true, "") when the index file reads, else (false, the reason).
  virtual std::pair<bool, std::string> check_index(const std::string& index_path) = 0;
  virtual SearchResult pic_search_pic(const std::string& index_path, const cv::Mat& img, const std::string& cid) = 0;
  // The Search behind this engine, for the window's `search`; null for other engines.
  virtual std::shared_ptr<Search> search() { return nullptr; }
};

// The engine over the installation's models, loaded now; it keeps `sql` alive. Null
// with `error` set when a model cannot be loaded.
std::shared_ptr<SearchEngine> make_window_engine(std::shared_ptr<SQLiteSQLAL> sql, std::string* error);

}  // namespace pixorant
