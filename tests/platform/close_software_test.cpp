/*
 * Starts a small fake program from temporary folders, ends it through close_software and reads
 * from the wait status which signal ended it. Tests that start programs wait for those starts
 * before closing, so the search meets running processes. The programs are children of the test
 * process, which has to reap them to learn how they ended. The last test instead forks a Qt event
 * loop that sends SIGTERM to itself.
 */
#include "platform/close_software.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <QCoreApplication>
#include <QTimer>

#include "support/fake_program.h"
#include "support/temp_dir.h"

using namespace pixorant;
using namespace pixorant::testsupport;
using namespace std::chrono_literals;

namespace {

// Waits for a child of the test to end; gives its wait status.
int reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace

TEST(CloseSoftware, EndsThisInstallationsProgramOnlyAndKillsWhatIgnoresTerm) {
  TempDir install("close-install");
  TempDir other("close-other");
  place_fake_program(install.path() / "Lumivane");
  place_fake_program(other.path() / "Lumivane");

  const pid_t polite = spawn_program(install.path() / "Lumivane", install.path());
  const pid_t stubborn = spawn_program(install.path() / "Lumivane", install.path(), true);
  // A job process is the same program with a role argument.
  const pid_t job = spawn_program(install.path() / "Lumivane", install.path(), false, {"--pixorant-role=scan"});
  const pid_t elsewhere = spawn_program(other.path() / "Lumivane", other.path());
  // The fake program sets SIGTERM to ignored before it logs its start; closing any earlier could
  // end the stubborn one by SIGTERM and break the SIGKILL check below.
  ASSERT_EQ(wait_for_starts(install.path(), 3).size(), 3u);
  ASSERT_EQ(wait_for_starts(other.path(), 1).size(), 1u);

  auto r = platform::close_software(install.path() / "Lumivane", 300ms, 3s);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.ended, 3);
  // The three ended children are still zombies here, as nothing has reaped them yet, and they must
  // not count as survivors.
  EXPECT_EQ(r.survivors, 0);

  int s = reap(polite);
  EXPECT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM);
  s = reap(job);
  EXPECT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM);
  s = reap(stubborn);
  EXPECT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL);
  EXPECT_TRUE(process_alive(elsewhere));
  end_process(elsewhere);
  reap(elsewhere);
}

TEST(CloseSoftware, FindsAProgramByItsFileEvenWhenRenamed) {
  TempDir install("close-replaced");
  place_fake_program(install.path() / "Lumivane");
  const pid_t pid = spawn_program(install.path() / "Lumivane", install.path());
  ASSERT_EQ(wait_for_starts(install.path(), 1).size(), 1u);
  // The running file is renamed away: its link then reads "... (deleted)" or the new
  // name, yet the process still runs that inode.
  std::filesystem::rename(install.path() / "Lumivane", install.path() / "Lumivane.old");
  // Puts the old path back on the same inode, so the path still leads to the process although its
  // link reads Lumivane.old; a copy would have another inode.
  std::filesystem::create_hard_link(install.path() / "Lumivane.old", install.path() / "Lumivane");
  auto r = platform::close_software(install.path() / "Lumivane", 2s, 2s);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.ended, 1);
  int s = reap(pid);
  EXPECT_TRUE(WIFSIGNALED(s));
}

TEST(CloseSoftware, NothingRunningOrNoFileIsNoError) {
  TempDir install("close-none");
  place_fake_program(install.path() / "Lumivane");
  auto r = platform::close_software(install.path() / "Lumivane", 100ms, 100ms);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.ended, 0);
  r = platform::close_software(install.path() / "missing", 100ms, 100ms);
  EXPECT_TRUE(r.ok);
}

TEST(QuitOnSigterm, TheEventLoopEndsNormally) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int argc = 1;
    char name[] = "quit-on-sigterm";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    platform::quit_on_sigterm();
    // Fires only once exec() runs the loop, so the signal comes after quit_on_sigterm() has done
    // its work.
    QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
    QTimer::singleShot(5000, [] { ::_exit(3); });  // the signal never reached the loop
    ::_exit(app.exec() == 0 ? 0 : 4);
  }
  const int s = reap(pid);
  // SIGTERM's default action would kill the child, which shows here as a signal instead of an exit
  // code.
  ASSERT_TRUE(WIFEXITED(s)) << "ended by signal " << (WIFSIGNALED(s) ? WTERMSIG(s) : 0);
  EXPECT_EQ(WEXITSTATUS(s), 0);
}
