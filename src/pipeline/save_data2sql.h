#pragma once
// The record writer of a scan job: stores each picture record's row and writes the
// picture's thumbnail (at most 200 x 200, or the white placeholder, with the EXIF
// summary of the picture). A record counts as stored only with its thumbnail: when
// the thumbnail cannot be written the row is taken out again, so that the next
// scan reads the picture afresh instead of storing it a second time.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/db_types.h"
#include "db/sqlite_sqlal.h"
#include "pipeline/picture_record.h"

namespace pixorant {

class SaveData2Sql {
 public:
  struct Options {
    // The thumbnail switch; null: the cached setting "thumbnail_Switch" (1: real
    // thumbnails, 0: the white placeholder for every picture).
    std::function<bool()> thumbnail_switch;
  };

  // `sql` is lent for the object's whole life and never closed here.
  explicit SaveData2Sql(SQLiteSQLAL& sql, Options options = {});

  // Stores the record's row, then its thumbnail. (1, "") when both are done;
  // (0, the database's duplicate message) when the id exists already; (-1, the
  // error text) when the row could not be stored, the record is empty, or the
  // thumbnail could not be written (the row is then removed again). No thumbnail is
  // written for a row that was not stored.
  ExecuteResult save_sql_data(const ImageFeatureRecord& data);

  // Stores the records as save_sql_data does, each with its result, in one
  // transaction (one commit instead of one per record). When `stop` answers true
  // before a record, that record and the rest are left out (the results are fewer).
  // A failing record changes nothing for the others: when the batch cannot be kept
  // whole (its transaction ended early or did not commit), every record is stored on
  // its own commit instead.
  std::vector<ExecuteResult> save_batch(const std::vector<ImageFeatureRecord>& records,
                                        const std::function<bool()>& stop = {});

  // Writes the record's thumbnail into its thumbnail folder (which must exist) and
  // gives its path; nullopt after a failure, which is logged and put in `error`.
  std::optional<std::filesystem::path> create_thumbnail(const ImageFeatureRecord& data, std::string* error = nullptr);

  // With `del_sql`, deletes the stored rows of the record's picture in its gallery.
  void del_image_path(const ImageFeatureRecord& data, bool del_sql);

 private:
  bool thumbnail_switch_on() const;
  struct RowWrites;
  ExecuteResult save_record(const ImageFeatureRecord& data, const RowWrites& writes);

  SQLiteSQLAL& sql_;
  Options options_;
};

}  // namespace pixorant
