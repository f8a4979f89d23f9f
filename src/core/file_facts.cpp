/*
 * Reads a file's metadata or content and turns it into short texts or comparable values. The
 * stat-based functions follow links and report failure by an empty result. Both digest functions
 * share one streaming loop that differs just in the OpenSSL algorithm passed in, and lower_hex
 * writes out its result. The display names are built in steps: last component, stem, then a cut by
 * character width.
 */
#include "core/file_facts.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <QChar>
#include <QFileInfo>
#include <QString>

#include "core/text_forms.h"

#include <openssl/evp.h>

namespace pixorant {

std::string get_update_time(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  if (p.empty() || p.find('\0') != std::string::npos || ::stat(p.c_str(), &st) != 0) {
    const int err = p.empty() ? ENOENT : (errno ? errno : EINVAL);
    std::printf("[Errno %d] %s: '%s'\n", err, std::strerror(err), p.c_str());
    std::fflush(stdout);
    return {};
  }
  return local_time_text(static_cast<std::time_t>(st.st_mtim.tv_sec));
}

std::optional<FileStamp> file_stamp(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  // A NUL inside the path would end c_str() early, and stat would then describe another, shorter
  // path.
  if (p.empty() || p.find('\0') != std::string::npos || ::stat(p.c_str(), &st) != 0) return std::nullopt;
  return file_stamp_of(st);
}

FileStamp file_stamp_of(const struct stat& st) {
  // Seconds and nanoseconds are joined into one integer, so 1 s and 500 ns become 1000000500 and
  // changes within the same second still show. The field order must match FileStamp, as the values
  // are given by position.
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                   std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

std::string get_file_size(std::string_view path) {
  const QFileInfo info(QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
  return byte2k(info.size());
}

// The unit is picked from the exact count before rounding. 1100 gives 1100 / 1024 = 1.0742, so
// "1.07K"; 1048575 is still below M and rounds up to 1024.0 in K rather than moving on to "1.0M".
std::string byte2k(std::int64_t n) {
  constexpr std::int64_t K = 1024, M = 1048576, G = 1073741824;
  if (n < K) return std::to_string(n) + "B";
  double q = 0;
  const char* unit = "";
  if (n < M) {
    q = static_cast<double>(n) / static_cast<double>(K);
    unit = "K";
  } else if (n < G) {
    q = static_cast<double>(n) / static_cast<double>(M);
    unit = "M";
  } else {
    q = static_cast<double>(n) / static_cast<double>(G);
    unit = "G";
  }
  return float_repr(round_half_even(q, 2)) + unit;
}

namespace {

// The digest `md` of the file's bytes, read in blocks of `block_size`, as lower-case hex.
std::optional<std::string> digest_of_file(std::string_view file_path, const EVP_MD* md, std::size_t block_size,
                                          std::string* error) {
  auto fail = [&](int err) -> std::optional<std::string> {
    if (error) *error = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + std::string(file_path) + "'";
    return std::nullopt;
  };
  // With an empty buffer, got < buf.size() would be 0 < 0, so the end of the file would go
  // unnoticed and the loop would not end.
  if (block_size == 0) block_size = 1;
  const std::string p(file_path);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(p.c_str(), "rb"), &std::fclose);
  if (!f) return fail(errno);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return fail(ENOMEM);
  std::vector<unsigned char> buf(block_size);
  for (;;) {
    const size_t got = std::fread(buf.data(), 1, buf.size(), f.get());
    if (got > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), got) != 1) return fail(ENOMEM);
    // A full block says nothing about the end, so the loop reads on. A 2 MiB file in 1 MiB blocks
    // takes three reads, the last giving 0 bytes. A short block may be an error or the end, and an
    // error must not pass as a digest of half the file.
    if (got < buf.size()) {
      if (std::ferror(f.get())) return fail(errno ? errno : EIO);
      if (std::feof(f.get())) break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return fail(ENOMEM);
  return lower_hex(digest, len);
}

}  // namespace

std::optional<std::string> md5_for_file(std::string_view file_path, std::size_t block_size, std::string* error) {
  return digest_of_file(file_path, EVP_md5(), block_size, error);
}

std::optional<std::string> sha256_for_file(std::string_view file_path, std::size_t block_size, std::string* error) {
  return digest_of_file(file_path, EVP_sha256(), block_size, error);
}

std::string lower_hex(const unsigned char* data, std::size_t size) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first, with the leading zero kept: 0x0a becomes "0a". The bytes have to be
    // unsigned for the shift to stay within the table.
    out += hex[data[i] >> 4];
    out += hex[data[i] & 15];
  }
  return out;
}

int display_width(char32_t c) {
  // Letters and numerals of any script count one unit, Chinese characters among them. Marks,
  // punctuation, symbols and spaces fall through to the short list below.
  switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
      return 1;
    default:
      break;
  }
  switch (c) {
    case U'_': case U'-': case U'(': case U')': case U'[': case U']':
    case U'@': case U'^': case U'$': case U'#':
      return 1;
    default:
      return 2;
  }
}

namespace {

// The last component of a path under either separator, ignoring trailing separators;
// a bare drive ("D:", "D:\") has none.
std::string_view last_component(std::string_view p) {
  // The drive prefix goes first, so "D:cat.png" gives "cat.png" and "D:\" ends up empty.
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
    p.remove_prefix(2);
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  const size_t cut = p.find_last_of("/\\");
  return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

}  // namespace

std::string display_stem(std::string_view path) {
  std::string_view stem = last_component(path);
  const size_t dot = stem.rfind('.');
  // The two bounds keep ".png" and "a." whole; a stem is therefore not empty unless the component
  // was.
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < stem.size()) stem = stem.substr(0, dot);
  return std::string(stem);
}

std::string get_file_name(std::string_view filename, int max_length) {
  const QString text = QString::fromStdString(display_stem(filename));
  // The ".." is not counted in the budget. With max_length 15, twenty plain letters come out as 14
  // letters plus "..", while exactly 14 stay uncut.
  const int budget = max_length - 1;
  int width = 0;
  QString out;
  // Going by code points keeps a surrogate pair together, so the cut cannot leave half a
  // character.
  for (char32_t c : text.toUcs4()) {
    const int w = display_width(c);
    if (width + w > budget) {
      out += QStringLiteral("..");
      break;
    }
    out += QString::fromUcs4(&c, 1);
    width += w;
  }
  return out.toStdString();
}

}  // namespace pixorant
