#pragma once
// Installs a checked package over the installation, stage by stage: backup, extraction
// into "temp_update", copy over the installation, deletion of the listed files, and
// the removal of "temp_update" and the backup. A failure after the backup rolls the
// installation back to what it was.

#include <functional>
#include <string>
#include <vector>

#include "updater/file_ops.h"
#include "updater/package.h"

namespace pixorant::updater {

enum class InstallOutcome {
  Installed,       // the package stands (warnings may say what could not be tidied)
  Unchanged,       // nothing in the installation was changed
  RolledBack,      // the installation is as it was before
  RollbackFailed,  // the installation could not be fully put back; the backup stays
};

struct InstallResult {
  InstallOutcome outcome = InstallOutcome::Unchanged;
  std::string error;                  // what ended the installation
  std::vector<std::string> warnings;  // failures that changed no outcome
};

// `run_time(start, end)` reports the end of each stage with the progress values
// start + 1 .. end.
using RunTime = std::function<void(int start, int end)>;

InstallResult apply_update(const Plan& plan, FileOps& ops, const RunTime& run_time);

// The message of a failed result for the window: the error, and what the rollback
// could not undo.
std::string failure_text(const InstallResult& result);

}  // namespace pixorant::updater
