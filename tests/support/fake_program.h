#pragma once
// Running the test stand-in for Lumivane (tests/platform/fake_program.cpp): copies of
// it placed as a program file, started as child processes, and the lines they log.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pixorant::testsupport {

// Beside the test executables.
inline std::filesystem::path fake_program_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake_program";
}

// Copies the stand-in to `to`, executable; `extra` bytes appended make a copy that
// differs from the plain one (it still runs).
inline void place_fake_program(const std::filesystem::path& to, const std::string& extra = {}) {
  std::filesystem::copy_file(fake_program_path(), to, std::filesystem::copy_options::overwrite_existing);
  if (!extra.empty()) std::ofstream(to, std::ios::binary | std::ios::app) << extra;
  std::filesystem::permissions(to, std::filesystem::perms(0755));
}

// One line of started.log.
struct StartRecord {
  long pid = 0;
  int arguments = -1;
  long long file_size = 0;
  std::string cwd;
};

inline std::vector<StartRecord> start_records(const std::filesystem::path& folder) {
  std::vector<StartRecord> out;
  std::ifstream in(folder / "started.log");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    StartRecord r;
    s >> r.pid >> r.arguments >> r.file_size;
    std::getline(s >> std::ws, r.cwd);
    out.push_back(r);
  }
  return out;
}

// Waits until started.log in `folder` holds `count` lines (at most 10 s).
inline std::vector<StartRecord> wait_for_starts(const std::filesystem::path& folder, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto records = start_records(folder);
    if (records.size() >= count || std::chrono::steady_clock::now() > deadline) return records;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Starts `program` in `cwd` as a child of the test; `ignore_term` makes it ignore SIGTERM.
inline pid_t spawn_program(const std::filesystem::path& program, const std::filesystem::path& cwd,
                           bool ignore_term = false, const std::vector<std::string>& args = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (ignore_term) ::setenv("PIXORANT_FAKE_IGNORE_TERM", "1", 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

inline bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string skip, state;
  in >> skip >> skip >> state;
  return state != "Z";
}

// Ends a process the test still has running (a child, or one started by the updater).
inline void end_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, WNOHANG);
}

}  // namespace pixorant::testsupport
