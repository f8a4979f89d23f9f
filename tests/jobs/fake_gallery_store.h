#pragma once
// The settings store as the scan queue sees it: records by folder, in stored order,
// and what the queue stored.

#include <string>
#include <utility>
#include <vector>

#include "jobs/gallery_store.h"

namespace jobs_test {

class FakeStore : public pixorant::GalleryStore {
 public:
  pixorant::JobParam get_category_dict(const std::string& category) override {
    for (const auto& [k, v] : records)
      if (k == category) return v;
    return pixorant::JobParam::object();
  }
  std::vector<std::string> get_category_dict_keys() override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : records) keys.push_back(k);
    return keys;
  }
  bool save_category_dict(pixorant::JobParam& job) override {
    for (const auto& f : refused)
      if (job.value("folder", pixorant::ordered_json("")) == f) return false;
    job["index_id"] = "0123456789abcdef0123456789abcdef";
    saved.push_back(job);
    return true;
  }
  void save_category_dict_complete(const pixorant::ProgressInfo& info) override { completed.push_back(info); }
  void save_category_index_complete(const pixorant::ProgressInfo& info) override { figures.push_back(info); }
  std::string unfinished_scan_mark(const std::string& /*category*/) override { return mark; }

  std::vector<std::pair<std::string, pixorant::JobParam>> records;
  std::vector<pixorant::JobParam> saved;
  // The record writes of these folders fail, as with the database locked past its
  // busy timeout.
  std::vector<std::string> refused;
  std::vector<pixorant::ProgressInfo> completed;
  // The re-identifications' final reports stored as the gallery's figures.
  std::vector<pixorant::ProgressInfo> figures;
  // The unfinished-scan mark of every gallery; "" for none.
  std::string mark;
};

}  // namespace jobs_test
