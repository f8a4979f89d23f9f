/*
 * Holds helpers for digests, path tests, temporary-name suffixes and splitting work over threads.
 * The digest functions all end in md5_hex. The folder tests work in layers:
 * is_path_or_subpath_in_list resolves both sides against the file system, then is_subpath splits
 * them into components and compares those as plain text. The counter in unique_suffix is the one
 * value here that changes from call to call.
 */
#include "core/utils.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <system_error>
#include <charconv>
#include <cctype>

#include <opencv2/core.hpp>

#include "core/logger.h"

namespace pixorant {

void print_timing_line(std::string_view name, double seconds) {
  // to_chars: printf would follow the locale Qt sets, giving "0,0123" in some.
  char num[64];
  const auto r = std::to_chars(num, num + sizeof num, seconds, std::chars_format::fixed, 4);
  // to_chars writes no terminating zero, so the digits' length comes from r.ptr.
  std::printf("The function '%.*s' took %.*s seconds to run.\n", static_cast<int>(name.size()), name.data(),
              static_cast<int>(r.ptr - num), num);
  std::fflush(stdout);
}

void log_wrapped_error(std::string_view what, std::string_view message) {
  app_log().error("Error in " + std::string(what) + ": " + std::string(message));
}

std::string md5_hex(const void* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, size, digest, &len, EVP_md5(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // High half first: the byte 0x3a becomes "3a".
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string generate_md5(std::string_view text) { return md5_hex(text.data(), text.size()); }

std::string unique_suffix() {
  // The seed tells apart processes of one id in different namespaces (containers
  // sharing a folder) and a process that got the id of an ended one.
  static std::atomic<unsigned> counter{0};
  // Drawn once per process, so within a process the counter alone tells two suffixes apart.
  static const unsigned seed = std::random_device{}();
  return std::to_string(::getpid()) + "-" + std::to_string(seed) + "-" + std::to_string(counter++);
}

std::string get_md5_value(const cv::Mat& img) {
  if (img.empty()) return md5_hex("", 0);
  // A view into a larger picture has gaps between its rows; cloning packs them, so equal pixels
  // give equal digests either way.
  if (img.isContinuous()) return md5_hex(img.data, img.total() * img.elemSize());
  const cv::Mat packed = img.clone();
  return md5_hex(packed.data, packed.total() * packed.elemSize());
}

namespace {

struct SplitPath {
  std::string drive;  // "c:" under Windows rules (lower-cased), else empty
  bool rooted = false;
  std::vector<std::string> parts;
};

SplitPath split(std::string_view p, PathRules rules) {
  SplitPath out;
  const bool win = rules == PathRules::Windows;
  auto is_sep = [&](char c) { return c == '/' || (win && c == '\\'); };
  size_t i = 0;
  if (win && p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    out.drive = {static_cast<char>(std::tolower(static_cast<unsigned char>(p[0]))), ':'};
    i = 2;
  }
  // The separator is not skipped here: the loop meets it with an empty `cur` and adds no part.
  // Under Windows rules "C:\Foo\.\Bar" gives drive "c:", rooted, and parts "foo" and "bar". A ".."
  // stays an ordinary part.
  if (i < p.size() && is_sep(p[i])) out.rooted = true;
  std::string cur;
  // Runs one step past the end so that the last component is stored too.
  for (; i <= p.size(); ++i) {
    if (i == p.size() || is_sep(p[i])) {
      if (!cur.empty() && cur != ".") out.parts.push_back(cur);
      cur.clear();
    } else {
      cur += win ? static_cast<char>(std::tolower(static_cast<unsigned char>(p[i]))) : p[i];
    }
  }
  return out;
}

}  // namespace

bool is_subpath(std::string_view given_path, std::string_view parent_path, PathRules rules) {
  const SplitPath g = split(given_path, rules), a = split(parent_path, rules);
  if (g.drive != a.drive || g.rooted != a.rooted) return false;
  // Must come before std::equal, which reads as many parts from `g` as `a` has. Comparing whole
  // parts keeps "/a/bc" out of "/a/b".
  if (a.parts.size() > g.parts.size()) return false;
  return std::equal(a.parts.begin(), a.parts.end(), g.parts.begin());
}

std::filesystem::path resolve_path(const std::filesystem::path& p) {
  std::error_code ec;
  auto r = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
  // The fallback folds ".." by text alone, without following links.
  if (ec) return std::filesystem::absolute(p).lexically_normal();
  return r;
}

bool is_path_or_subpath_in_list(const std::filesystem::path& given_path,
                                const std::vector<std::filesystem::path>& paths, PathRules rules) {
  const std::string given = resolve_path(given_path).string();
  for (const auto& entry : paths) {
    const std::string current = resolve_path(entry).string();
    if (is_subpath(given, current, rules)) return true;  // equal paths count too
  }
  return false;
}

void run_in_parallel(std::size_t parts, const std::function<void(std::size_t)>& part) {
  std::vector<std::thread> others;
  std::vector<std::size_t> left;
  for (std::size_t p = 1; p < parts; ++p) {
    try {
      // Each thread gets its own copy of `part`, so state the callable holds by value is not
      // shared.
      others.emplace_back(part, p);
    } catch (const std::system_error&) {
      left.push_back(p);
    }
  }
  if (parts > 0) part(0);
  for (std::size_t p : left) part(p);
  // Destroying an unjoined thread ends the program, which is why an exception must not skip this
  // loop.
  for (auto& t : others) t.join();
}

}  // namespace pixorant
