#pragma once
// Loaded index files kept between queries while their file is unchanged, so a search
// does not read a large file again for every crop, yet always sees the latest build
// (a rewrite replaces the file, which changes its identity, size or time).

#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "search/index_files.h"

namespace pixorant {

using SharedIndex = std::shared_ptr<const faiss::IndexIDMap>;

struct CachedIndexRead {
  IndexReadStatus status = IndexReadStatus::Failed;
  SharedIndex index;        // set when Ok
  std::string message;      // as read_index_file gives it
  std::string detail;
  bool from_cache = false;  // no file was read
  bool ok() const { return status == IndexReadStatus::Ok; }
};

class IndexCache {
 public:
  // Keeps at most `capacity` files (the most recently used ones).
  explicit IndexCache(size_t capacity = 2, int dim = 512);

  // The index of the file at `path`: the kept one when the file is the one that was
  // read, else read afresh (and kept only when `keep`). A file that is gone or no
  // longer reads is dropped from the cache.
  CachedIndexRead get(const std::string& path, bool keep);

  void clear();
  size_t size() const;

 private:
  struct Entry {
    std::string path;
    FileIdentity identity;
    SharedIndex index;
  };
  size_t capacity_;
  int dim_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
};

}  // namespace pixorant
