// The built updater, copied into a test installation beside a stand-in Lumivane and
// run as its own process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <QLockFile>
#include <QProcess>
#include <QStringList>

#include <cstdlib>

#include "core/updater_command.h"
#include "support/fake_program.h"
#include "updater/updater_support.h"

using namespace pixorant;
using namespace pixorant::testsupport;

namespace {

// exit_code stays -1 when the updater had to be killed or died of a signal, so neither can pass
// for a real exit code of 0 or 1.
struct Ran {
  int exit_code = -1;
  QStringList lines;
};

// Each test gets a fresh installation with its own copy of the updater in it. f must be declared
// before updater, because members are initialised in order and updater takes its path from f.root.
class UpdaterProgram : public ::testing::Test {
 protected:
  InstallFixture f;
  fs::path updater = f.root / "updater";
  // A direct child of the test process, so it has to be waited for. It is -1 while there is
  // nothing to wait for: before a start, or after a test has done the waiting itself.
  pid_t old_program = -1;

  void SetUp() override {
    const char* bin = std::getenv("PIXORANT_INSTALL_DIR");
    ASSERT_NE(bin, nullptr);
    fs::copy_file(fs::path(bin) / "updater", updater);
    place_fake_program(f.root / "Lumivane");
  }
  void TearDown() override {
    // The start records cover the program started by the updater too, whose pid the test never
    // gets from a spawn of its own. They are ended before the wait below, since waitpid without
    // options blocks until the child is gone.
    for (const auto& r : start_records(f.root)) end_process(static_cast<pid_t>(r.pid));
    if (old_program > 0) ::waitpid(old_program, nullptr, 0);
  }

  // Waiting for the first start record makes sure the program is really running before the updater
  // is launched. It also fixes the numbering: record 0 is the old program, and record 1 can only
  // be a start that came later.
  void start_old_program() {
    old_program = spawn_program(f.root / "Lumivane", f.root);
    ASSERT_EQ(wait_for_starts(f.root, 1).size(), 1u);
  }

  // Runs the updater from another folder: it must work in its own.
  Ran run(const QStringList& args, int timeout_ms = 60000) {
    QProcess p;
    p.setWorkingDirectory(QString::fromStdString(f.dir.str()));
    p.start(QString::fromStdString(updater.string()), args);
    Ran r;
    if (!p.waitForFinished(timeout_ms)) {
      p.kill();
      p.waitForFinished();
      ADD_FAILURE() << "the updater did not end";
      return r;
    }
    // After a crash exitCode() is not meaningful, so such an end is reported as -1.
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    return r;
  }

  // Builds the four arguments in the order title, package, program, launch code. The defaults are
  // the accepted values, so a test overrides just the one it wants refused.
  static QStringList args(const QString& zip, const QString& exe = QString::fromUtf8(kMainProgramName.data()),
                          const QString& code = QString::fromUtf8(kUpdaterLaunchCode.data())) {
    return {QString::fromUtf8(kUpdaterTitle.data()), zip, exe, code};
  }
  static QString package_arg() { return QStringLiteral("update_zip_folder/pkg.zip"); }

  bool old_program_alive() const { return process_alive(old_program); }
};

}  // namespace

TEST_F(UpdaterProgram, NoArgumentsEndsAtOnceSilently) {
  auto r = run({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.lines.isEmpty()) << r.lines.join('|').toStdString();
}

TEST_F(UpdaterProgram, TooFewArgumentsGiveOneLine) {
  auto r = run({QStringLiteral("title"), package_arg()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.lines.size(), 1);
}

TEST_F(UpdaterProgram, RefusedLaunchesTouchNothing) {
  ASSERT_TRUE(write_zip(f.package(), {{"Lumivane", "new"}, {"deleted_files.txt", ""}}));
  // A second copy of the same valid package in the installation root. The two cases that name it,
  // directly or through "..", therefore point at a file that exists, and are refused for where it
  // lies, not because it is missing.
  write_file(f.root / "pkg.zip", read_file(f.package()));
  start_old_program();
  // Taken after the old program has started and without skipping started.log, so a further start
  // written there would show up as a difference too.
  const Snapshot before = snapshot(f.root);
  std::string upper(kUpdaterLaunchCode);
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    QStringList args;
    // True when a second line with the reason follows the line that repeats the package and
    // program. A wrong launch code gives the first line alone.
    bool refusal_line;
  };
  const Case cases[] = {
      {"a code in other letter case", args(package_arg(), QStringLiteral("Lumivane"), QString::fromStdString(upper)),
       false},
      {"a package outside the download folder", args(QStringLiteral("pkg.zip")), true},
      {"a package reaching out of the download folder", args(QStringLiteral("update_zip_folder/../pkg.zip")), true},
      {"a missing package", args(QStringLiteral("update_zip_folder/none.zip")), true},
      {"another program", args(package_arg(), QStringLiteral("Lumivane.exe")), true},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    ASSERT_GE(r.lines.size(), 1) << c.what;
    EXPECT_EQ(r.lines[0], c.args[1] + " " + c.args[2]) << c.what;
    EXPECT_EQ(r.lines.size(), c.refusal_line ? 2 : 1) << c.what;
    EXPECT_EQ(snapshot(f.root), before) << c.what;
    EXPECT_TRUE(old_program_alive()) << c.what;
  }
  QLockFile lock(QString::fromStdString((f.root / "updater.lock").string()));
  // The test process holds the lock itself, as another running updater would, so an otherwise
  // valid launch has to be refused.
  ASSERT_TRUE(lock.tryLock(0));
  auto r = run(args(package_arg()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.lines.size(), 2);
  EXPECT_TRUE(old_program_alive());
  // Unlocking removes the lock file, so it must come before the comparison: the first snapshot was
  // taken when there was no such file.
  lock.unlock();
  EXPECT_EQ(snapshot(f.root), before);
}

TEST_F(UpdaterProgram, InstallsEndsAndStartsTheNewProgram) {
  // Bytes appended to the fake program leave it able to run but change its size, which is how the
  // start record below tells the new program from the old.
  const std::string new_program = read_file(fake_program_path()) + "new version";
  ASSERT_TRUE(write_zip(f.package(), {{"Lumivane", new_program, S_IFREG | 0755},
                                      {"lib/plugins/p.txt", "plugin"},
                                      {"\xE5\x9B\xBE\xE7\x89\x87.txt", "chinese"},
                                      {"deleted_files.txt", "readme.txt\n"}}));
  start_old_program();
  // The expected tree is the tree before the update with the changes below applied to it.
  // Everything else must stay the same, including the package, and deleted_files.txt must not turn
  // up in the installation. started.log is left out because the new program's start adds to it.
  Snapshot expected = snapshot(f.root, {"started.log"});
  auto r = run(args(package_arg()));
  EXPECT_EQ(r.exit_code, 0) << r.lines.join('|').toStdString();
  // One line for the package and program, 95 progress lines from "1" to "100" at indices 1 to 95,
  // and the closing message at index 96. As there are fewer than 100 progress lines, not every
  // percentage is printed.
  ASSERT_EQ(r.lines.size(), 97) << r.lines.join('|').toStdString();
  EXPECT_EQ(r.lines[0], package_arg() + " Lumivane");
  EXPECT_EQ(r.lines[1], "1");
  EXPECT_EQ(r.lines[95], "100");
  EXPECT_TRUE(r.lines[96].startsWith("installed")) << r.lines[96].toStdString();

  int status = 0;
  ASSERT_EQ(::waitpid(old_program, &status, 0), old_program);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // The child has been collected above, so TearDown must not wait for the same pid again.
  old_program = -1;

  expected.erase("readme.txt");
  expected["Lumivane"] = "f 755 " + new_program;
  expected["lib/plugins"] = "d 755";
  expected["lib/plugins/p.txt"] = "f 644 plugin";
  expected["\xE5\x9B\xBE\xE7\x89\x87.txt"] = "f 644 chinese";
  EXPECT_EQ(snapshot(f.root, {"started.log"}), expected);

  auto started = wait_for_starts(f.root, 2);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].arguments, 0);
  EXPECT_EQ(started[1].file_size, static_cast<long long>(new_program.size()));
  // The temporary folder may be reached through a symbolic link, while a process reports its
  // resolved working directory, hence canonical().
  EXPECT_EQ(fs::path(started[1].cwd), fs::canonical(f.root));
}

TEST_F(UpdaterProgram, ADamagedPackageLeavesTheInstallationAsItWasAndStartsTheOldProgram) {
  ASSERT_TRUE(write_zip(f.package(), {{"Lumivane", "broken new program", S_IFREG | 0755},
                                      {"big.bin", "DAMAGE-ME-PLEASE-0123456789", S_IFREG | 0644, false, true},
                                      {"deleted_files.txt", "readme.txt\n"}}));
  // big.bin is stored uncompressed, so its text can be found in the zip. Overwriting it with 'X'
  // leaves the archive's structure intact but makes the member's checksum wrong.
  ASSERT_TRUE(damage_file(f.package(), "DAMAGE-ME"));
  start_old_program();
  const Snapshot before = snapshot(f.root, {"started.log"});
  auto r = run(args(package_arg()));
  EXPECT_EQ(r.exit_code, 1) << r.lines.join('|').toStdString();
  ASSERT_FALSE(r.lines.isEmpty());
  EXPECT_TRUE(r.lines.back().startsWith("not installed")) << r.lines.back().toStdString();
  // Progress got to 15 but never to 17, which places the failure between these two steps.
  EXPECT_TRUE(r.lines.contains(QStringLiteral("15")));
  EXPECT_FALSE(r.lines.contains(QStringLiteral("17")));
  ::waitpid(old_program, nullptr, 0);
  old_program = -1;
  EXPECT_EQ(snapshot(f.root, {"started.log"}), before);
  auto started = wait_for_starts(f.root, 2);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].arguments, 0);
  // The size of the unchanged fake program shows that the old program was started again, not the
  // "broken new program" from the package.
  EXPECT_EQ(started[1].file_size, static_cast<long long>(fs::file_size(fake_program_path())));
  EXPECT_TRUE(process_alive(static_cast<pid_t>(started[1].pid)));
}
