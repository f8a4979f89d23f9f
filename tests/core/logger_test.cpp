/*
 * Checks the logger's file and console lines, its fallback folder and writing from several
 * processes at once. Constructing a Logger sets up the sinks for the whole process: the two flags
 * turn console and file on, and a later construction replaces what an earlier one set. Tests
 * therefore end by constructing one with both flags off, or run the logger in a child process. Log
 * files are read back only after a flush.
 */
#include "core/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace pixorant;
namespace fs = std::filesystem;

namespace {

// The process id in the name keeps parallel runs apart; a leftover folder of the same name is
// removed first, because old lines would upset the counts.
fs::path fresh_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("pixorant-log-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST(Logger, FileLinesAndLevels) {
  const auto dir = fresh_dir("levels");
  const auto file = dir / "logs" / "mylog.log";  // the missing folder is made
  // Both loggers name the same file. If the second added its sink to that of the first, each
  // record would be written twice and the count of four below would fail.
  Logger first(file.string(), false, true);
  Logger second(file.string(), false, true);  // a new construction replaces the sinks
  auto& log = second.get_logger();
  log.debug("debug goes to the console only");
  log.info("plain {braces} <red>tag</red>");
  log.warning("careful");
  log.error("broken");
  log.exception("with a trace", "ValueError", "bad value");
  log.flush();
  const auto lines = lines_of(file);
  // Five records were logged, but the debug one doesn't go to the file.
  ASSERT_EQ(lines.size(), 4u);
  const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| (INFO|WARNING|ERROR) \| .*)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, shape)) << l;
  // Braces and tags must arrive as written: the message is neither a format string nor markup.
  EXPECT_TRUE(lines[0].ends_with(" | INFO | plain {braces} <red>tag</red>"));
  EXPECT_TRUE(lines[1].ends_with(" | WARNING | careful"));
  EXPECT_TRUE(lines[2].ends_with(" | ERROR | broken"));
  EXPECT_TRUE(lines[3].ends_with(" | ERROR | An exception of type ValueError occurred: bad value"));
  Logger(file.string(), false, false);  // no sinks: records are dropped
  app_log().info("dropped");
  Logger again(file.string(), false, true);  // a new run appends
  again.get_logger().info("appended");
  again.get_logger().flush();
  const auto after = lines_of(file);
  // The four earlier lines plus the appended one; a file cut on opening would hold one line, and a
  // record not dropped would make six.
  ASSERT_EQ(after.size(), 5u);
  EXPECT_TRUE(after[4].ends_with("| INFO | appended"));
  Logger(file.string(), false, false);
  fs::remove_all(dir);
}

TEST(Logger, ConsoleLineShape) {
  const auto dir = fresh_dir("console");
  testing::internal::CaptureStdout();
  {
    Logger lg((dir / "x.log").string(), true, false);
    Logger::set_process_name("ScanProcess");
    lg.get_logger().debug("to the console");
  }
  const std::string out = testing::internal::GetCapturedStdout();
  // The name is shared by the whole process, so it goes back before the checks, where a failure
  // can't skip it.
  Logger::set_process_name("MainProcess");
  Logger((dir / "x.log").string(), false, false);
  // The third field is left open and must only be non-empty. The fourth names this source file,
  // then the function and the line of the call.
  const std::regex shape(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| ScanProcess \| [^|]+ \| logger_test\.[^:]+:\d+ \| DEBUG: to the console\n)");
  EXPECT_TRUE(std::regex_match(out, shape)) << out;
  // With the file flag off, naming a path must not create the file.
  EXPECT_FALSE(fs::exists(dir / "x.log"));
  fs::remove_all(dir);
}

TEST(Logger, UnwritableFolderFallsBackWithoutStopping) {
  if (geteuid() == 0) {
    // root writes anywhere: a path under a plain file can never be opened
  }
  const auto dir = fresh_dir("fallback");
  // A plain file stands where the log path needs a folder, so logs can't be created beneath it.
  std::ofstream(dir / "plainfile") << "x";
  const auto home = dir / "home";
  fs::create_directories(home);
  const char* old = std::getenv("XDG_DATA_HOME");
  // The value is copied because setenv may invalidate the text getenv pointed to; old serves later
  // only to tell unset from set.
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  Logger lg((dir / "plainfile" / "logs" / "mylog.log").string(), false, true);
  lg.get_logger().info("still logged");
  lg.get_logger().flush();
  EXPECT_EQ(Logger::current_log_file(), (home / "Pixorant" / "logs" / "mylog.log").string());
  const auto lines = lines_of(home / "Pixorant" / "logs" / "mylog.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("still logged"));
  // Neither place writable: console only, and no failure.
  fs::remove_all(home);
  std::ofstream(home) << "x";  // the data home is now a plain file
  Logger none((dir / "plainfile" / "logs" / "mylog.log").string(), false, true);
  // An empty path is how callers learn that no log file is open; logging must still go through
  // quietly.
  EXPECT_EQ(Logger::current_log_file(), "");
  none.get_logger().info("nowhere to go");
  if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  Logger(dir.string() + "/x.log", false, false);
  fs::remove_all(dir);
}

TEST(Logger, ProcessesAndThreadsWriteWholeLines) {
  const auto dir = fresh_dir("procs");
  const auto file = dir / "mylog.log";
  constexpr int kProcs = 4, kThreads = 4, kLines = 500;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Constructed after the fork, so each process opens the file for itself and they share only
      // the file on disk.
      Logger lg(file.string(), false, true);
      std::vector<std::thread> ts;
      for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
          // Each record carries 200 filler characters, so a line written in pieces would probably
          // be mixed with those of other writers.
          for (int i = 0; i < kLines; ++i)
            lg.get_logger().info("p" + std::to_string(p) + " t" + std::to_string(t) + " i" + std::to_string(i) +
                                 " " + std::string(200, 'x'));
        });
      for (auto& th : ts) th.join();
      // _exit runs no destructors, so anything still buffered would be lost without this flush.
      lg.get_logger().flush();
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  const auto lines = lines_of(file);
  // 4 processes * 4 threads * 500 records = 8000 lines, none lost or split.
  EXPECT_EQ(lines.size(), size_t(kProcs * kThreads * kLines));
  const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| INFO \| p\d t\d i\d+ x{200})");
  size_t bad = 0;
  // Mismatches are added up, so a failure gives one message instead of thousands.
  for (const auto& l : lines) bad += !std::regex_match(l, shape);
  EXPECT_EQ(bad, 0u);
  fs::remove_all(dir);
}
