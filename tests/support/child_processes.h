#pragma once
// The processes this test process started, read from /proc.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace pixorant::testsupport {

// The children of this process that still run (not zombies) and whose command line
// holds `argument` (any child when empty).
inline std::vector<int> running_children(const std::string& argument = {}) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold spaces and brackets.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid() || state == 'Z') continue;
    if (!argument.empty()) {
      std::ifstream cmdline(entry.path() / "cmdline");
      const std::string args{std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>()};
      if (args.find(argument) == std::string::npos) continue;
    }
    found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace pixorant::testsupport
