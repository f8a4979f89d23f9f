/*
 * Sends log records to the console at once and to a file through a background writer thread. The
 * AppLog methods hold no state: they pass the record and the caller's source location to emit,
 * which takes the current spdlog logger from a mutex-guarded State. Constructing a Logger builds
 * new sinks, swaps them into that State and flushes the previous logger. The process name and the
 * default-file override sit under a separate mutex, and the override has to be set before the
 * Logger it should affect is constructed.
 */
#include "core/logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/paths.h"
#include "core/text_forms.h"

namespace pixorant {

namespace {

std::mutex g_name_mutex;
std::string g_process_name = "MainProcess";
std::string g_default_override;  // guarded by g_name_mutex

// Set for the duration of one exception record: the file line's message.
thread_local const std::string* t_file_message = nullptr;

// "virtual void ns::Cls::run(int)" -> "run": the bare name of the logging function.
std::string bare_function_name(const char* pretty) {
  if (!pretty) return {};
  std::string_view s(pretty);
  // The parameter list goes first, since its types may contain "::" or spaces that the later
  // searches would find. "int main(int, char**)" becomes "int main", has no "::", and ends as
  // "main".
  const auto paren = s.find('(');
  if (paren != std::string_view::npos) s = s.substr(0, paren);
  const auto colon = s.rfind("::");
  if (colon != std::string_view::npos) s = s.substr(colon + 2);
  const auto space = s.rfind(' ');
  if (space != std::string_view::npos) s = s.substr(space + 1);
  return std::string(s);
}

std::string time_text(spdlog::log_clock::time_point t) {
  return local_time_text(std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)));
}

const char* level_name(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "INFO";
  }
}

const char* level_colour(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::debug: return "\033[34m";
    case spdlog::level::info: return "\033[1m";
    case spdlog::level::warn: return "\033[33;1m";
    case spdlog::level::err: return "\033[31;1m";
    default: return "\033[0m";
  }
}

// Console lines: time | process | thread | module.function:line | LEVEL: message,
// coloured when standard output is a terminal.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Colour is decided once, at construction; output redirected to a file or pipe gets no escape
  // codes.
  ConsoleSink() : out_(stdout), colour_(::isatty(::fileno(stdout)) == 1) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    char thread_name[32] = "MainThread";
    // On Linux the main thread's id equals the process id, so only other threads are asked for a
    // name, with "Thread-<id>" when that lookup fails.
    if (::gettid() != ::getpid()) {
      if (pthread_getname_np(pthread_self(), thread_name, sizeof thread_name) != 0)
        std::snprintf(thread_name, sizeof thread_name, "Thread-%d", static_cast<int>(::gettid()));
    }
    std::string module = m.source.filename ? std::filesystem::path(m.source.filename).stem().string() : "";
    std::string process;
    {
      // Copied under the lock because set_process_name may run on another thread; the lock is gone
      // before the line is built.
      std::lock_guard lk(g_name_mutex);
      process = g_process_name;
    }
    const bool c = colour_;
    std::string line;
    line.reserve(128 + m.payload.size());
    line += c ? "\033[32m" : "";
    line += time_text(m.time);
    line += c ? "\033[0m" : "";
    line += " | " + process + " | " + thread_name + " | ";
    line += c ? "\033[36m" : "";
    line += module;
    line += c ? "\033[0m.\033[36m" : ".";
    line += bare_function_name(m.source.funcname);
    line += c ? "\033[0m:\033[36m" : ":";
    line += std::to_string(m.source.line);
    line += c ? "\033[0m" : "";
    line += " | ";
    if (c) line += level_colour(m.level);
    line += level_name(m.level);
    line += c ? "\033[0m: " : ": ";
    if (c) line += level_colour(m.level);
    line.append(m.payload.data(), m.payload.size());
    line += c ? "\033[0m\n" : "\n";
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }
  void flush_() override { std::fflush(out_); }

 private:
  std::FILE* out_;
  bool colour_;
};

// File lines "time | LEVEL | message", appended through a queue by one writer thread.
// The file is opened with O_APPEND and each batch goes out in one write(), so lines
// of several processes never cut into each other.
class AsyncFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AsyncFileSink(int fd) : fd_(fd), writer_([this] { run(); }) {}
  // Stops the writer in a fixed order: the flag is set under the queue lock so the wake-up cannot
  // be missed, join lets the remaining lines go out, and only then is the descriptor closed.
  ~AsyncFileSink() override {
    {
      std::lock_guard lk(qm_);
      stop_ = true;
    }
    qcv_.notify_all();
    writer_.join();
    ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    std::string line = time_text(m.time);
    line += " | ";
    line += level_name(m.level);
    line += " | ";
    // Readable here because sink_it_ runs on the thread that logs; the writer thread would see its
    // own null copy.
    if (t_file_message) line += *t_file_message;
    else line.append(m.payload.data(), m.payload.size());
    line += '\n';
    {
      std::lock_guard lk(qm_);
      queue_.push_back(std::move(line));
      // Counts lines not yet written, including the batch the writer has already taken off the
      // queue. flush_ therefore waits on this and not on an empty queue.
      ++pending_;
    }
    qcv_.notify_one();
  }
  // base_sink holds its own mutex during this call, so no new line can enter this sink and the
  // count can only fall.
  void flush_() override {
    std::unique_lock lk(qm_);
    done_cv_.wait(lk, [this] { return pending_ == 0; });
  }

 private:
  void run() {
    std::unique_lock lk(qm_);
    for (;;) {
      qcv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      // Stopping alone is not enough to leave: lines queued before the destructor ran are written
      // first.
      if (queue_.empty() && stop_) return;
      std::string batch;
      size_t n = 0;
      while (!queue_.empty()) {
        batch += queue_.front();
        queue_.pop_front();
        ++n;
      }
      // Logging threads can queue lines while the disk is busy.
      lk.unlock();
      const char* p = batch.data();
      size_t left = batch.size();
      while (left > 0) {
        // write() may accept only part of the batch: if it takes 60 of 100 bytes, the next round
        // sends the remaining 40 from p + 60. An interrupted call is simply repeated.
        const ssize_t w = ::write(fd_, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;  // a full disk drops the lines; logging must never stop the program
        p += w;
        left -= static_cast<size_t>(w);
      }
      lk.lock();
      // Subtracted even when the lines were dropped, otherwise flush_ would wait forever after a
      // failed write.
      pending_ -= n;
      done_cv_.notify_all();
    }
  }

  int fd_;
  std::mutex qm_;
  std::condition_variable qcv_, done_cv_;
  std::deque<std::string> queue_;
  size_t pending_ = 0;
  bool stop_ = false;
  // Declared last because members are initialised in declaration order: the thread starts run() at
  // once and needs the mutex, queue and flags to exist.
  std::thread writer_;
};

// A failure to create the folder is not reported separately; open then returns -1 and the Logger
// constructor tries its next candidate.
int open_log(const std::filesystem::path& p) {
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

struct State {
  std::mutex m;
  std::shared_ptr<spdlog::logger> logger;
  std::string file;
};

State& state() {
  static State s;
  return s;
}

// Returns a shared copy, so a logger replaced by another thread stays alive until the record in
// progress is finished.
std::shared_ptr<spdlog::logger> current() {
  auto& s = state();
  std::lock_guard lk(s.m);
  return s.logger;
}

void emit(spdlog::level::level_enum lvl, std::string_view msg, const std::source_location& l) {
  auto lg = current();
  if (!lg) return;
  lg->log(spdlog::source_loc{l.file_name(), static_cast<int>(l.line()), l.function_name()}, lvl, msg);
}

}  // namespace

void AppLog::debug(std::string_view msg, loc l) const { emit(spdlog::level::debug, msg, l); }
void AppLog::info(std::string_view msg, loc l) const { emit(spdlog::level::info, msg, l); }
void AppLog::warning(std::string_view msg, loc l) const { emit(spdlog::level::warn, msg, l); }
void AppLog::error(std::string_view msg, loc l) const { emit(spdlog::level::err, msg, l); }

void AppLog::exception(std::string_view msg, std::string_view type, std::string_view what, loc l) const {
  const std::string file_msg =
      "An exception of type " + std::string(type) + " occurred: " + std::string(what);
  // Points at a local string, which works because the sinks read it before emit returns. It is
  // cleared afterwards so that later records on this thread use their own message.
  t_file_message = &file_msg;
  emit(spdlog::level::err, msg, l);
  t_file_message = nullptr;
}

void AppLog::flush() const {
  if (auto lg = current()) lg->flush();
}

AppLog& app_log() {
  static AppLog front;
  return front;
}

Logger::Logger(const std::string& log_filename, bool is_stdout, bool need_write_log) {
  std::vector<spdlog::sink_ptr> sinks;
  if (is_stdout) {
    auto c = std::make_shared<ConsoleSink>();
    c->set_level(spdlog::level::debug);
    sinks.push_back(c);
  }
  std::string file;
  if (need_write_log) {
    // The installation folder's log first; else the user's data folder; else console only.
    std::string first = log_filename;
    {
      std::lock_guard lk(g_name_mutex);
      if (log_filename == "logs/mylog.log" && !g_default_override.empty()) first = g_default_override;
    }
    const std::filesystem::path candidates[] = {first, local_app_data_dir() / "logs" / "mylog.log"};
    for (const auto& p : candidates) {
      const int fd = open_log(p);
      if (fd >= 0) {
        auto f = std::make_shared<AsyncFileSink>(fd);
        // Debug records reach the console only; the file starts at info.
        f->set_level(spdlog::level::info);
        sinks.push_back(f);
        file = p.string();
        break;
      }
    }
  }
  auto lg = std::make_shared<spdlog::logger>("pixorant", sinks.begin(), sinks.end());
  lg->set_level(spdlog::level::debug);
  std::shared_ptr<spdlog::logger> old;
  {
    auto& s = state();
    std::lock_guard lk(s.m);
    // The old logger is moved out and flushed after the lock is released, because flushing waits
    // for the disk and would hold up every thread calling current().
    old = std::move(s.logger);
    s.logger = std::move(lg);
    s.file = file;
  }
  if (old) old->flush();  // the old file sink writes out its queue, then closes
}

AppLog& Logger::get_logger() const { return app_log(); }

void Logger::set_process_name(std::string name) {
  std::lock_guard lk(g_name_mutex);
  g_process_name = std::move(name);
}

void Logger::set_default_log_file(std::string path) {
  std::lock_guard lk(g_name_mutex);
  g_default_override = std::move(path);
}

std::string Logger::current_log_file() {
  auto& s = state();
  std::lock_guard lk(s.m);
  return s.file;
}

}  // namespace pixorant
