#pragma once
// What the updater's tests share: update packages built with libzip, a small
// installation to update, and snapshots of a folder tree (paths, bytes, modes, link
// targets) to compare before and after.

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pixorant::testsupport {

namespace fs = std::filesystem;

struct ZipMember {
  std::string name;
  std::string bytes;
  // Unix mode with its file type (S_IFREG | 0755...); nullopt: no Unix attributes.
  std::optional<unsigned> unix_mode = S_IFREG | 0644;
  bool dir = false;
  bool store = false;    // kept uncompressed, so a test can find and damage its bytes
  bool encrypt = false;  // AES-256 with a password
  bool cp437 = false;    // the name's bytes stored as they are, without the UTF-8 flag
};

// Writes a zip holding `members` in order; false when libzip refuses something.
inline bool write_zip(const fs::path& path, const std::vector<ZipMember>& members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return false;
  for (const auto& m : members) {
    zip_int64_t idx;
    if (m.dir) {
      idx = zip_dir_add(z, m.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(z, m.bytes.data(), m.bytes.size(), 0);
      idx = zip_file_add(z, m.name.c_str(), src, m.cp437 ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8);
      if (idx < 0) zip_source_free(src);
    }
    if (idx < 0) {
      zip_discard(z);
      return false;
    }
    if (m.store) zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    if (m.unix_mode)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, *m.unix_mode << 16);
    else
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_DOS, 0);
    if (m.encrypt &&
        zip_file_set_encryption(z, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "secret") != 0) {
      zip_discard(z);
      return false;
    }
  }
  return zip_close(z) == 0;
}

// Replaces the first occurrence of `bytes` in the file by the same number of 'X'.
inline bool damage_file(const fs::path& path, const std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = all.find(bytes);
  if (at == std::string::npos) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i) all[at + i] = 'X';
  std::ofstream(path, std::ios::binary | std::ios::trunc) << all;
  return true;
}

inline void write_file(const fs::path& path, const std::string& bytes, unsigned mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, fs::perms(mode));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One entry of a tree: "f <mode> <bytes>", "d <mode>" or "l <target>".
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot(const fs::path& root, const std::vector<std::string>& skip = {}) {
  Snapshot out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    bool skipped = false;
    for (const auto& s : skip) skipped = skipped || rel == s || rel.rfind(s + "/", 0) == 0;
    if (skipped) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::ostringstream e;
    if (S_ISLNK(st.st_mode)) {
      e << "l " << fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      e << "d " << std::oct << (st.st_mode & 07777);
    } else {
      e << "f " << std::oct << (st.st_mode & 07777) << " " << read_file(it->path());
    }
    out[rel] = e.str();
  }
  return out;
}

// An installation with a program, nested files, user data, a link inside it, and a
// folder beside it with a file that no update may touch.
struct InstallFixture {
  TempDir dir{"updater-install"};
  fs::path root = dir.path() / "install";
  fs::path outside = dir.path() / "outside";

  InstallFixture() {
    write_file(root / "Lumivane", "old program", 0755);
    write_file(root / "readme.txt", "read me");
    write_file(root / "tool.sh", "#!/bin/sh\n", 0755);
    write_file(root / "lib" / "core.so", "old core");
    write_file(root / "data" / "user.db", "the user's pictures");
    write_file(root / "data" / "settings.ini", "old settings");
    write_file(root / "lib" / "data", "a file named data");
    fs::create_directory_symlink("lib", root / "current");
    fs::create_directories(root / "update_zip_folder");
    write_file(outside / "victim.txt", "not yours");
    fs::create_directory_symlink(outside, root / "out");
  }
  fs::path package() const { return root / "update_zip_folder" / "pkg.zip"; }
};

}  // namespace pixorant::testsupport
