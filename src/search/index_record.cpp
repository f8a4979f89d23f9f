/*
 * Stores and reads which states of an index file and its changes count as current, as a blob in a
 * row of a SQLite table keyed by the file's bare name. Writing turns the states into bytes closed
 * by a digest and replaces the row; reading fetches the row and accepts the bytes when magic,
 * length and digest agree. The same scheme serves the older side file, which is read into one
 * bounded buffer and replaced by rename. Each read or write of the record opens its own
 * connection, so no state is shared between calls.
 */
#include "search/index_record.h"

#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "db/conn_pool.h"
#include "search/index_changes.h"
#include "search/index_layout.h"

namespace pixorant::index_io {

namespace {

namespace fs = std::filesystem;

constexpr char kRecordMagic[8] = {'P', 'X', 'R', 'E', 'C', '0', '0', '1'};
// Stamp, flag and digest are appended one by one, so a state takes 49 bytes with no padding.
// Changing this width or the order of the fields makes stored records unreadable unless the magic
// changes too.
constexpr size_t kStateBytes = 16 + 1 + 32;
constexpr char kSideMagic[8] = {'P', 'X', 'C', 'U', 'R', 'R', '0', '1'};
constexpr size_t kDigestBytes = 32;

// "PXREC001", the count of states (uint64), each the whole file's stamp (two
// uint64), 1 or 0 for changes beside it and their digest, then the SHA-256 of every
// byte before it.
std::string encode(const std::vector<PairState>& states) {
  // The array holds exactly eight characters and no terminator, so the length must be passed
  // along. Integers follow in the machine's own byte order, and decode copies them back the same
  // way.
  std::string out(kRecordMagic, sizeof kRecordMagic);
  const uint64_t count = states.size();
  out.append(reinterpret_cast<const char*>(&count), 8);
  for (const PairState& s : states) {
    out.append(reinterpret_cast<const char*>(&s.own.high), 8);
    out.append(reinterpret_cast<const char*>(&s.own.low), 8);
    out.push_back(s.has_changes ? 1 : 0);
    // The digest is written even when has_changes is false, which keeps the states equally wide
    // and lets decode check the length from the count alone.
    out.append(reinterpret_cast<const char*>(s.changes.data()), s.changes.size());
  }
  ChangesDigest d{};
  digest_of(out, d);
  out.append(reinterpret_cast<const char*>(d.data()), d.size());
  return out;
}

// Gives nullopt for anything encode would not have produced, rather than a partial list. With
// fixed at 48 bytes, a record of two states must be exactly 48 + 2 * 49 = 146 bytes long; an empty
// list is valid at 48.
std::optional<std::vector<PairState>> decode(const std::string& bytes) {
  constexpr size_t fixed = sizeof kRecordMagic + 8 + kDigestBytes;
  if (bytes.size() < fixed || std::memcmp(bytes.data(), kRecordMagic, sizeof kRecordMagic) != 0) return std::nullopt;
  uint64_t count = 0;
  std::memcpy(&count, bytes.data() + 8, 8);
  // The division comes first so that a huge count cannot overflow the multiplication and match the
  // size by wrapping around. The size check above keeps the subtraction from going below zero.
  if (count > (bytes.size() - fixed) / kStateBytes || bytes.size() != fixed + count * kStateBytes) return std::nullopt;
  ChangesDigest d{};
  if (!digest_of(bytes.substr(0, bytes.size() - kDigestBytes), d) ||
      std::memcmp(d.data(), bytes.data() + bytes.size() - kDigestBytes, kDigestBytes) != 0)
    return std::nullopt;
  std::vector<PairState> states(static_cast<size_t>(count));
  size_t at = 16;
  for (PairState& s : states) {
    std::memcpy(&s.own.high, bytes.data() + at, 8);
    std::memcpy(&s.own.low, bytes.data() + at + 8, 8);
    const char has = bytes[at + 16];
    if (has != 0 && has != 1) return std::nullopt;
    s.has_changes = has == 1;
    std::memcpy(s.changes.data(), bytes.data() + at + 17, kDigestBytes);
    at += kStateBytes;
  }
  return states;
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtCloser>;

std::string file_name_of(const std::string& index_path) { return fs::path(index_path).filename().string(); }

// The database of the folder, opened for one read or write; `missing` set when
// there is none.
DbPtr open_database(const std::string& db_path, bool* missing, std::string* why) {
  *missing = false;
  // Asking stat first separates a folder without a database, which callers treat as a normal
  // answer, from one that cannot be opened. On return exactly one of three things holds: a
  // connection, `missing` set, or a reason in `why`.
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      *missing = true;
    } else {
      *why = db_path + ": " + std::strerror(errno);
    }
    return nullptr;
  }
  std::string error;
  DbPtr db(open_connection(db_path, ConnPool::kDefaultBusyTimeoutMs, &error));
  if (!db) *why = db_path + ": " + error;
  return db;
}

StmtPtr prepare(sqlite3* db, const char* sql, std::string* why) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    *why = sqlite3_errmsg(db);
    sqlite3_finalize(raw);
    return nullptr;
  }
  return StmtPtr(raw);
}

}  // namespace

// The parent of a bare name such as "0.index" is empty, so "." stands in and the result is
// "./img.db".
std::string record_database_path(const std::string& index_path) {
  const fs::path folder = fs::path(index_path).parent_path();
  return ((folder.empty() ? fs::path(".") : folder) / "img.db").string();
}

RecordRead read_record(const std::string& index_path) {
  RecordRead r;
  const std::string db_path = record_database_path(index_path);
  bool missing = false;
  DbPtr db = open_database(db_path, &missing, &r.why);
  if (missing) return r.status = RecordStatus::NoDatabase, r;
  // The status is still the initial Failed here, and open_database has already put the path and
  // reason into `why`.
  if (!db) return r;
  const auto failed = [&](const std::string& what) {
    r.status = RecordStatus::Failed;
    r.why = db_path + ": " + what;
    return r;
  };
  std::string why;
  // Looks for the table before querying it: preparing a SELECT on a table that does not exist is
  // an error, which would answer Failed where nothing has been recorded yet.
  StmtPtr table = prepare(db.get(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'index_current_table'",
                          &why);
  if (!table) return failed(why);
  const int found = sqlite3_step(table.get());
  if (found == SQLITE_DONE) return r.status = RecordStatus::NotRecorded, r;
  if (found != SQLITE_ROW) return failed(sqlite3_errmsg(db.get()));
  StmtPtr q = prepare(db.get(), "SELECT state FROM index_current_table WHERE name = ?1", &why);
  if (!q) return failed(why);
  const std::string name = file_name_of(index_path);
  sqlite3_bind_text(q.get(), 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  const int step = sqlite3_step(q.get());
  if (step == SQLITE_DONE) return r.status = RecordStatus::NotRecorded, r;
  if (step != SQLITE_ROW) return failed(sqlite3_errmsg(db.get()));
  const auto* data = static_cast<const char*>(sqlite3_column_blob(q.get(), 0));
  const int n = sqlite3_column_bytes(q.get(), 0);
  // SQLite owns the blob's memory until the statement moves on or is finalized, so the bytes are
  // copied. A NULL or empty blob becomes an empty string, which decode rejects, giving Unreadable.
  const std::string bytes = data ? std::string(data, static_cast<size_t>(n)) : std::string();
  auto states = decode(bytes);
  if (!states) {
    r.status = RecordStatus::Unreadable;
    r.why = db_path + ": the record of what is current for " + name + " does not read";
    return r;
  }
  r.states = std::move(*states);
  r.status = RecordStatus::Recorded;
  return r;
}

// An empty `states` still stores a row, which reads back as Recorded with no states and not as
// NotRecorded.
bool write_record(const std::string& index_path, const std::vector<PairState>& states, std::string* error) {
  const std::string db_path = record_database_path(index_path);
  bool missing = false;
  std::string why;
  DbPtr db = open_database(db_path, &missing, &why);
  if (missing) return true;
  const auto fail = [&](const std::string& what) {
    if (error) *error = db_path + ": the record of what is current: " + what;
    return false;
  };
  if (!db) return fail(why);
  char* message = nullptr;
  if (sqlite3_exec(db.get(),
                   "CREATE TABLE IF NOT EXISTS index_current_table (name TEXT PRIMARY KEY, state BLOB NOT NULL)",
                   nullptr, nullptr, &message) != SQLITE_OK) {
    // The message is SQLite's allocation, so its text is copied before it is freed.
    const std::string text = message ? message : sqlite3_errmsg(db.get());
    sqlite3_free(message);
    return fail(text);
  }
  // The replacement relies on `name` being the primary key: a second row for the same file cannot
  // arise, and read_record can take the first row it gets.
  StmtPtr q = prepare(db.get(), "INSERT OR REPLACE INTO index_current_table (name, state) VALUES (?1, ?2)", &why);
  if (!q) return fail(why);
  const std::string name = file_name_of(index_path);
  const std::string bytes = encode(states);
  sqlite3_bind_text(q.get(), 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(q.get(), 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(q.get()) != SQLITE_DONE) return fail(sqlite3_errmsg(db.get()));
  return true;
}

std::string current_changes_path(const std::string& index_path) {
  constexpr std::string_view ext = ".index";
  // The length test must come first, since a name shorter than the extension would make the
  // subtraction wrap. "0.index" becomes "0.delta.current.index", while a name without the
  // extension gets the suffix appended whole.
  const bool has_ext = index_path.size() >= ext.size() &&
                       index_path.compare(index_path.size() - ext.size(), ext.size(), ext) == 0;
  return (has_ext ? index_path.substr(0, index_path.size() - ext.size()) : index_path) + ".delta.current.index";
}

SideFileRead read_side_file(const std::string& index_path) {
  SideFileRead r;
  const std::string path = current_changes_path(index_path);
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    r.status = errno == ENOENT || errno == ENOTDIR ? IndexReadStatus::Missing : IndexReadStatus::Failed;
    return r;
  }
  // A handful of names: anything longer is not this file.
  std::string buf(4096, '\0');
  const size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
  if (std::ferror(f.get())) return r;  // Failed: the system's, not the file's
  r.status = IndexReadStatus::Damaged;
  constexpr size_t fixed = sizeof kSideMagic + 16 + 8 + kDigestBytes;
  // A full buffer is refused because the file may go on past it. With 64 fixed bytes and 32 a
  // name, 125 names (4064 bytes) still read, while 126 would fill all 4096.
  if (n < fixed || n == buf.size() || std::memcmp(buf.data(), kSideMagic, sizeof kSideMagic) != 0) return r;
  buf.resize(n);
  uint64_t count = 0;
  // The stamp is filled in before the length and digest are checked, so `names` means something
  // only when the status comes back Ok.
  std::memcpy(&r.names.stamp.high, buf.data() + 8, 8);
  std::memcpy(&r.names.stamp.low, buf.data() + 16, 8);
  std::memcpy(&count, buf.data() + 24, 8);
  if (count > (n - fixed) / kDigestBytes || n != fixed + count * kDigestBytes) return r;
  ChangesDigest d{};
  if (!digest_of(buf.substr(0, n - kDigestBytes), d) || std::memcmp(d.data(), buf.data() + n - kDigestBytes, kDigestBytes) != 0)
    return r;
  r.names.digests.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < r.names.digests.size(); ++i)
    std::memcpy(r.names.digests[i].data(), buf.data() + 32 + i * kDigestBytes, kDigestBytes);
  r.status = IndexReadStatus::Ok;
  return r;
}

bool write_side_file(const SideFileNames& names, const std::string& index_path, std::string* error) {
  std::string bytes(kSideMagic, sizeof kSideMagic);
  bytes.append(reinterpret_cast<const char*>(&names.stamp.high), 8);
  bytes.append(reinterpret_cast<const char*>(&names.stamp.low), 8);
  const uint64_t count = names.digests.size();
  bytes.append(reinterpret_cast<const char*>(&count), 8);
  for (const ChangesDigest& d : names.digests) bytes.append(reinterpret_cast<const char*>(d.data()), d.size());
  ChangesDigest own{};
  digest_of(bytes, own);
  bytes.append(reinterpret_cast<const char*>(own.data()), own.size());
  const std::string path = current_changes_path(index_path);
  const std::string tmp = write_temp_file(
      path, [&](FILE* f) { return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() ? "" : errno_text(errno); },
      error);
  if (tmp.empty()) return false;
  // The rename puts the finished file in place in one step, so a reader opens either the former
  // side file or the new one. On failure the error text is taken before std::remove, which may
  // change errno.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    if (error) *error = path + ": " + errno_text(errno);
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace pixorant::index_io
