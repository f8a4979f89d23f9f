#pragma once
// Edits existing index files: reads the all-galleries file (or one gallery's file),
// removes the entries of given picture ids in memory and writes the file back whole.
// The gallery deletion takes each batch of its pictures' ids out of "0.index" this way.
//
// A save holds the writers' lock of the data index folder while it reads the file as
// it is then, takes out every id removed since the load (or the last save) and writes
// it back, so an index build that wrote the file in between keeps its entries and
// this edit is not lost either. Between calls no lock is held: a manager that loaded
// and is never saved holds up no build.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "search/index_files.h"

namespace pixorant {

class IndexManager {
 public:
  // The gallery index path of a gallery folder; empty when it has none.
  using GalleryPathFn = std::function<std::string(const std::string& category)>;

  // The paths of the process's settings store: all_index_path (id 0) is fixed now,
  // a gallery's path is looked up at load_index. Reads no index file.
  IndexManager();
  // `all_index_path` is fixed here; `gallery_path` names a gallery's file for load_index.
  explicit IndexManager(std::string all_index_path, GalleryPathFn gallery_path = {});
  ~IndexManager();
  IndexManager(const IndexManager&) = delete;
  IndexManager& operator=(const IndexManager&) = delete;

  // True when the file at all_index_path was read into all_index. False when there is
  // no file (nothing else changes) or it could not be read; then `error` (when given)
  // holds the reason ("索引文件损坏，请联系客服解决" for a damaged file), else stays empty.
  bool load_all_index(std::string* error = nullptr);
  // Removes every entry of these ids from all_index, in memory. Nothing without a load.
  void remove_all(const std::vector<int64_t>& ids);
  // Writes all_index to all_index_path (atomically). False with `error` on failure.
  bool save_all_index(std::string* error = nullptr);

  // The same for one gallery's file, named by `gallery_path(category)`.
  bool load_index(const std::string& category, std::string* error = nullptr);
  void remove(const std::vector<int64_t>& ids);
  bool save_index(std::string* error = nullptr);

  const std::optional<std::string>& index_path() const { return index_path_; }
  const std::string& all_index_path() const { return all_index_path_; }
  const faiss::IndexIDMap* index() const { return gallery_.index.get(); }
  const faiss::IndexIDMap* all_index() const { return all_.index.get(); }

 private:
  struct Slot {
    IndexPtr index;
    std::string path;
    // Ids removed since the last load or save, replayed on the file at the save.
    std::vector<int64_t> removed;
  };
  bool load_into(Slot& slot, const std::string& path, std::string* error);
  void remove_from(Slot& slot, const std::vector<int64_t>& ids);
  bool save_from(Slot& slot, std::string* error);

  std::optional<std::string> index_path_;
  std::string all_index_path_;
  GalleryPathFn gallery_path_;
  Slot gallery_;
  Slot all_;
};

}  // namespace pixorant
