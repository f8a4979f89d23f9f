#pragma once
// A blocking HTTPS file download for update packages: the body streams into the target
// file while its MD5 is computed, and the file appears only when the body is complete
// and its digest is the expected one. Every outcome comes back in a DownloadResult.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pixorant {

struct DownloadOptions {
  std::string ca_file;                        // trusted certificates (PEM); empty: the system store
  std::chrono::milliseconds connect{10000};   // establishing the connection and TLS
  std::chrono::milliseconds stall{30000};     // an attempt that receives nothing this long fails
  std::int64_t max_bytes = std::int64_t{2} << 30;
  long max_redirects = 5;
};

struct DownloadResult {
  bool stored = false;           // the file is at its path with the expected digest
  bool digest_mismatch = false;  // the whole body came, but its digest differs (nothing stored)
  std::string error;             // why nothing was stored, when the transfer failed
  std::string digest;            // MD5 of the body received, lower-case hex, when it came whole
};

// Called once when the answer starts and after every block: bytes so far and the
// announced length (-1 for none). Returning false cancels the download.
using DownloadProgress = std::function<bool(std::int64_t current, std::int64_t total)>;

// Fetches `url` (https only, the first request and every redirect) into `file_path`.
// The URL's path is sent percent-encoded; its query as given. A failed, cancelled or
// mismatching attempt leaves no file and no temporary file behind; a file already at
// the path is replaced only by a verified one. A set `cancel` ends the transfer soon
// (it is looked at several times a second, also while nothing arrives).
DownloadResult download_verified_file(const std::string& url, const std::string& file_path,
                                      const std::string& expected_md5, const DownloadOptions& options = {},
                                      const DownloadProgress& progress = {},
                                      const std::atomic<bool>* cancel = nullptr);

// Whole percent of current over total, cut toward zero and held to 0..100; an unknown
// or zero total gives 100.
int progress_percent(std::int64_t current, std::int64_t total);

// True for 32 hexadecimal digits in either case.
bool is_md5_text(std::string_view text);

// The two digests are the same (hex letters compare without case).
bool same_md5(std::string_view a, std::string_view b);

// The package file name that `url` names: its last component when split at '/' and
// '\', with "" and "." components skipped; query and fragment stay part of it. None
// when that is empty or "..", or when the URL holds a NUL.
std::optional<std::string> package_name(std::string_view url);

// The URL as it goes on the wire: the path percent-encoded (every byte outside the
// unreserved set but '/', '%' included), the query as given, the fragment dropped.
// None when the URL cannot be parsed.
std::optional<std::string> encode_url_path(const std::string& url);

}  // namespace pixorant
