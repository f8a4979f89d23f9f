/*
 * Checks, measures and writes index files in faiss's serialised form without going through faiss's
 * own reader or writer. check_layout walks a file field by field and skips over the vectors, while
 * write_index_parts emits the same fields in the same order, so a change to one must be matched in
 * the other. Both carry the stamps in the two header fields faiss leaves unused. write_temp_file
 * gives a writer a new file beside the target and makes its bytes durable; after a rename,
 * sync_folder_of does the same for the folder entry.
 */
#include "search/index_layout.h"

#include <faiss/Index.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexIDMap.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "core/file_facts.h"

namespace pixorant::index_io {

namespace {

// Reads the fixed-size fields of faiss's serialisation in the byte order it writes
// them (the machine's own), keeping count of what is left of the file.
class LayoutReader {
 public:
  LayoutReader(FILE* f, int64_t size) : f_(f), left_(size) {}

  // After a short read the file position may have moved while left_ has not, so a reader is of no
  // further use once a call answers false.
  bool bytes(void* out, size_t n) {
    if (left_ < static_cast<int64_t>(n)) return false;
    if (std::fread(out, 1, n, f_) != n) return false;
    left_ -= static_cast<int64_t>(n);
    return true;
  }
  template <class T>
  bool value(T& out) { return bytes(&out, sizeof out); }
  // Seeking past the end of a regular file succeeds, so the comparison with left_ is what catches
  // a truncated file.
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
  IndexStamp spare;  // faiss's two unused fields
  int32_t metric = -1;
};

// What faiss itself writes in its unused header fields.
constexpr uint64_t kFaissSpare = uint64_t{1} << 20;

// A file with faiss's own values in both fields reads as unstamped; write_index_parts makes the
// reverse translation.
IndexStamp stamp_of_spare(const IndexStamp& spare) {
  return spare.high == kFaissSpare && spare.low == kFaissSpare ? IndexStamp{} : spare;
}

// Where the spare fields lie in an IndexIDMap over an IndexFlatIP: after the fourcc,
// the width and the entry count of each header; the inner header follows the outer
// one (fourcc, width, count, spare, trained flag, metric) without a metric argument.
constexpr off_t kOuterSpare = 4 + 4 + 8;
constexpr off_t kInnerSpare = kOuterSpare + 16 + 1 + 4 + 4 + 4 + 8;

// The fields are read one at a time because the file packs them without the struct's padding. The
// trained flag is read only to move past it. On failure h may be partly filled.
bool read_header(LayoutReader& r, IndexHeader& h) {
  uint8_t is_trained = 0;
  if (!r.value(h.d) || !r.value(h.ntotal) || !r.value(h.spare.high) || !r.value(h.spare.low) ||
      !r.value(is_trained) || !r.value(h.metric))
    return false;
  if (h.metric > 1) {  // metrics beyond L2 and IP carry an argument
    float arg = 0;
    if (!r.value(arg)) return false;
  }
  return true;
}

}  // namespace

std::string errno_text(int err) { return std::strerror(err); }

FileIdentity identity_of(const struct stat& st) {
  const FileStamp stamp = file_stamp_of(st);
  FileIdentity id;
  id.device = stamp.device;
  id.inode = stamp.inode;
  id.size = stamp.size;
  id.mtime_ns = stamp.mtime_ns;
  id.ctime_ns = stamp.ctime_ns;
  return id;
}

IndexStamp new_stamp() {
  static std::mutex mutex;
  static std::mt19937_64 bits;
  static pid_t seeded_in = 0;
  std::lock_guard lock(mutex);
  // A forked process has its parent's state: seeded again, or both would draw the
  // same stamps.
  if (seeded_in != ::getpid()) {
    // random_device yields 32 bits a draw, so two draws fill the 64-bit seed. seeded_in starts at
    // 0, which is not the caller's pid, so the first call seeds as well.
    bits.seed(std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32));
    seeded_in = ::getpid();
  }
  // Draws again on values that already have a meaning: no stamp, kUnstampedChanges, and faiss's
  // own pair, which would read back as no stamp.
  for (;;) {
    const IndexStamp s{bits(), bits()};
    if (!s.none() && !(s == kUnstampedChanges) && !(s.high == kFaissSpare && s.low == kFaissSpare)) return s;
  }
}

// Expects f at its start and size to be the file's full length. `why` is set only on failure,
// `entries` and `stamps` only on success. With dim 512 and 3 entries the file must have 37 + 37
// header bytes, 8 + 6144 for the vectors and 8 + 24 for the ids: 6258 in all.
bool check_layout(FILE* f, int64_t size, int dim, std::string& why, int64_t* entries, FileStamps* stamps) {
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
  // Dividing the size first bounds the entry count, so the multiplications here and below cannot
  // overflow. For 6258 bytes and dim 512, 6258 / 2048 gives 3, and a claimed count of 4 is
  // refused.
  if (static_cast<uint64_t>(outer.ntotal) > static_cast<uint64_t>(size) / (per_entry * 4) ||
      floats != static_cast<uint64_t>(outer.ntotal) * per_entry)
    return why = "vector count does not match entry count", false;
  if (!r.skip(static_cast<int64_t>(floats * 4))) return why = "truncated vectors", false;
  uint64_t ids = 0;
  if (!r.value(ids)) return why = "truncated ids", false;
  if (ids != static_cast<uint64_t>(outer.ntotal)) return why = "id count does not match entry count", false;
  // The match is exact, so extra bytes after the ids are refused as well as missing ones.
  if (r.left() != static_cast<int64_t>(ids * 8)) return why = "file length does not match its entries", false;
  if (entries) *entries = outer.ntotal;
  if (stamps) *stamps = {stamp_of_spare(outer.spare), stamp_of_spare(inner.spare)};
  return true;
}

// Writes the parts as one index and answers the empty text on success. The entry count comes
// before the data, so the taken entries are counted first. Vectors and ids are then written in two
// passes that must choose the same entries in the same order, since an id belongs to a vector by
// position alone.
std::string write_index_parts(FILE* f, const IndexParts& parts, int dim, const FileStamps& stamps) {
  int64_t ntotal = 0;
  for (const IndexPart& part : parts) {
    // This check is what makes the static_cast to IndexFlatCodes below valid.
    if (part.index->d != dim || !dynamic_cast<const faiss::IndexFlatIP*>(part.index->index))
      return "not a flat inner-product index of " + std::to_string(dim);
    if (!part.ids) {
      ntotal += part.index->ntotal;
      continue;
    }
    for (const int64_t id : part.index->id_map) ntotal += part.takes(id) ? 1 : 0;
  }
  bool ok = true;
  // After the first failed write nothing more is written, so errno still tells of that failure at
  // the end.
  const auto put = [&](const void* data, size_t n) { ok = ok && std::fwrite(data, 1, n, f) == n; };
  const auto header = [&](const char* fourcc, const IndexStamp& stamp) {
    const IndexStamp spare = stamp.none() ? IndexStamp{kFaissSpare, kFaissSpare} : stamp;
    const int32_t d = dim;
    const uint8_t is_trained = 1;
    const int32_t metric = faiss::METRIC_INNER_PRODUCT;
    put(fourcc, 4);
    put(&d, 4);
    put(&ntotal, 8);
    put(&spare.high, 8);
    put(&spare.low, 8);
    put(&is_trained, 1);
    put(&metric, 4);
  };
  header("IxMp", stamps.own);
  header("IxFI", stamps.folded);
  const uint64_t floats = static_cast<uint64_t>(ntotal) * static_cast<uint64_t>(dim);
  put(&floats, 8);
  for (const IndexPart& part : parts) {
    const auto* flat = static_cast<const faiss::IndexFlatCodes*>(part.index->index);
    if (!part.ids) {
      put(flat->codes.data(), static_cast<size_t>(part.index->ntotal) * flat->code_size);
      continue;
    }
    for (size_t i = 0; i < part.index->id_map.size(); ++i)
      if (part.takes(part.index->id_map[i])) put(flat->codes.data() + i * flat->code_size, flat->code_size);
  }
  const uint64_t ids = static_cast<uint64_t>(ntotal);
  put(&ids, 8);
  for (const IndexPart& part : parts) {
    if (!part.ids) {
      put(part.index->id_map.data(), part.index->id_map.size() * 8);
      continue;
    }
    for (const int64_t id : part.index->id_map)
      if (part.takes(id)) put(&id, 8);
  }
  return ok ? "" : "cannot write: " + errno_text(errno);
}

// The size comes from the opened file, not the path, so a file renamed over the path meanwhile
// cannot mix two states. A missing file and a damaged one both give nullopt, and the reason is
// dropped.
std::optional<OwnLayout> own_layout(const std::string& path, int dim) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::nullopt;
  struct stat st {};
  std::string why;
  OwnLayout out;
  if (::fstat(::fileno(f.get()), &st) == 0 && S_ISREG(st.st_mode) &&
      check_layout(f.get(), static_cast<int64_t>(st.st_size), dim, why, &out.entries, &out.stamps))
    return out;
  return std::nullopt;
}

std::string write_temp_file(const std::string& path, const std::function<std::string(FILE*)>& write,
                            std::string* error) {
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return std::string();
  };
  if (path.empty()) return fail("no index file path");
  // The same folder keeps the later rename within one file system, and O_EXCL refuses a name that
  // already exists instead of overwriting it.
  const std::string tmp = path + ".tmp-" + unique_suffix();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(tmp + ": " + errno_text(errno));
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    // Saved first, because close and unlink may change errno.
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(tmp + ": " + errno_text(err));
  }
  std::string problem;
  // An exception from the writer becomes an error text, so the file is still closed and removed
  // below.
  try {
    problem = write(f);
  } catch (const std::exception& e) {
    problem = e.what();
  }
  // fflush hands the buffered bytes to the system before fsync puts them on disk. fclose runs even
  // after a problem, to release the descriptor, but its error does not replace an earlier one.
  if (problem.empty() && std::fflush(f) != 0) problem = errno_text(errno);
  if (problem.empty() && ::fsync(::fileno(f)) != 0) problem = errno_text(errno);
  if (std::fclose(f) != 0 && problem.empty()) problem = errno_text(errno);
  if (!problem.empty()) {
    ::unlink(tmp.c_str());
    return fail(tmp + ": " + problem);
  }
  return tmp;
}

// A rename is a change to the folder, so the folder needs its own fsync to survive a power loss.
// Failures are ignored; a bare file name means the current folder.
void sync_folder_of(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace pixorant::index_io
