#pragma once
// Temporary folders and log capture for the pipeline tests.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/logger.h"

#include "support/temp_dir.h"

namespace pixorant::testing {

using TempDir = testsupport::TempDir;

// Sends the process's log to a file of its own and reads back its ERROR messages.
class LogCapture {
 public:
  LogCapture() : dir_("log") {
    file_ = dir_.path() / "mylog.log";
    Logger(file_.string(), false, true);
  }
  ~LogCapture() { Logger(file_.string(), false, false); }

  std::vector<std::string> errors() const { return lines("ERROR"); }

  // The messages of one level ("ERROR", "WARNING", ...), in order.
  std::vector<std::string> lines(const std::string& level) const {
    app_log().flush();
    std::vector<std::string> out;
    std::ifstream in(file_);
    const std::string mark = " | " + level + " | ";
    for (std::string line; std::getline(in, line);) {
      const auto pos = line.find(mark);
      if (pos != std::string::npos) out.push_back(line.substr(pos + mark.size()));
    }
    return out;
  }

 private:
  TempDir dir_;
  std::filesystem::path file_;
};

}  // namespace pixorant::testing
