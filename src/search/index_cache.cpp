/*
 * Serves loaded indexes from a short list ordered by last use, comparing the stored identity with
 * that of the files on disk at each request. The mutex guards only the list; a returned index is
 * shared and const, so it outlives eviction or clear for whoever holds it.
 */
#include "search/index_cache.h"

namespace pixorant {

IndexCache::IndexCache(size_t capacity, int dim) : capacity_(capacity), dim_(dim) {}

CachedIndexRead IndexCache::get(const std::string& path, bool keep) {
  CachedIndexRead out;
  const auto identity = index_file_identity(path);
  {
    std::lock_guard lk(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->path != path) continue;
      if (identity && *identity == it->identity) {
        entries_.splice(entries_.begin(), entries_, it);
        out.status = IndexReadStatus::Ok;
        out.index = entries_.front().index;
        out.from_cache = true;
        return out;
      }
      entries_.erase(it);
      break;
    }
  }
  // Read outside the lock: a slow read must not hold up users of other files.
  auto read = read_index_file(path, dim_);
  out.status = read.status;
  out.message = std::move(read.message);
  out.detail = std::move(read.detail);
  if (!read.ok()) return out;
  out.index = SharedIndex(std::move(read.index));
  if (keep && capacity_ > 0) {
    std::lock_guard lk(mutex_);
    // Another thread may have stored the same path during the unlocked read, so its entry goes
    // first.
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
    // Kept under the identity of the files actually opened; the one taken at the start may be
    // older.
    entries_.push_front(Entry{path, read.identity, out.index});
    while (entries_.size() > capacity_) entries_.pop_back();
  }
  return out;
}

void IndexCache::clear() {
  std::lock_guard lk(mutex_);
  entries_.clear();
}

size_t IndexCache::size() const {
  std::lock_guard lk(mutex_);
  return entries_.size();
}

}  // namespace pixorant
