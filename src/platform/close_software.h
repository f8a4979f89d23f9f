#pragma once
// Ending a program of this installation before its files are replaced: every process
// of the current user whose executable is that very file, found by process id (never
// by name, so a copy of the program elsewhere, or another user's, is left alone).

#include <chrono>
#include <filesystem>
#include <string>

namespace pixorant::platform {

struct CloseSoftwareResult {
  bool ok = false;     // no matching process is left
  int ended = 0;       // processes that were running it and have ended
  int survivors = 0;   // still running after SIGKILL
  std::string error;   // why not ok
};

// Ends every process of this user whose /proc/<pid>/exe is `executable` (same
// canonical path, or the same device and inode), never the calling process: SIGTERM,
// up to `term_wait` for them to end, then SIGKILL and up to `kill_wait`. Each process
// is held by a pidfd before it is checked, so a reused process id is never signalled.
// A program that is not running is no error.
CloseSoftwareResult close_software(const std::filesystem::path& executable,
                                   std::chrono::milliseconds term_wait = std::chrono::seconds(10),
                                   std::chrono::milliseconds kill_wait = std::chrono::seconds(5));

// Makes SIGTERM quit the Qt event loop, as the tray's quit does, so that the program
// ends through its normal shutdown (the signal reaches the loop through a socket
// pair: a signal handler may do nothing more). Call it once, after the application
// object exists.
void quit_on_sigterm();

}  // namespace pixorant::platform
