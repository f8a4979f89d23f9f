#pragma once
// What the parts of the index build share: entries copied between indexes
// unchanged, the stored vector text read, and names for files kept aside.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "search/index_files.h"

namespace pixorant::index_build {

// One line on standard error (the job's console).
void console(const std::string& line);

// Logs why an index file cannot be used.
void log_unusable(const std::string& path, const IndexReadResult& read);

// A name beside `path` that is free, to keep a damaged file whole: "<path>.damaged-<unix time>[-n]".
std::optional<std::string> aside_name(const std::string& path);
// Removes the copies kept aside of `path` but `kept`, the newest: a file damaged
// again and again keeps one copy, not one a build.
void drop_older_asides(const std::string& path, const std::string& kept);

// Adds the entries as they are (vectors read back from a file are unit length
// already, and scaling them again could change their last bits).
bool add_unchanged(faiss::IndexIDMap& into, const std::vector<int64_t>& ids, const std::vector<std::vector<float>>& vectors,
                   std::string* error);

// The entries of `from` whose ids are in `ids`, copied into `into` unchanged. False
// with `error` set when faiss fails.
bool copy_entries(const faiss::IndexIDMap& from, const std::unordered_set<int64_t>& ids, faiss::IndexIDMap& into,
                  std::string* error);

// True when the picture file is known to be gone; an error while looking (no access,
// an I/O error) does not count as gone.
bool file_gone(const std::optional<std::string>& path);

// One row's stored vectors: those of emb_size width with finite values; `held`, when
// given, gets how many the text holds, usable or not. Throws when the text is not a
// JSON object of lists of numbers.
std::vector<std::vector<float>> parse_vectors(int64_t id, const std::string& text, int emb_size,
                                              size_t* held = nullptr);

}  // namespace pixorant::index_build
