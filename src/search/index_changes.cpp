/*
 * Stores changes to a large index file as a small file beside it: a set of settled ids and the
 * entries that now stand for them. append_entries gathers entries, write_changes_temp writes them
 * with a closing digest, read_changes checks them, and apply_changes lays them over a loaded index
 * or its id list. Both stored forms are read into one Changes with a stamp, so callers compare
 * them with the whole file in the same way. Writer and reader rely on one field order and must
 * change together.
 */
#include "search/index_changes.h"

#include <faiss/IndexFlat.h>
#include <faiss/impl/IDSelector.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "search/index_layout.h"

namespace pixorant::index_io {

using idx_t = faiss::Index::idx_t;

namespace {

// "PXCHNG02", the vector width (int32), the stamp of the whole file they belong to
// (two uint64), the settled ids (uint64 count, int64 each), the entries (uint64
// count, their int64 ids, then their float vectors), and the SHA-256 of every byte
// before it, all in the machine's byte order. The first form, "PXCHNG01", had no
// stamp and ended in an FNV-1a hash (uint64) instead.
constexpr char kChangesMagic[8] = {'P', 'X', 'C', 'H', 'N', 'G', '0', '2'};
constexpr char kUnstampedMagic[8] = {'P', 'X', 'C', 'H', 'N', 'G', '0', '1'};
constexpr size_t kDigestBytes = 32;

uint64_t fnv1a(const char* data, size_t n) {
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < n; ++i) {
    // A plain char may be signed: a byte such as 0x80 would then be sign-extended and flip the
    // upper bits of h too.
    h ^= static_cast<unsigned char>(data[i]);
    h *= 1099511628211ULL;
  }
  return h;
}

bool sha256(const char* data, size_t n, unsigned char out[kDigestBytes]) {
  unsigned len = 0;
  return EVP_Digest(data, n, out, &len, EVP_sha256(), nullptr) == 1 && len == kDigestBytes;
}

// The stamp that names changes of the first stored form by their content (those of
// the one file before the stamp all carried none): never none, nor the stamp of the
// empty changes beside a first whole write, nor faiss's own spare value.
std::optional<IndexStamp> first_form_stamp(const std::string& bytes) {
  unsigned char digest[kDigestBytes];
  if (!sha256(bytes.data(), bytes.size(), digest)) return std::nullopt;
  IndexStamp s;
  // Takes the first 16 of the digest's 32 bytes, so the same content gives the same stamp.
  std::memcpy(&s.high, digest, 8);
  std::memcpy(&s.low, digest + 8, 8);
  s.high |= uint64_t{1} << 63;
  return s;
}

// Writes bytes to a file while they go into a SHA-256.
class DigestWriter {
 public:
  explicit DigestWriter(FILE* f) : f_(f), ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
  }
  ~DigestWriter() { EVP_MD_CTX_free(ctx_); }
  DigestWriter(const DigestWriter&) = delete;
  DigestWriter& operator=(const DigestWriter&) = delete;

  void put(const void* data, size_t n) {
    // The first failure leaves ok_ false and turns later puts into no-ops, so the caller checks
    // only finish. An empty vector may pass a null pointer, which n == 0 keeps from the calls
    // below.
    if (!ok_ || n == 0) return;
    ok_ = EVP_DigestUpdate(ctx_, data, n) == 1 && std::fwrite(data, 1, n, f_) == n;
  }
  // Ends the file with the digest of all put before it; an error text, or "".
  std::string finish(ChangesDigest& digest) {
    unsigned len = 0;
    if (ok_) ok_ = EVP_DigestFinal_ex(ctx_, digest.data(), &len) == 1 && len == kDigestBytes;
    if (!ok_) return "cannot write: " + errno_text(errno);
    // Written directly and not through put, since the digest covers only the bytes before it.
    return std::fwrite(digest.data(), 1, digest.size(), f_) == digest.size() ? "" : errno_text(errno);
  }

 private:
  FILE* f_;
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

}  // namespace

// Damaged means that the content is wrong, Failed that the system could not deliver it. The fields
// of `changes` are filled before the checksum is compared, so they count only when the status is
// Ok.
ChangesRead read_changes(const std::string& path, int dim) {
  ChangesRead r;
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    const int err = errno;
    r.status = err == ENOENT || err == ENOTDIR ? IndexReadStatus::Missing : IndexReadStatus::Failed;
    r.why = path + ": " + errno_text(err);
    return r;
  }
  struct stat st {};
  // The status still has its initial value, Failed, so these early returns set only the text.
  if (::fstat(::fileno(f.get()), &st) != 0) return r.why = path + ": " + errno_text(errno), r;
  const auto damaged = [&](std::string why) {
    r.status = IndexReadStatus::Damaged;
    r.why = path + ": " + std::move(why);
    // r is captured by reference, so without the move it would be copied; it is spent after this
    // call.
    return std::move(r);
  };
  // A directory can be opened for reading too, and its st_size says nothing about content.
  if (!S_ISREG(st.st_mode)) return damaged("not a regular file");
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < sizeof kChangesMagic) return damaged("file too short");
  char magic[sizeof kChangesMagic];
  if (std::fread(magic, 1, sizeof magic, f.get()) != sizeof magic) return r.why = path + ": short read", r;
  const bool stamped = std::memcmp(magic, kChangesMagic, sizeof magic) == 0;
  if (!stamped && std::memcmp(magic, kUnstampedMagic, sizeof magic) != 0) return damaged("not kept index changes");
  const uint64_t stamp_bytes = stamped ? 16 : 0, check_bytes = stamped ? kDigestBytes : 8;
  // The counts are checked against the file's size before anything is allocated.
  const uint64_t fixed = sizeof kChangesMagic + 4 + stamp_bytes + 8 + 8 + check_bytes;
  // The fixed part is 8 + 4 + 16 + 8 + 8 + 32 = 76 bytes when stamped and 36 in the first form.
  // Passing this test also keeps size - fixed below from wrapping.
  if (size < fixed) return damaged("file too short");
  std::string bytes;
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::exception& e) {
    return r.why = e.what(), r;
  }
  std::memcpy(bytes.data(), magic, sizeof magic);
  const size_t rest = bytes.size() - sizeof magic;
  if (std::fread(bytes.data() + sizeof magic, 1, rest, f.get()) != rest) return r.why = path + ": short read", r;
  size_t at = sizeof kChangesMagic;
  const auto take = [&](void* out, size_t n) {
    std::memcpy(out, bytes.data() + at, n);
    at += n;
  };
  int32_t width = 0;
  take(&width, 4);
  if (width != dim) return damaged("dimension " + std::to_string(width) + ", expected " + std::to_string(dim));
  r.changes.first_form = !stamped;
  if (stamped) {
    take(&r.changes.stamp.high, 8);
    take(&r.changes.stamp.low, 8);
  }
  uint64_t n_settled = 0;
  take(&n_settled, 8);
  // Dividing the room left, instead of multiplying the count, keeps a huge count from overflowing
  // past the test.
  if (n_settled > (size - fixed) / 8) return damaged("settled count does not match the size");
  r.changes.settled.resize(static_cast<size_t>(n_settled));
  take(r.changes.settled.data(), static_cast<size_t>(n_settled) * 8);
  uint64_t n_entries = 0;
  take(&n_entries, 8);
  const uint64_t per_entry = 8 + 4 * static_cast<uint64_t>(dim);
  // The division bounds the product in the second test, which then demands the exact size. At
  // width 512 an entry takes 8 + 2048 = 2056 bytes, so a stamped file with 3 settled ids and 2
  // entries must have 76 + 24 + 4112 = 4212 bytes.
  if (n_entries > (size - fixed - 8 * n_settled) / per_entry ||
      size != fixed + 8 * n_settled + per_entry * n_entries)
    return damaged("entry count does not match the size");
  r.changes.ids.resize(static_cast<size_t>(n_entries));
  take(r.changes.ids.data(), static_cast<size_t>(n_entries) * 8);
  r.changes.vectors.resize(static_cast<size_t>(n_entries) * static_cast<size_t>(dim));
  take(r.changes.vectors.data(), r.changes.vectors.size() * 4);
  const size_t checked = bytes.size() - static_cast<size_t>(check_bytes);
  if (stamped) {
    unsigned char digest[kDigestBytes];
    if (!sha256(bytes.data(), checked, digest)) return r.why = path + ": no digest", r;
    if (std::memcmp(digest, bytes.data() + checked, kDigestBytes) != 0) return damaged("checksum does not match");
    std::memcpy(r.digest.data(), digest, kDigestBytes);
  } else {
    uint64_t hash = 0;
    take(&hash, 8);
    if (hash != fnv1a(bytes.data(), checked)) return damaged("checksum does not match");
    // Made from the whole file, its closing hash included, and only once that hash has matched.
    const auto named = first_form_stamp(bytes);
    if (!named) return r.why = path + ": no digest", r;
    r.changes.stamp = *named;
  }
  // Taken from the open file, so it describes the bytes read even if the path has been replaced
  // since.
  r.identity = identity_of(st);
  r.status = IndexReadStatus::Ok;
  return r;
}

// For the stamped form this checks only the magic, not the digest, so a stamp returned here does
// not prove the rest whole. A failure to open other than a missing path, such as denied access,
// counts as existing.
std::optional<IndexStamp> read_changes_stamp(const std::string& path, bool* exists) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  *exists = f || (errno != ENOENT && errno != ENOTDIR);
  if (!f) return std::nullopt;
  char head[sizeof kChangesMagic + 4 + 16];
  const size_t got = std::fread(head, 1, sizeof head, f.get());
  if (got >= sizeof kChangesMagic + 4 && std::memcmp(head, kUnstampedMagic, sizeof kChangesMagic) == 0) {
    // Named by their content: read whole (changes of this form are met once, at the
    // first write after an older program's).
    int32_t width = 0;
    std::memcpy(&width, head + sizeof kChangesMagic, 4);
    // The caller gives no width, so the file's own is passed and the width test in read_changes
    // cannot fail.
    const ChangesRead whole = read_changes(path, width);
    if (whole.status != IndexReadStatus::Ok) return std::nullopt;
    return whole.changes.stamp;
  }
  if (got < sizeof head || std::memcmp(head, kChangesMagic, sizeof kChangesMagic) != 0) return std::nullopt;
  IndexStamp s;
  std::memcpy(&s.high, head + sizeof kChangesMagic + 4, 8);
  std::memcpy(&s.low, head + sizeof kChangesMagic + 12, 8);
  return s;
}

std::string write_changes_temp(const Changes& c, const std::string& path, int dim, std::string* error,
                               ChangesDigest* digest) {
  ChangesDigest written{};
  const std::string tmp = write_temp_file(
      path,
      [&](FILE* f) {
        DigestWriter out(f);
        out.put(kChangesMagic, sizeof kChangesMagic);
        // A variable of exactly four bytes, because read_changes takes the width as an int32.
        const int32_t width = dim;
        out.put(&width, 4);
        out.put(&c.stamp.high, 8);
        out.put(&c.stamp.low, 8);
        const uint64_t n_settled = c.settled.size(), n_entries = c.ids.size();
        out.put(&n_settled, 8);
        out.put(c.settled.data(), c.settled.size() * 8);
        out.put(&n_entries, 8);
        out.put(c.ids.data(), c.ids.size() * 8);
        out.put(c.vectors.data(), c.vectors.size() * 4);
        return out.finish(written);
      },
      error);
  // On failure the caller's digest is left as it was.
  if (!tmp.empty() && digest) *digest = written;
  return tmp;
}

bool digest_of(const std::string& bytes, ChangesDigest& out) { return sha256(bytes.data(), bytes.size(), out.data()); }

// Removal comes before the add, or the new entries would be removed with the old. With ids 1, 2, 3
// in the file, settled 2 and 3, and an entry for 3, the index ends with 1 and the new 3. An added
// id that is not settled would stand beside its old entry.
void apply_changes(faiss::IndexIDMap& index, const Changes& c) {
  if (!c.settled.empty() && index.ntotal > 0) {
    const std::vector<idx_t> settled(c.settled.begin(), c.settled.end());
    faiss::IDSelectorBatch sel(settled.size(), settled.data());
    index.remove_ids(sel);
  }
  if (!c.ids.empty()) index.add_with_ids(static_cast<idx_t>(c.ids.size()), c.vectors.data(), c.ids.data());
}

// Gives the ids that the index version would hold, in the same order: the kept ones, then the
// added.
void apply_changes(std::vector<int64_t>& ids, const Changes& c) {
  const std::unordered_set<int64_t> settled(c.settled.begin(), c.settled.end());
  std::erase_if(ids, [&](int64_t id) { return settled.count(id) > 0; });
  ids.insert(ids.end(), c.ids.begin(), c.ids.end());
}

// Leaves c.settled to the caller. An id that several parts take is appended once for each, as
// nothing here removes duplicates. A false return can leave the entries of earlier parts in c.
bool append_entries(const IndexParts& parts, const std::unordered_set<int64_t>& ids, Changes& c) {
  for (const IndexPart& part : parts) {
    const auto* flat = dynamic_cast<const faiss::IndexFlatCodes*>(part.index->index);
    if (!flat) return false;
    const int dim = part.index->d;
    for (idx_t i = 0; i < part.index->ntotal; ++i) {
      const int64_t id = part.index->id_map[static_cast<size_t>(i)];
      if (!ids.count(id) || !part.takes(id)) continue;
      c.ids.push_back(id);
      // A flat index keeps raw floats as bytes, code_size for each entry: at width 512, entry 3
      // starts at byte 6144.
      const auto* v = reinterpret_cast<const float*>(flat->codes.data() + static_cast<size_t>(i) * flat->code_size);
      c.vectors.insert(c.vectors.end(), v, v + dim);
    }
  }
  return true;
}

}  // namespace pixorant::index_io
