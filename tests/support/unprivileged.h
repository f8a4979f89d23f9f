#pragma once
// File permissions as an ordinary user meets them, also in a test run by the
// superuser (CI runs the tests as root, who lists, reads and writes everything):
// while the object lives, the process's effective user and group are "nobody".
// The real and saved ids stay the superuser's, so the end of the object takes back
// the effective ids it found. For anyone else it changes nothing.
//
// Where nobody's ids cannot be taken (a superuser without the right to change ids, a
// user namespace that maps no id 65534) the test can show nothing and is skipped:
//
//   AsUnprivilegedUser user;
//   if (!user.ok()) GTEST_SKIP() << user.why_not();

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace pixorant::testsupport {

class AsUnprivilegedUser {
 public:
  static constexpr uid_t kNobody = 65534;

  AsUnprivilegedUser() : found_uid_(::geteuid()), found_gid_(::getegid()) {
    if (found_uid_ != 0) return;
    // The group first: once the user is nobody, the group can no longer change.
    dropped_ = true;
    if (::setegid(kNobody) != 0)
      why_not_ = "the superuser cannot take group id 65534: " + std::string(std::strerror(errno));
    else if (::seteuid(kNobody) != 0)
      why_not_ = "the superuser cannot take user id 65534: " + std::string(std::strerror(errno));
  }
  ~AsUnprivilegedUser() {
    if (!dropped_) return;
    // The user first: only the superuser may change the group back.
    (void)::seteuid(found_uid_);
    (void)::setegid(found_gid_);
  }
  AsUnprivilegedUser(const AsUnprivilegedUser&) = delete;
  AsUnprivilegedUser& operator=(const AsUnprivilegedUser&) = delete;

  // False when the superuser could not become nobody (the test cannot show anything).
  bool ok() const { return ::geteuid() != 0; }
  // Why not, when not.
  std::string why_not() const { return ok() ? std::string() : why_not_; }

 private:
  uid_t found_uid_;
  gid_t found_gid_;
  bool dropped_ = false;
  std::string why_not_;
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
