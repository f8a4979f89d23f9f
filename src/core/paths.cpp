/*
 * Works out the per-user data folder from environment variables, falling back to the password
 * database and then to /tmp.
 */
#include "core/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace pixorant {

std::filesystem::path local_app_data_root() {
  // A relative or empty value is skipped in favour of the home folder.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  if (h.empty()) h = "/tmp";
  return std::filesystem::path(h) / ".local" / "share";
}

std::filesystem::path local_app_data_dir() { return local_app_data_root() / "Pixorant"; }

std::string generic_text(const std::filesystem::path& p) { return p.generic_string(); }

}  // namespace pixorant
