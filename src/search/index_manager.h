#pragma once
// Edits existing index files: reads the all-galleries file (or one gallery's file),
// removes the entries of given picture ids in memory and writes the file back whole.
// The gallery deletion takes each batch of its pictures' ids out of "0.index" this way.
//
// From a successful load until the matching save (or the end of the object) the
// writers' lock of the data index folder is held, so an index build of another
// gallery cannot write the file in between and lose this edit, or have its own
// entries lost by it. Removals made after a save are applied at the next save to the
// file as it is then.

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
    // The lock has been held since the file was read, so memory matches the file
    // plus our own removals.
    bool fresh = false;
    // Ids removed since the last load or save, replayed on a newer file at the save.
    std::vector<int64_t> removed;
  };
  bool load_into(Slot& slot, const std::string& path, std::string* error);
  void remove_from(Slot& slot, const std::vector<int64_t>& ids);
  bool save_from(Slot& slot, std::string* error);
  bool take_lock(std::string* error);
  void release_lock_if_idle();

  std::optional<std::string> index_path_;
  std::string all_index_path_;
  GalleryPathFn gallery_path_;
  Slot gallery_;
  Slot all_;
  std::unique_ptr<IndexWriteLock> lock_;
};

}  // namespace pixorant
