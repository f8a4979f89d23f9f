#pragma once
// The process's one logger. Making a Logger replaces where records go (console
// and/or the shared log file); every front taken from get_logger() follows.

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace spdlog { class logger; }

namespace pixorant {

class AppLog {
 public:
  using loc = std::source_location;
  void debug(std::string_view msg, loc l = loc::current()) const;
  void info(std::string_view msg, loc l = loc::current()) const;
  void warning(std::string_view msg, loc l = loc::current()) const;
  void error(std::string_view msg, loc l = loc::current()) const;
  // An error record with a failure attached: the console shows `msg`, the file line
  // reads "An exception of type <type> occurred: <what>".
  void exception(std::string_view msg, std::string_view type, std::string_view what,
                 loc l = loc::current()) const;
  // Writes out every queued file line.
  void flush() const;
};

class Logger {
 public:
  explicit Logger(const std::string& log_filename = "logs/mylog.log", bool is_stdout = true,
                  bool need_write_log = true);
  AppLog& get_logger() const;

  // The process name shown on console lines (the child-process role, say).
  static void set_process_name(std::string name);
  // Tests: where a construction with the default file name writes instead (each
  // test process its own file); empty restores "logs/mylog.log".
  static void set_default_log_file(std::string path);
  // The file the file sink actually writes (after any fallback); empty without one.
  static std::string current_log_file();
};

// The shared front, also without constructing a Logger (records are dropped until
// a Logger has been made).
AppLog& app_log();

}  // namespace pixorant
