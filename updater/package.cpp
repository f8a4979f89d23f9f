/*
 * Checks an update zip against an installation and unpacks it into a folder of its own. preflight
 * walks the members, cleans each name, resolves where it would land, then does the same for the
 * lines of the deletion list and compares the free space with an estimate. Its result is a Plan,
 * which is complete only when ok is true. extract_package later opens the same zip again and reads
 * the members by the indices in that Plan, so the package file must not change between the two
 * calls.
 */
#include "updater/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "updater/text_files.h"

namespace pixorant::updater {

namespace {

// zip_discard closes the archive without writing anything back, which suits one opened read-only.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Gives a null pointer and fills error when the zip cannot be opened or fails libzip's consistency
// checks. The zip_error_t exists only to turn the code into text and must be released with
// zip_error_fini.
ZipPtr open_zip(const fs::path& package, std::string* error) {
  int err = 0;
  zip_t* z = zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    *error = "cannot open the package " + package.string() + ": " + zip_error_strerror(&ze);
    zip_error_fini(&ze);
  }
  return ZipPtr(z);
}

// Keeps empty parts for the callers to drop: "a//b/" gives "a", "", "b" and "". There is at least
// one part, even for an empty name.
std::vector<std::string> split_components(std::string_view name) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : name) {
    if (c == '/' || c == '\\') {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(std::move(cur));
  return parts;
}

bool has_drive(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// Bytes under `dir` that a backup copies (entries named "data" and the updater's own
// folders left out).
std::uint64_t backup_bytes(const fs::path& dir, bool top) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // "data" is left out at every depth, the updater's own names only at the top, as the recursion
    // passes false.
    if (name == "data" || (top && is_updater_own_name(name))) continue;
    // The status of the entry itself is taken, so links are neither followed nor counted.
    auto st = e.symlink_status(ec);
    if (fs::is_directory(st)) total += backup_bytes(e.path(), false);
    else if (fs::is_regular_file(st)) total += e.file_size(ec);
  }
  return total;
}

}  // namespace

// Compares whole components: "a/data/b" matches, "database/b" does not.
bool has_data_component(const fs::path& rel) {
  return std::any_of(rel.begin(), rel.end(), [](const fs::path& p) { return p == "data"; });
}

bool is_updater_own_name(std::string_view name) {
  return name == kTempDir || name == kBackupDir || name == kNewBackupDir || name == kLockFile ||
         name == kJournalFile;
}

// Repairs a name and never refuses one. "C:\..\bin\.\app" loses its drive, the ".." finds nothing
// to take back, the empty and "." parts go, and "bin/app" is left.
std::string clean_member_name(std::string_view name) {
  if (has_drive(name)) name.remove_prefix(2);
  std::vector<std::string> kept;
  for (auto& part : split_components(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  std::string out;
  for (const auto& part : kept) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Stricter than clean_member_name: "bin/../lib/a" gives "lib/a", but "a/../../b" is an error here,
// because the second ".." finds kept empty, where the other function would give "b".
std::optional<fs::path> clean_list_entry(std::string_view entry, std::string* error) {
  const std::string text = trim(entry);
  if (has_drive(text)) {
    *error = "a listed path names a drive: " + text;
    return std::nullopt;
  }
  if (!text.empty() && (text[0] == '/' || text[0] == '\\')) {
    *error = "a listed path is absolute: " + text;
    return std::nullopt;
  }
  std::vector<std::string> kept;
  for (auto& part : split_components(text)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty()) {
        *error = "a listed path leaves the installation: " + text;
        return std::nullopt;
      }
      kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  // Reached by entries such as "." or "a/..", which cancel out to nothing.
  if (kept.empty()) {
    *error = "a listed path names the installation folder: " + text;
    return std::nullopt;
  }
  fs::path rel;
  for (const auto& part : kept) rel /= part;
  return rel;
}

std::optional<std::vector<std::string>> list_lines(std::string_view bytes, std::string* error) {
  if (!is_utf8(bytes)) {
    *error = std::string(kDeletedFilesList) + " is not UTF-8 text";
    return std::nullopt;
  }
  std::vector<std::string> lines;
  for (const auto& line : split_lines(bytes)) {
    std::string t = trim(line);
    if (!t.empty()) lines.push_back(std::move(t));
  }
  return lines;
}

std::optional<fs::path> resolve_in_installation(const fs::path& root, const fs::path& rel, std::string* error) {
  std::error_code ec;
  // Only the parent is resolved. The last component is left as it is, so a link there is itself
  // the target, not the file it points to. Parts that do not exist yet are allowed.
  const fs::path parent = fs::weakly_canonical(root / rel.parent_path(), ec);
  if (ec) {
    *error = "cannot resolve " + rel.string() + ": " + ec.message();
    return std::nullopt;
  }
  // Compares component by component: for the root /opt/app a parent /opt/apple differs at the
  // second name and is refused, where a comparison of the strings as text would find a common
  // prefix.
  auto [r, p] = std::mismatch(root.begin(), root.end(), parent.begin(), parent.end());
  if (r != root.end()) {
    *error = rel.string() + " lies outside the installation";
    return std::nullopt;
  }
  // The deepest part of the parent that exists must be a folder.
  for (fs::path probe = parent;; probe = probe.parent_path()) {
    // Climbs from the parent until something exists. With a file at "a", the path "a/b/c" has no
    // "a/b", so the climb reaches "a" and refuses.
    auto st = fs::status(probe, ec);
    if (fs::exists(st)) {
      if (!fs::is_directory(st)) {
        *error = rel.string() + " passes through a file";
        return std::nullopt;
      }
      break;
    }
    if (probe == root || !probe.has_relative_path()) break;
  }
  fs::path out = parent.lexically_relative(root);
  // A parent equal to root comes out as ".". It has to go, or the first component tested below
  // would be "." and not the file's own name.
  if (out == ".") out.clear();
  out /= rel.filename();
  // Tested after links are resolved, so a path through a link to the backup folder is caught under
  // the folder's real name.
  if (is_updater_own_name(out.begin()->string())) {
    *error = rel.string() + " lies in the updater's own folders";
    return std::nullopt;
  }
  return out;
}

// Stops at the first problem and puts it into error; the plan may then be half filled, so callers
// must look at ok before using it.
PreflightResult preflight(const fs::path& root_in, const fs::path& package, std::optional<std::uint64_t> free_bytes) {
  PreflightResult result;
  std::error_code ec;
  Plan& plan = result.plan;
  plan.root = fs::canonical(root_in, ec);
  plan.package = package;
  if (ec) {
    result.error = "cannot resolve the installation folder " + root_in.string() + ": " + ec.message();
    return result;
  }
  std::string error;
  ZipPtr zip = open_zip(package, &error);
  if (!zip) {
    result.error = error;
    return result;
  }
  const auto refuse = [&](std::string why) {
    result.error = "refused package " + package.string() + ": " + std::move(why);
    return result;
  };
  std::optional<std::uint64_t> list_index;
  std::uint64_t package_bytes = 0;
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // The strict flag makes libzip decode names as the zip format lays down, without guessing an
    // encoding.
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME))
      return refuse("member " + std::to_string(i) + " cannot be read: " + zip_strerror(zip.get()));
    const std::string raw = st.name;
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return refuse("member " + raw + " is encrypted");
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(zip.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
    // For a member made on Unix the upper 16 bits hold the file mode: 0x81ED0000 gives 0100755, a
    // regular file with mode 0755. For other systems the mode stays 0, and type 0 passes the
    // checks below.
    const mode_t unix_mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    const bool dir_name = !raw.empty() && (raw.back() == '/' || raw.back() == '\\');
    const mode_t type = unix_mode & S_IFMT;
    if (type == S_IFLNK) return refuse("member " + raw + " is a link");
    if (type != 0 && type != S_IFREG && type != S_IFDIR) return refuse("member " + raw + " is not a regular file");
    const std::string name = clean_member_name(raw);
    // Stands before folder members are skipped, so an empty folder with one of the updater's names
    // is refused as well.
    if (!name.empty() && is_updater_own_name(fs::path(name).begin()->string()))
      return refuse("member " + raw + " lies in the updater's own folders");
    if (dir_name || type == S_IFDIR) continue;  // folders come only as parents of files
    if (name.empty()) return refuse("member " + raw + " names no file");
    PackageMember m;
    m.index = static_cast<std::uint64_t>(i);
    m.name = name;
    // Reduced to two modes: a single execute bit is enough for 0755, anything else such as 0664
    // becomes 0644. Without Unix attributes the mode stays unset.
    if (unix_mode != 0) m.mode = (unix_mode & 0111) ? 0755 : 0644;
    m.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    package_bytes += m.size;
    if (name == kDeletedFilesList) {
      list_index = m.index;
    } else if (fs::path(name).filename() != kDeletedFilesList) {
      auto target = resolve_in_installation(plan.root, name, &error);
      if (!target) return refuse(error);
      // The target itself is not followed, so a link to a folder does not count as a folder here.
      auto tst = fs::symlink_status(plan.root / *target, ec);
      if (fs::is_directory(tst)) return refuse("member " + raw + " would replace a folder");
      // Only files that exist need keeping. These are the ones the backup's copy leaves out, so
      // without this list they could not be restored.
      if (has_data_component(*target) && fs::exists(tst)) plan.keep.push_back(*target);
    }
    plan.files.push_back(std::move(m));
  }
  if (!list_index) return refuse(std::string("it holds no top-level ") + std::string(kDeletedFilesList));

  // The list, read whole (it is small: a few paths).
  std::string bytes;
  {
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(zip.get(), *list_index, 0));
    if (!f) return refuse(std::string(kDeletedFilesList) + ": " + zip_strerror(zip.get()));
    std::array<char, 65536> buf;
    for (;;) {
      zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
      if (n < 0) return refuse(std::string(kDeletedFilesList) + ": " + zip_file_strerror(f.get()));
      if (n == 0) break;
      bytes.append(buf.data(), static_cast<std::size_t>(n));
      // Counts the bytes really unpacked, not the size the archive states; the limit is 16 MiB.
      if (bytes.size() > (16u << 20)) return refuse(std::string(kDeletedFilesList) + " is too large");
    }
  }
  auto lines = list_lines(bytes, &error);
  if (!lines) return refuse(error);
  for (const auto& line : *lines) {
    auto rel = clean_list_entry(line, &error);
    if (!rel) return refuse(error);
    auto target = resolve_in_installation(plan.root, *rel, &error);
    if (!target) return refuse(error);
    auto tst = fs::symlink_status(plan.root / *target, ec);
    // Only folders are refused. A listed file that does not exist stays in the deletions.
    if (fs::is_directory(tst)) return refuse("a listed path is a folder: " + line);
    if (has_data_component(*target) && fs::exists(tst)) plan.keep.push_back(*target);
    plan.deletions.push_back(*rel);
  }

  // Room for the backup, the extracted package and each new file beside the one it
  // replaces.
  std::uint64_t available = 0;
  if (free_bytes) {
    available = *free_bytes;
  } else {
    struct statvfs vfs {};
    if (::statvfs(plan.root.c_str(), &vfs) == 0) available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    else available = UINT64_MAX;
  }
  std::uint64_t kept_bytes = 0;
  for (const auto& k : plan.keep) kept_bytes += fs::is_regular_file(plan.root / k, ec) ? fs::file_size(plan.root / k, ec) : 0;
  // With 50 MiB to back up, 1 MiB kept and a 10 MiB package this is 50 + 1 + 20 + 1 = 72 MiB; the
  // last 1 MiB is a margin.
  const std::uint64_t needed = backup_bytes(plan.root, true) + kept_bytes + 2 * package_bytes + (1u << 20);
  if (available < needed)
    return refuse("not enough free space: " + std::to_string(needed) + " bytes needed, " + std::to_string(available) +
                  " free");
  result.ok = true;
  return result;
}

// Leaves what it has written when it throws; removing dir is up to the caller. The modes in the
// plan are not applied here.
void extract_package(const Plan& plan, const fs::path& dir, FileOps& ops) {
  std::string error;
  ZipPtr zip = open_zip(plan.package, &error);
  if (!zip) throw std::runtime_error(error);
  ops.make_dir(dir);
  for (const auto& m : plan.files) {
    fs::path target = dir;
    const fs::path rel(m.name);
    // Makes the parent folders on the way, since preflight keeps no folder members. For "a/b/c" it
    // visits "a" and "a/b" and stops before "c".
    for (auto it = rel.begin(); it != rel.end(); ++it) {
      if (std::next(it) == rel.end()) break;
      target /= *it;
      struct stat st {};
      // lstat sees a link as a link, so one on the way fails with ENOTDIR and is not followed.
      if (::lstat(target.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw_errno("extract into", target, ENOTDIR);
      } else {
        ops.make_dir(target);
      }
    }
    target /= rel.filename();
    const int fd = ops.create_file(target);
    // Closes the descriptor on each way out of the loop body, the throws below included.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(zip.get(), m.index, 0));
    if (!f) throw std::runtime_error("cannot read member " + m.name + ": " + zip_strerror(zip.get()));
    std::vector<char> buf(1 << 20);
    for (;;) {
      // libzip checks the member's CRC when its end is read.
      zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
      if (n < 0) throw std::runtime_error("damaged member " + m.name + ": " + zip_file_strerror(f.get()));
      // An empty member ends at the first read and leaves an empty file.
      if (n == 0) break;
      write_all(fd, buf.data(), static_cast<std::size_t>(n), target);
    }
  }
}

}  // namespace pixorant::updater
