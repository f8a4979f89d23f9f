#pragma once
// Job processes are this program's own executable started with a hidden role
// argument. main() hands its arguments to run_child_role before anything else; a
// role process then reads its job from standard input, writes its progress as one
// line per item on standard output, and takes control messages (stop) on its input.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "jobs/child_process.h"
#include "jobs/progress_queue.h"
#include "jobs/stop_event.h"

namespace pixorant {

// "--pixorant-role=<name>" as argv[1].
inline constexpr std::string_view kChildRoleArg = "--pixorant-role=";
std::string child_role_argument(std::string_view role);

// The scan job's process.
inline constexpr std::string_view kScanRole = "scan";

// Exit codes of a job process. Anything else, and an end by a signal, means the
// process died before it could finish its job.
inline constexpr int kChildExitOk = 0;        // ended with its stop event clear
inline constexpr int kChildExitFailed = 1;    // a failure escaped the role
inline constexpr int kChildExitBadStart = 2;  // no usable job, or an unknown role
inline constexpr int kChildExitStopped = 3;   // ended with its stop event set
// The scheduling priority (nice value) a job process runs at, unless it started lower.
inline constexpr int kJobNiceness = 10;

// The child's end of its control input: the first line is the job (a JSON
// object), later lines are control messages.
class ControlInput {
 public:
  explicit ControlInput(int fd = 0);
  ~ControlInput();
  ControlInput(const ControlInput&) = delete;
  ControlInput& operator=(const ControlInput&) = delete;

  // The first line, read as a JSON object; nullopt (with `error`) when the input
  // ends first, the line is not an object, or nothing came within `timeout_ms`.
  std::optional<ordered_json> read_job(std::string* error = nullptr, int timeout_ms = 30000);
  // From now on a stop message sets `event`; so does the end of the input when
  // `stop_on_eof` (the window has gone: the job must not go on alone).
  void watch(std::shared_ptr<StopEvent> event, bool stop_on_eof = true);
  void stop_watching();

 private:
  enum class Got { Line, Eof, Timeout, Woken };
  Got next_line(std::string& line, int timeout_ms);
  void watch_loop(std::shared_ptr<StopEvent> event, bool stop_on_eof);

  int fd_;
  int wake_fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::thread watcher_;
};

// What a role body receives.
struct ChildContext {
  std::string role;
  int argc = 0;
  char** argv = nullptr;
  ProgressQueue& progress;  // the report channel
  int report_fd = -1;       // its descriptor, for a process this one starts to write into
  ControlInput& control;
};

using ChildRoleFn = std::function<int(ChildContext&)>;
// Adds or replaces a role (before run_child_role is called). The program's own
// roles are built in; a test host adds its own.
void register_child_role(std::string name, ChildRoleFn fn);

// When argv[1] names a role: runs that role and gives the process's exit code;
// otherwise nullopt and nothing has been touched.
std::optional<int> run_child_role(int argc, char** argv);

// The executable that job processes are started from: this program unless a test
// has set another host.
std::string child_program();
void set_child_program(std::string path);

// Starts a role process: `options.program` and the role argument are filled in,
// `extra_args` follow the role argument, and OpenBLAS and OpenMP are given one
// thread in its environment.
std::shared_ptr<ChildProcess> start_child_role(std::string_view role, const std::vector<std::string>& extra_args,
                                               ChildProcess::Options options = {}, std::string* error = nullptr);

}  // namespace pixorant
