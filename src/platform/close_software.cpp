#include "platform/close_software.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace pixorant::platform {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// True once the process held by `pidfd` has ended (a pidfd polls readable then).
bool has_ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The real user id of a process, from its status file.
bool real_uid(pid_t pid, uid_t& uid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::size_t i = 4;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    unsigned long v = 0;
    auto r = std::from_chars(line.data() + i, line.data() + line.size(), v);
    if (r.ec != std::errc()) return false;
    uid = static_cast<uid_t>(v);
    return true;
  }
  return false;
}

bool runs_executable(pid_t pid, const fs::path& canonical, const struct stat& target) {
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  fs::path link = fs::read_symlink(exe, ec);
  if (!ec && link == canonical) return true;
  struct stat st {};
  // stat follows the magic link to the file the process runs, even one replaced since.
  return ::stat(exe.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino;
}

// Waits until every pidfd has ended or `wait` has passed; gives those still running.
std::vector<int> wait_for_end(std::vector<int> fds, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (!fds.empty()) {
    std::erase_if(fds, [](int fd) {
      if (!has_ended(fd)) return false;
      ::close(fd);
      return true;
    });
    if (fds.empty() || Clock::now() >= deadline) break;
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    ::poll(polls.data(), polls.size(), static_cast<int>(std::clamp<long long>(left, 1, 100)));
  }
  return fds;
}

}  // namespace

CloseSoftwareResult close_software(const fs::path& executable, std::chrono::milliseconds term_wait,
                                   std::chrono::milliseconds kill_wait) {
  CloseSoftwareResult result;
  std::error_code ec;
  const fs::path canonical = fs::canonical(executable, ec);
  struct stat target {};
  if (ec || ::stat(canonical.c_str(), &target) != 0) {
    // No program file: nothing can be running it from this installation.
    result.ok = true;
    return result;
  }
  const pid_t self = ::getpid();
  const uid_t me = ::getuid();
  std::vector<int> held;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (r.ec != std::errc() || r.ptr != name.data() + name.size() || pid == self) continue;
    int fd = pidfd_open(pid);
    if (fd < 0) continue;  // gone already
    uid_t uid = 0;
    // Checked while held: if the process is still alive afterwards, the facts read
    // under its id were its own and not those of a successor.
    bool match = real_uid(pid, uid) && uid == me && runs_executable(pid, canonical, target) && !has_ended(fd);
    if (match && pidfd_send_signal(fd, SIGTERM) == 0) {
      held.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  const int total = static_cast<int>(held.size());
  std::vector<int> left = wait_for_end(std::move(held), term_wait);
  for (int fd : left) pidfd_send_signal(fd, SIGKILL);
  left = wait_for_end(std::move(left), kill_wait);
  result.survivors = static_cast<int>(left.size());
  result.ended = total - result.survivors;
  for (int fd : left) ::close(fd);
  result.ok = result.survivors == 0;
  if (!result.ok)
    result.error = std::to_string(result.survivors) + " process(es) running " + canonical.string() +
                   " did not end";
  return result;
}

namespace {
int g_term_pipe[2] = {-1, -1};

void on_sigterm(int) {
  const char c = 1;
  [[maybe_unused]] auto n = ::write(g_term_pipe[1], &c, 1);
}
}  // namespace

void quit_on_sigterm() {
  if (g_term_pipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_term_pipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_term_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier] {
    char c = 0;
    [[maybe_unused]] auto n = ::read(g_term_pipe[0], &c, 1);
    notifier->setEnabled(false);
    QCoreApplication::quit();
  });
  struct sigaction sa {};
  sa.sa_handler = on_sigterm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace pixorant::platform
