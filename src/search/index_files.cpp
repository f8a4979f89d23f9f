#include "search/index_files.h"

#include <faiss/IndexFlat.h>
#include <faiss/impl/FaissException.h>
#include <faiss/impl/IDSelector.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <faiss/utils/distances.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <string_view>
#include <unordered_map>

#include "core/crash_points.h"
#include "core/settings.h"

namespace pixorant {

namespace fs = std::filesystem;
using idx_t = faiss::Index::idx_t;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<int64_t>(st.st_size);
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return id;
}

// Reads the fixed-size fields of faiss's serialisation in the byte order it writes
// them (the machine's own), keeping count of what is left of the file.
class LayoutReader {
 public:
  LayoutReader(FILE* f, int64_t size) : f_(f), left_(size) {}

  bool bytes(void* out, size_t n) {
    if (left_ < static_cast<int64_t>(n)) return false;
    if (std::fread(out, 1, n, f_) != n) return false;
    left_ -= static_cast<int64_t>(n);
    return true;
  }
  template <class T>
  bool value(T& out) { return bytes(&out, sizeof out); }
  bool skip(int64_t n) {
    if (n < 0 || left_ < n) return false;
    if (std::fseek(f_, static_cast<long>(n), SEEK_CUR) != 0) return false;
    left_ -= n;
    return true;
  }
  int64_t left() const { return left_; }

 private:
  FILE* f_;
  int64_t left_;
};

struct IndexHeader {
  int32_t d = 0;
  int64_t ntotal = 0;
  int32_t metric = -1;
};

bool read_header(LayoutReader& r, IndexHeader& h) {
  int64_t dummy1 = 0, dummy2 = 0;
  uint8_t is_trained = 0;
  if (!r.value(h.d) || !r.value(h.ntotal) || !r.value(dummy1) || !r.value(dummy2) ||
      !r.value(is_trained) || !r.value(h.metric))
    return false;
  if (h.metric > 1) {  // metrics beyond L2 and IP carry an argument
    float arg = 0;
    if (!r.value(arg)) return false;
  }
  return true;
}

// Checks that the file holds exactly one IndexIDMap over an IndexFlatIP of `dim`
// whose vector and id counts agree with its size, before faiss reads it.
bool check_layout(FILE* f, int64_t size, int dim, std::string& why, int64_t* entries = nullptr) {
  LayoutReader r(f, size);
  char fourcc[4];
  if (!r.bytes(fourcc, 4)) return why = "file too short", false;
  if (std::memcmp(fourcc, "IxMp", 4) != 0 && std::memcmp(fourcc, "IxM2", 4) != 0)
    return why = "not an id-mapped index", false;
  IndexHeader outer;
  if (!read_header(r, outer)) return why = "truncated header", false;
  if (outer.d != dim)
    return why = "dimension " + std::to_string(outer.d) + ", expected " + std::to_string(dim), false;
  if (outer.metric != faiss::METRIC_INNER_PRODUCT) return why = "not an inner-product index", false;
  if (outer.ntotal < 0) return why = "negative entry count", false;
  if (!r.bytes(fourcc, 4)) return why = "truncated inner index", false;
  if (std::memcmp(fourcc, "IxFI", 4) != 0) return why = "inner index is not a flat inner-product index", false;
  IndexHeader inner;
  if (!read_header(r, inner)) return why = "truncated inner header", false;
  if (inner.d != dim || inner.ntotal != outer.ntotal || inner.metric != faiss::METRIC_INNER_PRODUCT)
    return why = "inner index does not match its id map", false;
  // Vectors are stored as a count of floats followed by the floats.
  uint64_t floats = 0;
  if (!r.value(floats)) return why = "truncated vectors", false;
  const auto per_entry = static_cast<uint64_t>(dim);
  if (static_cast<uint64_t>(outer.ntotal) > static_cast<uint64_t>(size) / (per_entry * 4) ||
      floats != static_cast<uint64_t>(outer.ntotal) * per_entry)
    return why = "vector count does not match entry count", false;
  if (!r.skip(static_cast<int64_t>(floats * 4))) return why = "truncated vectors", false;
  uint64_t ids = 0;
  if (!r.value(ids)) return why = "truncated ids", false;
  if (ids != static_cast<uint64_t>(outer.ntotal)) return why = "id count does not match entry count", false;
  if (r.left() != static_cast<int64_t>(ids * 8)) return why = "file length does not match its entries", false;
  if (entries) *entries = outer.ntotal;
  return true;
}

faiss::IndexFlatCodes* flat_of(faiss::IndexIDMap& index) {
  return dynamic_cast<faiss::IndexFlatCodes*>(index.index);
}

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = std::random_device{}();
  return std::to_string(::getpid()) + "-" + std::to_string(seed) + "-" + std::to_string(counter++);
}

// ---- the changes kept beside an index file ----
// "PXCHNG01", the vector width (int32), the settled ids (uint64 count, int64 each),
// the entries (uint64 count, their int64 ids, then their float vectors), and an
// FNV-1a hash (uint64) of every byte before it, all in the machine's byte order.
constexpr char kChangesMagic[8] = {'P', 'X', 'C', 'H', 'N', 'G', '0', '1'};

struct Changes {
  std::vector<int64_t> settled;
  std::vector<int64_t> ids;
  std::vector<float> vectors;  // ids.size() rows of the width
};

struct ChangesRead {
  IndexReadStatus status = IndexReadStatus::Failed;
  Changes changes;
  std::string why;
  FileIdentity identity;  // of the changes file, when Ok
};

uint64_t fnv1a(const char* data, size_t n) {
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 1099511628211ULL;
  }
  return h;
}

ChangesRead read_changes(const std::string& path, int dim) {
  ChangesRead r;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    const int err = errno;
    r.status = err == ENOENT || err == ENOTDIR ? IndexReadStatus::Missing : IndexReadStatus::Failed;
    r.why = path + ": " + errno_text(err);
    return r;
  }
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) return r.why = path + ": " + errno_text(errno), r;
  const auto damaged = [&](std::string why) {
    r.status = IndexReadStatus::Damaged;
    r.why = path + ": " + std::move(why);
    return std::move(r);
  };
  if (!S_ISREG(st.st_mode)) return damaged("not a regular file");
  const auto size = static_cast<uint64_t>(st.st_size);
  // The counts are checked against the file's size before anything is allocated.
  const uint64_t fixed = sizeof kChangesMagic + 4 + 8 + 8 + 8;
  if (size < fixed) return damaged("file too short");
  std::string bytes;
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::exception& e) {
    return r.why = e.what(), r;
  }
  if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) return r.why = path + ": short read", r;
  size_t at = 0;
  const auto take = [&](void* out, size_t n) {
    std::memcpy(out, bytes.data() + at, n);
    at += n;
  };
  if (std::memcmp(bytes.data(), kChangesMagic, sizeof kChangesMagic) != 0) return damaged("not kept index changes");
  at = sizeof kChangesMagic;
  int32_t width = 0;
  take(&width, 4);
  if (width != dim) return damaged("dimension " + std::to_string(width) + ", expected " + std::to_string(dim));
  uint64_t n_settled = 0;
  take(&n_settled, 8);
  if (n_settled > (size - fixed) / 8) return damaged("settled count does not match the size");
  r.changes.settled.resize(static_cast<size_t>(n_settled));
  take(r.changes.settled.data(), static_cast<size_t>(n_settled) * 8);
  uint64_t n_entries = 0;
  take(&n_entries, 8);
  const uint64_t per_entry = 8 + 4 * static_cast<uint64_t>(dim);
  if (n_entries > (size - fixed - 8 * n_settled) / per_entry ||
      size != fixed + 8 * n_settled + per_entry * n_entries)
    return damaged("entry count does not match the size");
  r.changes.ids.resize(static_cast<size_t>(n_entries));
  take(r.changes.ids.data(), static_cast<size_t>(n_entries) * 8);
  r.changes.vectors.resize(static_cast<size_t>(n_entries) * static_cast<size_t>(dim));
  take(r.changes.vectors.data(), r.changes.vectors.size() * 4);
  uint64_t hash = 0;
  take(&hash, 8);
  if (hash != fnv1a(bytes.data(), bytes.size() - 8)) return damaged("checksum does not match");
  r.identity = identity_of(st);
  r.status = IndexReadStatus::Ok;
  return r;
}

// Writes the changes to a new temporary file beside `path` (flushed to disk); its
// name, or "" with `error` set.
std::string write_changes_temp(const Changes& c, const std::string& path, int dim, std::string* error) {
  std::string bytes(kChangesMagic, sizeof kChangesMagic);
  const auto put = [&](const void* data, size_t n) { bytes.append(static_cast<const char*>(data), n); };
  const int32_t width = dim;
  put(&width, 4);
  const uint64_t n_settled = c.settled.size(), n_entries = c.ids.size();
  put(&n_settled, 8);
  put(c.settled.data(), c.settled.size() * 8);
  put(&n_entries, 8);
  put(c.ids.data(), c.ids.size() * 8);
  put(c.vectors.data(), c.vectors.size() * 4);
  const uint64_t hash = fnv1a(bytes.data(), bytes.size());
  put(&hash, 8);
  const std::string tmp = path + ".tmp-" + unique_suffix();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (error) *error = tmp + ": " + errno_text(errno);
    return {};
  }
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    if (error) *error = tmp + ": " + errno_text(err);
    return {};
  }
  return tmp;
}

void sync_folder_of(const std::string& path) {
  const std::string folder = index_folder_of(path);
  const int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// The entries of a file's settled ids give way to the changes' entries.
void apply_changes(faiss::IndexIDMap& index, const Changes& c) {
  remove_ids_from_index(index, c.settled);
  if (!c.ids.empty()) index.add_with_ids(static_cast<idx_t>(c.ids.size()), c.vectors.data(), c.ids.data());
}

void apply_changes(std::vector<int64_t>& ids, const Changes& c) {
  const std::unordered_set<int64_t> settled(c.settled.begin(), c.settled.end());
  std::erase_if(ids, [&](int64_t id) { return settled.count(id) > 0; });
  ids.insert(ids.end(), c.ids.begin(), c.ids.end());
}

// The entry count of an index file's own layout (without its kept changes); nullopt
// when it is missing or not whole.
std::optional<int64_t> own_entry_count(const std::string& path, int dim) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  struct stat st {};
  std::optional<int64_t> out;
  std::string why;
  int64_t entries = 0;
  if (::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) &&
      check_layout(f, static_cast<int64_t>(st.st_size), dim, why, &entries))
    out = entries;
  std::fclose(f);
  return out;
}

// Kept changes beyond this share of the file's own entries (settled ids and entries
// counted together) are folded into the whole file: a write then costs at most a few
// times what changed since the last whole write.

// Appends to `c` the entries of `index` whose id is in `ids`, in the index's order;
// false when the index is not over a flat index.
bool append_entries(const faiss::IndexIDMap& index, const std::unordered_set<int64_t>& ids, Changes& c) {
  const auto* flat = dynamic_cast<const faiss::IndexFlatCodes*>(index.index);
  if (!flat) return false;
  const int dim = index.d;
  for (idx_t i = 0; i < index.ntotal; ++i) {
    const int64_t id = index.id_map[static_cast<size_t>(i)];
    if (!ids.count(id)) continue;
    c.ids.push_back(id);
    const auto* v = reinterpret_cast<const float*>(flat->codes.data() + static_cast<size_t>(i) * flat->code_size);
    c.vectors.insert(c.vectors.end(), v, v + dim);
  }
  return true;
}

}  // namespace

int index_dimension() { return Settings::instance().EMB_SIZE(); }

IndexPtr new_index(int dim) {
  auto index = std::make_unique<faiss::IndexIDMap>(new faiss::IndexFlatIP(dim));
  index->own_fields = true;
  return index;
}

bool make_index_ip(faiss::IndexIDMap& index, const std::vector<int64_t>& ids,
                   const std::vector<std::vector<float>>& data, std::string* error) {
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  if (ids.size() != data.size())
    return fail(std::to_string(ids.size()) + " ids for " + std::to_string(data.size()) + " vectors");
  if (ids.empty()) return true;
  const auto d = static_cast<size_t>(index.d);
  std::vector<float> rows;
  try {
    rows.reserve(data.size() * d);
    for (const auto& v : data) {
      if (v.size() != d)
        return fail("vector of " + std::to_string(v.size()) + " values, expected " + std::to_string(d));
      rows.insert(rows.end(), v.begin(), v.end());
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  faiss::fvec_renorm_L2(d, data.size(), rows.data());
  const idx_t before = index.ntotal;
  try {
    std::vector<idx_t> xids(ids.begin(), ids.end());
    index.add_with_ids(static_cast<idx_t>(ids.size()), rows.data(), xids.data());
    return true;
  } catch (const std::exception& e) {
    truncate_index(index, before);
    return fail(e.what());
  }
}

size_t remove_ids_from_index(faiss::IndexIDMap& index, const std::vector<int64_t>& ids) {
  if (ids.empty() || index.ntotal == 0) return 0;
  std::vector<idx_t> xids(ids.begin(), ids.end());
  faiss::IDSelectorBatch sel(xids.size(), xids.data());
  return index.remove_ids(sel);
}

bool truncate_index(faiss::IndexIDMap& index, int64_t ntotal) {
  auto* flat = flat_of(index);
  if (!flat || ntotal < 0 || ntotal > flat->ntotal) return false;
  flat->codes.resize(static_cast<size_t>(ntotal) * flat->code_size);
  flat->ntotal = ntotal;
  index.id_map.resize(static_cast<size_t>(ntotal));
  index.ntotal = ntotal;
  if (auto* two_way = dynamic_cast<faiss::IndexIDMap2*>(&index)) two_way->construct_rev_map();
  return true;
}

std::unordered_set<int64_t> ids_sharing_a_vector_unequally(const faiss::IndexIDMap& index,
                                                           const std::unordered_set<int64_t>* among) {
  std::unordered_set<int64_t> out;
  auto* flat = dynamic_cast<const faiss::IndexFlatCodes*>(index.index);
  if (!flat || index.ntotal == 0) return out;
  // Vectors are compared by a hash of their bytes: two different vectors that meet
  // in 64 bits would only make a picture read again.
  std::unordered_map<uint64_t, std::vector<int64_t>> ids_of_vector;
  std::unordered_map<int64_t, std::vector<uint64_t>> vectors_of_id;
  for (idx_t i = 0; i < index.ntotal; ++i) {
    const int64_t id = index.id_map[static_cast<size_t>(i)];
    if (among && !among->count(id)) continue;
    const auto* bytes = reinterpret_cast<const char*>(flat->codes.data() + static_cast<size_t>(i) * flat->code_size);
    const uint64_t h = std::hash<std::string_view>{}(std::string_view(bytes, flat->code_size));
    ids_of_vector[h].push_back(id);
    vectors_of_id[id].push_back(h);
  }
  for (auto& [id, hashes] : vectors_of_id) std::sort(hashes.begin(), hashes.end());
  for (auto& [h, ids] : ids_of_vector) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.size() < 2) continue;
    const auto& first = vectors_of_id[ids.front()];
    const bool same = std::all_of(ids.begin() + 1, ids.end(), [&](int64_t id) { return vectors_of_id[id] == first; });
    if (!same) out.insert(ids.begin(), ids.end());
  }
  return out;
}

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

IndexReadResult read_index_file(const std::string& path, int dim) {
  IndexReadResult res;
  auto damaged = [&](std::string why) {
    res.status = IndexReadStatus::Damaged;
    res.message = kIndexDamagedMessage;
    res.detail = std::move(why);
    return std::move(res);
  };
  auto failed = [&](std::string text) {
    res.status = IndexReadStatus::Failed;
    res.message = std::move(text);
    return std::move(res);
  };
  if (path.empty()) {
    res.status = IndexReadStatus::Missing;
    res.message = kIndexMissingMessage;
    return res;
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      res.status = IndexReadStatus::Missing;
      res.message = kIndexMissingMessage;
      return res;
    }
    return failed(path + ": " + errno_text(err));
  }
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};

  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) return failed(path + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return damaged("not a regular file");
  res.identity = identity_of(st);

  std::string why;
  if (!check_layout(f, static_cast<int64_t>(st.st_size), dim, why)) return damaged(why);
  std::rewind(f);

  std::unique_ptr<faiss::Index> raw;
  try {
    faiss::FileIOReader reader(f);
    raw.reset(faiss::read_index(&reader));
  } catch (const faiss::FaissException& e) {
    return damaged(e.what());
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  auto* idmap = dynamic_cast<faiss::IndexIDMap*>(raw.get());
  if (!idmap || idmap->d != dim || idmap->metric_type != faiss::METRIC_INNER_PRODUCT ||
      !dynamic_cast<faiss::IndexFlatIP*>(idmap->index))
    return damaged("unexpected index type");
  raw.release();
  res.index.reset(idmap);
  ChangesRead changes = read_changes(index_changes_path(path), dim);
  if (changes.status == IndexReadStatus::Damaged) {
    res.index.reset();
    return damaged(changes.why);
  }
  if (changes.status == IndexReadStatus::Failed) {
    res.index.reset();
    return failed(changes.why);
  }
  if (changes.status == IndexReadStatus::Ok) {
    try {
      apply_changes(*res.index, changes.changes);
    } catch (const std::exception& e) {
      res.index.reset();
      return failed(e.what());
    }
    res.identity.changes_inode = changes.identity.inode;
    res.identity.changes_size = changes.identity.size;
    res.identity.changes_mtime_ns = changes.identity.mtime_ns;
  }
  res.status = IndexReadStatus::Ok;
  return res;
}

IndexIdsResult read_index_ids(const std::string& path, int dim) {
  IndexIdsResult res;
  FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  if (!f) {
    const int err = errno;
    res.status = path.empty() || err == ENOENT || err == ENOTDIR ? IndexReadStatus::Missing : IndexReadStatus::Failed;
    return res;
  }
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) return res;
  if (!S_ISREG(st.st_mode)) {
    res.status = IndexReadStatus::Damaged;
    return res;
  }
  std::string why;
  int64_t entries = 0;
  // The layout check leaves the file at the id list, its last part.
  if (!check_layout(f, static_cast<int64_t>(st.st_size), dim, why, &entries)) {
    res.status = IndexReadStatus::Damaged;
    return res;
  }
  try {
    res.ids.resize(static_cast<size_t>(entries));
  } catch (const std::exception&) {
    return res;
  }
  if (entries > 0 && std::fread(res.ids.data(), sizeof(int64_t), res.ids.size(), f) != res.ids.size()) {
    res.ids.clear();
    return res;
  }
  ChangesRead changes = read_changes(index_changes_path(path), dim);
  if (changes.status == IndexReadStatus::Damaged || changes.status == IndexReadStatus::Failed) {
    res.ids.clear();
    res.status = changes.status;
    return res;
  }
  if (changes.status == IndexReadStatus::Ok) apply_changes(res.ids, changes.changes);
  res.status = IndexReadStatus::Ok;
  return res;
}

std::string index_changes_path(const std::string& path) {
  constexpr std::string_view ext = ".index";
  const bool has_ext = path.size() >= ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
  return (has_ext ? path.substr(0, path.size() - ext.size()) : path) + ".delta.index";
}

std::optional<FileIdentity> index_file_identity(const std::string& path) {
  auto id = file_identity(path);
  if (!id) return id;
  if (const auto changes = file_identity(index_changes_path(path))) {
    id->changes_inode = changes->inode;
    id->changes_size = changes->size;
    id->changes_mtime_ns = changes->mtime_ns;
  }
  return id;
}

std::optional<PreparedIndexWrite> prepare_index_write(const faiss::IndexIDMap& index, const std::string& path,
                                                      const std::unordered_set<int64_t>& changed, bool whole,
                                                      std::string* error) {
  PreparedIndexWrite w;
  w.path = path;
  const int dim = index.d;
  const std::string changes_path = index_changes_path(path);
  ChangesRead kept = read_changes(changes_path, dim);
  const std::optional<int64_t> own = own_entry_count(path, dim);
  // Changes can only be kept beside a whole file, and over changes that read.
  if (!own || (kept.status != IndexReadStatus::Ok && kept.status != IndexReadStatus::Missing)) whole = true;
  std::optional<Changes> next;
  if (kept.status == IndexReadStatus::Ok || !whole) {
    // The new changes settle what the kept ones settled and what changed since, with
    // the entries those ids have now.
    std::unordered_set<int64_t> settled(changed.begin(), changed.end());
    if (kept.status == IndexReadStatus::Ok) settled.insert(kept.changes.settled.begin(), kept.changes.settled.end());
    if (!whole) {
      // Counted first: the entries of a large change are not copied only to be dropped.
      const auto entries = std::count_if(index.id_map.begin(), index.id_map.end(),
                                         [&](int64_t id) { return settled.count(id) != 0; });
      if ((static_cast<int64_t>(settled.size()) + entries) * kIndexChangesShare > *own) whole = true;
    }
    // Before a whole file, changes are written only in place of kept ones.
    if (!whole || kept.status == IndexReadStatus::Ok) {
      Changes c;
      c.settled.assign(settled.begin(), settled.end());
      std::sort(c.settled.begin(), c.settled.end());
      if (!append_entries(index, settled, c)) {
        if (error) *error = path + ": not a flat index";
        return std::nullopt;
      }
      next = std::move(c);
    }
  }
  if (next) {
    w.changes_temp = write_changes_temp(*next, changes_path, dim, error);
    if (w.changes_temp.empty()) return std::nullopt;
  }
  if (whole) {
    w.whole_temp = write_index_temp(index, path, error);
    if (w.whole_temp.empty()) {
      discard_index_temp(w.changes_temp);
      return std::nullopt;
    }
  }
  return w;
}

std::optional<PreparedIndexWrite> prepare_index_changes(const faiss::IndexIDMap& entries, const std::string& path,
                                                        const std::unordered_set<int64_t>& changed, bool* whole_needed,
                                                        std::string* error) {
  *whole_needed = false;
  const int dim = entries.d;
  const std::string changes_path = index_changes_path(path);
  ChangesRead kept = read_changes(changes_path, dim);
  const std::optional<int64_t> own = own_entry_count(path, dim);
  if (!own || (kept.status != IndexReadStatus::Ok && kept.status != IndexReadStatus::Missing)) {
    *whole_needed = true;
    return std::nullopt;
  }
  std::unordered_set<int64_t> settled(changed.begin(), changed.end());
  Changes c;
  if (kept.status == IndexReadStatus::Ok) {
    settled.insert(kept.changes.settled.begin(), kept.changes.settled.end());
    // What the kept changes give the ids that did not change since.
    for (size_t i = 0; i < kept.changes.ids.size(); ++i) {
      if (changed.count(kept.changes.ids[i])) continue;
      c.ids.push_back(kept.changes.ids[i]);
      const float* v = kept.changes.vectors.data() + i * static_cast<size_t>(dim);
      c.vectors.insert(c.vectors.end(), v, v + dim);
    }
  }
  c.settled.assign(settled.begin(), settled.end());
  std::sort(c.settled.begin(), c.settled.end());
  if (!append_entries(entries, changed, c)) {
    if (error) *error = path + ": not a flat index";
    return std::nullopt;
  }
  if (static_cast<int64_t>(c.settled.size() + c.ids.size()) * kIndexChangesShare > *own) {
    *whole_needed = true;
    return std::nullopt;
  }
  PreparedIndexWrite w;
  w.path = path;
  w.changes_temp = write_changes_temp(c, changes_path, dim, error);
  if (w.changes_temp.empty()) return std::nullopt;
  return w;
}

bool commit_index_write(PreparedIndexWrite& w, std::string* error) {
  if (!w.changes_temp.empty()) {
    const std::string changes_path = index_changes_path(w.path);
    if (std::rename(w.changes_temp.c_str(), changes_path.c_str()) != 0) {
      const int err = errno;
      discard_index_write(w);
      if (error) *error = changes_path + ": " + errno_text(err);
      return false;
    }
    w.changes_temp.clear();
    sync_folder_of(w.path);
    crash_point("index.changes_kept");
  }
  if (w.whole_temp.empty()) return true;
  const std::string temp = std::move(w.whole_temp);
  w.whole_temp.clear();
  return commit_index_temp(temp, w.path, error);
}

void discard_index_write(PreparedIndexWrite& w) {
  discard_index_temp(w.changes_temp);
  discard_index_temp(w.whole_temp);
  w.changes_temp.clear();
  w.whole_temp.clear();
}

std::string write_index_temp(const faiss::IndexIDMap& index, const std::string& path, std::string* error) {
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return std::string();
  };
  if (path.empty()) return fail("no index file path");
  const std::string tmp = path + ".tmp-" + unique_suffix();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(tmp + ": " + errno_text(errno));
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(tmp + ": " + errno_text(err));
  }
  std::string problem;
  try {
    faiss::FileIOWriter writer(f);
    faiss::write_index(&index, &writer);
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (problem.empty() && std::fflush(f) != 0) problem = tmp + ": " + errno_text(errno);
  if (problem.empty() && ::fsync(::fileno(f)) != 0) problem = tmp + ": " + errno_text(errno);
  if (std::fclose(f) != 0 && problem.empty()) problem = tmp + ": " + errno_text(errno);
  if (!problem.empty()) {
    ::unlink(tmp.c_str());
    return fail(problem);
  }
  return tmp;
}

bool commit_index_temp(const std::string& temp, const std::string& path, std::string* error) {
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    if (error) *error = path + ": " + errno_text(err);
    return false;
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  sync_folder_of(path);
  // The whole file holds what changes were kept beside it.
  if (::unlink(index_changes_path(path).c_str()) == 0) sync_folder_of(path);
  return true;
}

void discard_index_temp(const std::string& temp) {
  if (!temp.empty()) ::unlink(temp.c_str());
}

bool write_index_file(const faiss::IndexIDMap& index, const std::string& path, std::string* error) {
  const std::string tmp = write_index_temp(index, path, error);
  return !tmp.empty() && commit_index_temp(tmp, path, error);
}

std::string index_lock_path(const std::string& index_folder) {
  return (index_folder.empty() ? std::string(".") : index_folder) + "/index_write.lock";
}

std::string index_folder_of(const std::string& index_path) {
  return fs::path(index_path).parent_path().string();
}

IndexWriteLock::IndexWriteLock(const std::string& index_folder) {
  const std::string path = index_lock_path(index_folder);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    error_ = path + ": " + errno_text(errno);
    return;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error_ = path + ": " + errno_text(errno);
    ::close(fd);
    return;
  }
  fd_ = fd;
}

IndexWriteLock::~IndexWriteLock() { unlock(); }

void IndexWriteLock::unlock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace pixorant
