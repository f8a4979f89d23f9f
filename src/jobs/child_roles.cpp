#include "jobs/child_roles.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <QCoreApplication>

#include "core/logger.h"
#include "core/settings.h"
#include "jobs/folder_count.h"
#include "jobs/image_scan.h"
#include "jobs/index_process.h"

namespace pixorant {

namespace {

std::mutex g_roles_mutex;
std::string g_child_program;

std::map<std::string, ChildRoleFn, std::less<>>& roles() {
  static std::map<std::string, ChildRoleFn, std::less<>> table = {
      {std::string(kScanRole), &scan_role_main},
      {std::string(kIndexRole), &index_role_main},
      {std::string(kCountRole), &count_role_main},
  };
  return table;
}

}  // namespace

std::string child_role_argument(std::string_view role) { return std::string(kChildRoleArg) + std::string(role); }

// ---- control input ----

ControlInput::ControlInput(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ControlInput::~ControlInput() {
  stop_watching();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

ControlInput::Got ControlInput::next_line(std::string& line, int timeout_ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line.assign(buffer_, 0, nl);
      buffer_.erase(0, nl + 1);
      return Got::Line;
    }
    if (eof_) return Got::Eof;
    int wait = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return Got::Timeout;
      wait = static_cast<int>(left);
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      eof_ = true;
      continue;
    }
    if (n == 0) return Got::Timeout;
    if (wake_fd_ >= 0 && (fds[1].revents & POLLIN)) return Got::Woken;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      char buf[65536];
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) eof_ = true;
      else buffer_.append(buf, static_cast<size_t>(got));
    }
  }
}

std::optional<ordered_json> ControlInput::read_job(std::string* error, int timeout_ms) {
  std::string line;
  const Got g = next_line(line, timeout_ms);
  if (g != Got::Line) {
    if (error) *error = g == Got::Timeout ? "no job came" : "the input ended before the job";
    return std::nullopt;
  }
  std::string why;
  auto job = json_loads(line, &why);
  if (!job || !job->is_object()) {
    if (error) *error = "the job is not a JSON object" + (why.empty() ? std::string() : ": " + why);
    return std::nullopt;
  }
  return job;
}

void ControlInput::watch(std::shared_ptr<StopEvent> event, bool stop_on_eof) {
  stop_watching();
  watcher_ = std::thread([this, event = std::move(event), stop_on_eof] { watch_loop(event, stop_on_eof); });
}

void ControlInput::watch_loop(std::shared_ptr<StopEvent> event, bool stop_on_eof) {
  for (;;) {
    std::string line;
    const Got g = next_line(line, -1);
    if (g == Got::Woken) return;
    if (g == Got::Eof) {
      if (stop_on_eof && !event->is_set()) {
        app_log().info("The window's end of the job has closed; stopping.");
        event->set();
      }
      return;
    }
    if (g == Got::Line) {
      if (is_stop_message(line)) {
        app_log().info("Stop message received.");
        event->set();
      } else if (!line.empty()) {
        app_log().warning("Unknown control message ignored: " + line);
      }
    }
  }
}

void ControlInput::stop_watching() {
  if (!watcher_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  watcher_.join();
  std::uint64_t v;
  (void)!::read(wake_fd_, &v, sizeof v);
}

// ---- roles ----

void register_child_role(std::string name, ChildRoleFn fn) {
  std::lock_guard lk(g_roles_mutex);
  roles()[std::move(name)] = std::move(fn);
}

std::optional<int> run_child_role(int argc, char** argv) {
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return std::nullopt;
  const std::string_view arg(argv[1]);
  if (!arg.starts_with(kChildRoleArg)) return std::nullopt;
  const std::string role(arg.substr(kChildRoleArg.size()));

  // A reader that has gone must give an error on write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Jobs are the window's background work, and a scan keeps every processor busy:
  // they run at a lower priority, so that the window (and whatever else the user
  // runs) answers at once while they take what is left. Set before any thread is
  // made, so that all of the job's threads have it.
  errno = 0;
  const int niceness = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && niceness < kJobNiceness) (void)::setpriority(PRIO_PROCESS, 0, kJobNiceness);
  // Standard output is the report channel: keep it on a descriptor of its own and
  // send everything else written there (console log lines, library chatter) to
  // the error stream, so nothing but reports reaches the window.
  const int report_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  ::dup2(2, 1);

  Settings::init_process();
  Logger::set_process_name(role + "-process");
  Logger logger;

  ChildRoleFn fn;
  {
    std::lock_guard lk(g_roles_mutex);
    const auto it = roles().find(role);
    if (it != roles().end()) fn = it->second;
  }
  if (!fn) {
    app_log().error("Unknown process role: " + role);
    app_log().flush();
    return kChildExitBadStart;
  }
  if (report_fd < 0) {
    app_log().error(std::string("No report channel: ") + std::strerror(errno));
    app_log().flush();
    return kChildExitBadStart;
  }

  // Picture reading uses Qt's image plugins, which expect an application object: without
  // one their data is torn down by the library's own exit handlers, and a scan that
  // decoded on several threads now and then corrupted the heap at exit.
  int app_argc = 1;
  std::optional<QCoreApplication> app;
  if (!QCoreApplication::instance()) app.emplace(app_argc, argv);

  LineProgressQueue progress(report_fd);
  ControlInput control(0);
  ChildContext ctx{role, argc, argv, progress, report_fd, control};
  int code = kChildExitFailed;
  try {
    code = fn(ctx);
  } catch (const std::exception& e) {
    app_log().error("The " + role + " process failed: " + e.what());
  } catch (...) {
    app_log().error("The " + role + " process failed.");
  }
  control.stop_watching();
  app_log().flush();
  ::close(report_fd);
  return code;
}

std::string child_program() {
  {
    std::lock_guard lk(g_roles_mutex);
    if (!g_child_program.empty()) return g_child_program;
  }
  return ChildProcess::self_executable();
}

void set_child_program(std::string path) {
  std::lock_guard lk(g_roles_mutex);
  g_child_program = std::move(path);
}

std::shared_ptr<ChildProcess> start_child_role(std::string_view role, const std::vector<std::string>& extra_args,
                                               ChildProcess::Options options, std::string* error) {
  options.program = child_program();
  // A job sizes its own threads to the processors (a net and a reader a processor),
  // and none of its BLAS or OpenMP calls is large enough to share out. Left to
  // themselves, OpenBLAS starts a thread a processor as the process loads and the
  // OpenMP of the index build a team at its first loop, and both teams spin while
  // they wait: at the job's start beside the models' load, at its end beside the
  // build. One thread each, read by the libraries as they load.
  for (const char* one : {"OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1"}) options.environment.emplace_back(one);
  options.arguments.clear();
  options.arguments.push_back(child_role_argument(role));
  options.arguments.insert(options.arguments.end(), extra_args.begin(), extra_args.end());
  return ChildProcess::start(options, error);
}

}  // namespace pixorant
