#pragma once
// File permissions as an ordinary user meets them, also in a test run by the
// superuser (CI runs the tests as root, who lists, reads and writes everything):
// while the object lives, the process's effective user and group are "nobody".
// The real and saved ids stay the superuser's, so the end of the object takes them
// back. For anyone else it changes nothing.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>

namespace pixorant::testsupport {

class AsUnprivilegedUser {
 public:
  static constexpr uid_t kNobody = 65534;

  AsUnprivilegedUser() {
    if (::geteuid() != 0) return;
    // The group first: once the user is nobody, the group can no longer change.
    dropped_ = true;
    if (::setegid(kNobody) == 0) (void)::seteuid(kNobody);
  }
  ~AsUnprivilegedUser() {
    if (!dropped_) return;
    (void)::seteuid(0);
    (void)::setegid(0);
  }
  AsUnprivilegedUser(const AsUnprivilegedUser&) = delete;
  AsUnprivilegedUser& operator=(const AsUnprivilegedUser&) = delete;

  // False when the superuser could not become nobody (the test cannot show anything).
  bool ok() const { return ::geteuid() != 0; }

 private:
  bool dropped_ = false;
};

// Lets users other than the owner (nobody, above) read `path`, and enter it when it
// is a folder: the test's own files are the superuser's.
inline void let_others_read(const std::filesystem::path& path) {
  using std::filesystem::perms;
  const bool folder = std::filesystem::is_directory(path);
  std::filesystem::permissions(path, folder ? perms::others_read | perms::others_exec : perms::others_read,
                               std::filesystem::perm_options::add);
}

}  // namespace pixorant::testsupport
