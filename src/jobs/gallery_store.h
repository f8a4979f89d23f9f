#pragma once
// What the scan job queue uses of the settings store: gallery records read as
// fresh copies, a new gallery's record stored when its job starts, and a completed
// scan's outcome stored in the record.

#include <memory>
#include <string>
#include <vector>

#include "jobs/scan_messages.h"

namespace pixorant {

class GalleryStore {
 public:
  virtual ~GalleryStore() = default;
  // A copy of the record stored under the resolved folder, or an empty map.
  virtual JobParam get_category_dict(const std::string& category) = 0;
  // The stored gallery folders, in their stored order.
  virtual std::vector<std::string> get_category_dict_keys() = 0;
  // Gives the map a new "index_id" and stores it under its resolved folder when
  // that folder exists; false when nothing was stored (no folder, a failed write).
  virtual bool save_category_dict(JobParam& recognition_param) = 0;
  // The same for a gallery that has a record already: its index_id stays.
  virtual bool save_category_dict_again(JobParam& recognition_param) { return save_category_dict(recognition_param); }
  // Stores a normally ended scan's outcome (folder time, completion flag, figures).
  virtual void save_category_dict_complete(const ProgressInfo& progress_info) = 0;
  // Stores what a re-identification's final report says of the whole gallery: its
  // searchable and its failed pictures (its other figures count the pictures it read).
  virtual void save_category_index_complete(const ProgressInfo& progress_info) = 0;
  // The file that marks a scan of the gallery as begun and not yet ended normally;
  // empty: no marks are kept.
  virtual std::string unfinished_scan_mark(const std::string& /*category*/) { return {}; }
};

// The process's settings store behind the interface above.
std::shared_ptr<GalleryStore> settings_gallery_store(const std::string& setting_path = "Setting.ini");

}  // namespace pixorant
