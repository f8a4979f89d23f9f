#pragma once
// A child process of this program, started with an argument list (never a shell),
// with a pipe to its standard input and one from its standard output. The window
// and the scan process use it to run a job's processes: lines go in (the job, the
// stop message), report lines come out, and its end is watched.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pixorant {

// How a child ended.
struct ChildExit {
  bool exited = false;  // it returned or called exit; `code` holds the code
  int code = -1;
  int signal = 0;       // the signal that ended it, when it did not exit
  std::string describe() const;
};

class ChildProcess {
 public:
  struct Options {
    std::string program;                 // absolute path of the executable
    std::vector<std::string> arguments;  // argv[1..]
    // Give the child this descriptor as its standard output instead of a new pipe
    // (a process that writes into its parent's report channel). -1: a new pipe.
    int stdout_fd = -1;
    // Descriptors that stay open in the child under the same numbers.
    std::vector<int> inherit_fds;
    // The child leads a process group of its own, so kill_tree also ends the
    // processes it starts.
    bool own_process_group = true;
    // "NAME=VALUE" entries the child gets in place of this process's own values of
    // those names; the rest of this process's environment is passed on as it is.
    std::vector<std::string> environment;
  };

  // Starts the child; nullptr with `error` filled when it cannot be started.
  static std::shared_ptr<ChildProcess> start(const Options& options, std::string* error = nullptr);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes `line` and a newline to the child's input; false once that input is
  // closed or the child has gone. Any thread.
  bool send_line(std::string_view line);
  void close_input();

  enum class Read { Line, Timeout, Eof, Interrupted };
  // Takes the next complete output line (without its newline), blocking at most
  // `timeout_ms` (0: only what is already there). Eof once every writer of the
  // pipe has gone and all complete lines were taken; an unfinished last line is
  // dropped. Interrupted when interrupt_read() was called. Throws
  // std::runtime_error when the pipe fails or a line grows beyond reason.
  // One reading thread at a time.
  Read read_line(std::string& line, int timeout_ms);
  // Wakes a read_line that blocks (or the next one). Any thread.
  void interrupt_read();

  // False once the child has ended (it is then reaped). Any thread.
  bool alive();
  // Blocks until the child has ended or `timeout_ms` has passed; true when ended.
  bool wait_for_exit(int timeout_ms);
  // How it ended; nullopt while it runs.
  std::optional<ChildExit> exit_status();
  // Ends the child (and, with its own process group, everything it started) with
  // SIGKILL. Does nothing once it has been reaped.
  void kill_tree();

  // The executable of the running program (what job processes are started from).
  static std::string self_executable();

 private:
  ChildProcess() = default;
  bool reap_locked(bool block);

  pid_t pid_ = -1;
  bool own_group_ = false;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int wake_fd_ = -1;
  int pid_fd_ = -1;
  std::mutex in_mutex_;
  std::mutex life_mutex_;
  bool reaped_ = false;
  ChildExit exit_;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace pixorant
