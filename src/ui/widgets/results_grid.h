#pragma once
// What the window asks of the results page's picture grid, and the result lists of
// the latest search that the grid shows one at a time. The grid implements the
// interface; the window reaches it through its `image_show_right`.

#include <QString>

#include <utility>

#include "ui/widgets/paged_view/paged_view.h"

namespace pixorant {

class ResultsGrid {
 public:
  virtual ~ResultsGrid() = default;

  // The grid's `is_init`: 0 until init_table has run once, then 1.
  virtual int results_is_init() const = 0;
  // First fill: keeps the list, builds the tool row and page bar, shows page 1.
  virtual void init_table(const PictureRecords& image_info_list) = 0;
  // Later fills: back to page 1 with the new list, shown again if it was hidden.
  virtual void update_table(const PictureRecords& image_info_list) = 0;
};

// The result list (records with `path`, `score`, `main_body`, best first) of each
// query crop of the latest search, keyed by the crop's path, in the order the
// search produced them.
class SearchImageList {
 public:
  // Sets the list under `path`; a new path goes last, a known one keeps its place.
  void insert(const QString& path, PictureRecords results) {
    for (auto& entry : entries_)
      if (entry.first == path) {
        entry.second = std::move(results);
        return;
      }
    entries_.append({path, std::move(results)});
  }
  // The list under `path`, or null.
  const PictureRecords* find(const QString& path) const {
    for (const auto& entry : entries_)
      if (entry.first == path) return &entry.second;
    return nullptr;
  }
  QStringList keys() const {
    QStringList out;
    for (const auto& entry : entries_) out << entry.first;
    return out;
  }
  qsizetype size() const { return entries_.size(); }
  bool isEmpty() const { return entries_.isEmpty(); }
  void clear() { entries_.clear(); }

 private:
  QList<std::pair<QString, PictureRecords>> entries_;
};

}  // namespace pixorant
