#pragma once
// What the readers and writers of the index files share: faiss's serialisation
// checked before faiss reads it, and the small file steps of every write.

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/utils.h"
#include "search/index_types.h"

namespace pixorant::index_io {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The stamp of the empty changes a first whole write puts beside the file it
// replaces, which was written before the stamp (changes of the first stored form are
// named by their content instead, see Changes::first_form).
inline constexpr IndexStamp kUnstampedChanges{0, 1};
// A new stamp, none of the above.
IndexStamp new_stamp();

struct FileStamps {
  IndexStamp own;     // none: changes are not kept beside this file by stamp
  IndexStamp folded;  // the changes this file holds already; none when none stood beside it
};

std::string errno_text(int err);
FileIdentity identity_of(const struct stat& st);

// Checks that the file holds exactly one IndexIDMap over an IndexFlatIP of `dim`
// whose vector and id counts agree with its size, before faiss reads it. Leaves the
// file at its id list, its last part.
bool check_layout(FILE* f, int64_t size, int dim, std::string& why, int64_t* entries = nullptr,
                  FileStamps* stamps = nullptr);

// Writes the state the parts make together to `f` in faiss's serialisation of an
// IndexIDMap over an IndexFlatIP of `dim`, with `stamps` in its spare fields (faiss's
// own value where a stamp is none): the bytes faiss writes for that index, without
// the copy of the entries that making it would take. An error text, or "".
std::string write_index_parts(FILE* f, const IndexParts& parts, int dim, const FileStamps& stamps);

// The entry count and stamps of an index file's own layout (without its kept
// changes); nullopt when it is missing or not whole.
struct OwnLayout {
  int64_t entries = 0;
  FileStamps stamps;
};
std::optional<OwnLayout> own_layout(const std::string& path, int dim);

// Writes a new temporary file beside `path` through `write` (which answers an error
// text, empty when all went well), then flushes it to disk; its name, or "" with
// `error` set and nothing left behind.
std::string write_temp_file(const std::string& path, const std::function<std::string(FILE*)>& write,
                            std::string* error);

// The temporary names' suffix is the one every writer of this program uses.
using pixorant::unique_suffix;

// Makes renames and removals in the folder of `path` durable (best effort).
void sync_folder_of(const std::string& path);

}  // namespace pixorant::index_io
