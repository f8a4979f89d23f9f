/*
 * Holds the settings that can change at run time: the key file with its cached keys, and the
 * service host, all guarded by one mutex. An accessor such as MODEL_KEY() goes through keys::get,
 * which loads the key file on the first call, makes what is missing and answers from the cache
 * afterwards. set_key_file drops that cache, so the next request reads the new file. The rest is
 * fixed data: the accepted image endings, the dialog filter built from them, and the category
 * lookup.
 */
#include "core/settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <opencv2/core/utils/logger.hpp>

namespace pixorant {

// Entries must be lower case, because is_allowed_image lowers the ending before comparing. The
// size must match the list: a missing entry would leave an empty view, and a name ending in a bare
// dot would then be accepted.
const std::array<std::string_view, 61> Settings::ALLOWED_IMAGE_FORMATS_END_WITH = {
    "blp",  "psd",  "bufr", "grib", "hdf",  "jp2",  "j2k",  "jpc",  "jpf",    "jpx", "j2c",
    "tif",  "tiff", "xcf",  "cdr",  "eps",  "ps",   "exr",  "mng",  "rgb",    "rgba", "sgi",
    "tga",  "webp", "xpm",  "emf",  "ppm",  "jpg",  "png",  "jpeg", "ico",    "gbr", "pnm",
    "gif",  "fit",  "fits", "fli",  "pbm",  "pgm",  "pat",  "jng",  "jxl",    "dcm", "dicom",
    "im1",  "im8",  "im24", "im32", "rs",   "sun",  "ai",   "jfif", "pcc",    "pfm", "bitmap",
    "xbm",  "ras",  "bmp",  "bw",   "dds",  "pcx"};

namespace {

// Gives one space-separated pattern list, first all lower-case forms and then all upper-case ones:
// "*.blp *.psd ... *.BLP *.PSD ...".
std::string build_filter() {
  std::string lower, upper;
  for (auto e : Settings::ALLOWED_IMAGE_FORMATS_END_WITH) {
    if (!lower.empty()) { lower += ' '; upper += ' '; }
    lower += "*.";
    lower += e;
    upper += "*.";
    for (char c : e) upper += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  }
  return lower + " " + upper;
}

// Guards the four variables below. It is not recursive, so code that holds it must not call
// key_file(), service_host() or keys::get.
std::mutex g_mutex;
std::filesystem::path g_key_file = "keys.ini";
std::map<std::string, std::string> g_keys;  // cache of the key file
bool g_loaded = false;
std::string g_host = "www.pixorant.com";

const char* const kKeyNames[] = {"SQL_KEY", "MODEL_KEY", "MODEL_DET", "FACE_DET_KEY"};

std::string random_text(size_t n, std::string_view alphabet) {
  std::string out;
  while (out.size() < n) {
    unsigned char b[64];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
    for (unsigned char x : b) {
      // Reject the top of the byte range so every character is equally likely.
      const unsigned limit = 256 - 256 % alphabet.size();
      if (x < limit && out.size() < n) out += alphabet[x % alphabet.size()];
    }
  }
  return out;
}

std::map<std::string, std::string> parse_key_file(const std::filesystem::path& p) {
  std::map<std::string, std::string> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Splits at the first '=' only, so a value may itself contain '=', as the padding at the end
    // of a Fernet key does.
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[' || eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    auto trim = [](std::string& s) {
      s.erase(0, s.find_first_not_of(" \t"));
      s.erase(s.find_last_not_of(" \t") + 1);
    };
    trim(k);
    trim(v);
    // When a name occurs twice, the later line wins.
    out[k] = v;
  }
  return out;
}

// Loads the key file, making any missing key. Caller holds g_mutex.
void load_keys_locked() {
  if (g_loaded) return;
  const auto path = g_key_file;
  // The lock is a file of its own because the rename below replaces the key file, and a lock on
  // the replaced file would no longer guard the new one.
  const auto lock_path = path.string() + ".lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) throw std::runtime_error("cannot open the key file lock " + lock_path);
  ::flock(lock_fd, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); ::close(fd); }
  } unlock{lock_fd};

  // Read only after the lock is requested, so keys that another process has just stored are found
  // instead of made again.
  auto keys = parse_key_file(path);
  bool changed = false;
  for (const char* name : kKeyNames) {
    if (!keys[name].empty()) continue;
    // The local map named keys does not hide the namespace here: a name before "::" is looked up
    // only among namespaces, types and templates.
    keys[name] = std::string_view(name) == "SQL_KEY" ? keys::new_sql_key() : keys::new_fernet_key();
    changed = true;
  }
  if (changed) {
    std::ostringstream text;
    text << "# Pixorant installation keys. Keep this file private.\n";
    // Writes back every entry that was read, including names not in kKeyNames; comments and
    // section lines of the old file are not kept.
    for (const auto& [k, v] : keys) text << k << '=' << v << '\n';
    // The text goes to a temporary file, is flushed to disk and then renamed over the key file, so
    // a reader sees either the old file or the complete new one.
    const auto tmp = path.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write the key file " + path.string());
    const std::string s = text.str();
    const bool ok = ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()) && ::fsync(fd) == 0;
    ::fchmod(fd, 0600);
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      throw std::runtime_error("cannot write the key file " + path.string());
    }
  }
  // Reached only when every key is present and stored. After an exception g_loaded stays false,
  // and the next call tries again.
  g_keys = std::move(keys);
  g_loaded = true;
}

}  // namespace

const std::string Settings::ALLOWED_IMAGE_FORMATS = build_filter();

// The outer optional tells whether the label exists, the inner one whether it has a code:
// "无主体(整体识别)" gives a present entry that holds nothing.
std::optional<std::optional<std::string>> Settings::main_body_code(std::string_view label) {
  for (const auto& [k, v] : MAIN_BODY_DICT)
    if (k == label) return v;
  return std::nullopt;
}

// Only the text after the last dot counts: "a.b.PNG" is accepted as "png", while a name without a
// dot is refused.
bool Settings::is_allowed_image(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(file_name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(ALLOWED_IMAGE_FORMATS_END_WITH.begin(), ALLOWED_IMAGE_FORMATS_END_WITH.end(), ext) !=
         ALLOWED_IMAGE_FORMATS_END_WITH.end();
}

std::string Settings::MODEL_KEY() const { return keys::get("MODEL_KEY"); }
std::string Settings::MODEL_DET() const { return keys::get("MODEL_DET"); }
std::string Settings::FACE_DET_KEY() const { return keys::get("FACE_DET_KEY"); }
std::string Settings::SQL_KEY() const { return keys::get("SQL_KEY"); }

void Settings::set_key_file(const std::filesystem::path& path) {
  std::lock_guard lk(g_mutex);
  g_key_file = path;
  g_keys.clear();
  g_loaded = false;
}

std::filesystem::path Settings::key_file() {
  std::lock_guard lk(g_mutex);
  return g_key_file;
}

bool Settings::key_stored(const std::string& name) {
  std::lock_guard lk(g_mutex);
  if (g_loaded) {
    const auto it = g_keys.find(name);
    return it != g_keys.end() && !it->second.empty();
  }
  // Reads the file afresh without filling the cache, so g_loaded stays false and a later keys::get
  // still makes the missing keys.
  auto keys = parse_key_file(g_key_file);
  return !keys[name].empty();
}

void Settings::set_service_host(const std::string& host) {
  std::lock_guard lk(g_mutex);
  g_host = host;
  check_version_url = "https://" + host + "/update";
}

std::string Settings::service_host() {
  std::lock_guard lk(g_mutex);
  return g_host;
}

// service_host() takes and releases the mutex itself, so this must be called without holding it.
std::string Settings::service_url(std::string_view path) { return "https://" + service_host() + std::string(path); }

void Settings::init_process() {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
}

namespace keys {

std::string new_fernet_key() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes");
  unsigned char b64[64] = {};
  // 32 bytes encode to 44 characters plus a terminating zero, which fits b64; n does not count the
  // zero.
  const int n = EVP_EncodeBlock(b64, raw, sizeof raw);
  OPENSSL_cleanse(raw, sizeof raw);
  std::string s(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
  OPENSSL_cleanse(b64, sizeof b64);
  // Swaps the two standard Base64 characters that are not URL-safe; the '=' padding stays.
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::string new_sql_key() { return random_text(14, "abcdefghijklmnopqrstuvwxyz0123456789"); }

// Returns a copy made under the mutex, so a later set_key_file cannot invalidate it.
std::string get(const std::string& name) {
  std::lock_guard lk(g_mutex);
  load_keys_locked();
  const auto it = g_keys.find(name);
  if (it == g_keys.end()) throw std::runtime_error("unknown key " + name);
  return it->second;
}

}  // namespace keys

}  // namespace pixorant
