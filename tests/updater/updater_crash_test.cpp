// Updaters killed (SIGKILL, a real child process) at each step of a real package's
// install; then the next start of the program, and the next updater, must find the
// installation as it was before, or as the finished install left it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <cstdlib>

#include "core/updater_command.h"
#include "support/fake_program.h"
#include "updater/install_journal.h"
#include "updater/updater_support.h"

using namespace pixorant;
using namespace pixorant::testsupport;
using updater::Recovery;

namespace {

struct KillCase {
  const char* name;
  const char* point;  // the crash point and its pass, as PIXORANT_CRASH_AT takes it
  // The next updater too is killed there, while it rolls the first one back.
  const char* next_point;
  Recovery::Kind at_start;
  bool installed;  // what the next start finds: the new version (else the old one)
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

const KillCase kCases[] = {
    {"journal_begun", "update.journal_begun", nullptr, Recovery::Kind::Tidied, false},
    {"backup_made", "update.backup_made", nullptr, Recovery::Kind::RolledBack, false},
    {"extracted", "update.extracted", nullptr, Recovery::Kind::RolledBack, false},
    {"first_file_copied", "update.file_copied:1", nullptr, Recovery::Kind::RolledBack, false},
    {"third_file_copied", "update.file_copied:3", nullptr, Recovery::Kind::RolledBack, false},
    {"first_file_deleted", "update.file_deleted:1", nullptr, Recovery::Kind::RolledBack, false},
    {"second_file_deleted", "update.file_deleted:2", nullptr, Recovery::Kind::RolledBack, false},
    {"install_over", "update.over_marked", nullptr, Recovery::Kind::Tidied, true},
    {"rollback_half_way", "update.file_deleted:1", "update.entry_restored:3", Recovery::Kind::RolledBack, false},
};

struct Ran {
  QProcess::ExitStatus status = QProcess::CrashExit;
  int exit_code = -1;
  QStringList lines;
};

class UpdaterKilled : public ::testing::TestWithParam<KillCase> {
 protected:
  InstallFixture f;
  std::string new_program;
  Snapshot before;

  void SetUp() override {
    const char* bin = std::getenv("PIXORANT_INSTALL_DIR");
    ASSERT_NE(bin, nullptr);
    fs::copy_file(fs::path(bin) / "updater", f.root / "updater");
    fs::copy_file(UPDATER_CRASH_HOST, f.root / "updater_crash_host");
    place_fake_program(f.root / "Lumivane");
    new_program = read_file(fake_program_path()) + "new version";
    ASSERT_TRUE(write_zip(f.package(), {{"Lumivane", new_program, S_IFREG | 0755},
                                        {"lib/core.so", "new core"},
                                        {"lib/plugins/p.txt", "plugin"},
                                        {"data/settings.ini", "new settings"},
                                        {"deleted_files.txt", "readme.txt\ntool.sh\n"}}));
    before = snapshot(f.root, {"started.log"});
  }
  void TearDown() override {
    for (const auto& r : start_records(f.root)) end_process(static_cast<pid_t>(r.pid));
  }

  Ran run(const fs::path& program, const char* crash_at) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (crash_at) env.insert(QStringLiteral("PIXORANT_CRASH_AT"), QString::fromLatin1(crash_at));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(QString::fromStdString(f.dir.str()));
    p.start(QString::fromStdString(program.string()),
            {QString::fromUtf8(kUpdaterTitle.data()), QStringLiteral("update_zip_folder/pkg.zip"),
             QString::fromUtf8(kMainProgramName.data()), QString::fromUtf8(kUpdaterLaunchCode.data())});
    Ran r;
    if (!p.waitForFinished(120000)) {
      p.kill();
      p.waitForFinished();
      ADD_FAILURE() << "the updater did not end";
      return r;
    }
    r.status = p.exitStatus();
    r.exit_code = p.exitCode();
    r.lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    return r;
  }

  // The updater ended at the case's step (and the next one in its rollback), its
  // journal left behind.
  void kill_the_updater() {
    for (const char* point : {GetParam().point, GetParam().next_point}) {
      if (!point) continue;
      const Ran r = run(f.root / "updater_crash_host", point);
      ASSERT_EQ(r.status, QProcess::CrashExit) << point << ": " << r.lines.join('|').toStdString();
      struct stat st {};
      ASSERT_EQ(::lstat((f.root / std::string(updater::kJournalFile)).c_str(), &st), 0) << point;
    }
  }

  Snapshot installed() const {
    Snapshot s = before;
    s.erase("readme.txt");
    s.erase("tool.sh");
    s["Lumivane"] = "f 755 " + new_program;
    s["lib/core.so"] = "f 644 new core";
    s["lib/plugins"] = "d 755";
    s["lib/plugins/p.txt"] = "f 644 plugin";
    s["data/settings.ini"] = "f 644 new settings";
    return s;
  }
};

TEST_P(UpdaterKilled, TheNextStartOfTheProgramRollsBackFirst) {
  const KillCase& c = GetParam();
  kill_the_updater();
  // What main() of the program does before anything else.
  const Recovery r = updater::recover_interrupted_install_at_start(f.root);
  EXPECT_EQ(r.kind, c.at_start) << updater::recovery_line(r);
  // Nothing of the updater's is left: no journal, backup, extraction or lock.
  EXPECT_EQ(snapshot(f.root, {"started.log"}), c.installed ? installed() : before);
  EXPECT_EQ(updater::recover_interrupted_install_at_start(f.root).kind, Recovery::Kind::Nothing);
}

TEST_P(UpdaterKilled, TheNextUpdaterRollsBackBeforeItInstalls) {
  const KillCase& c = GetParam();
  kill_the_updater();
  const Ran r = run(f.root / "updater", nullptr);
  ASSERT_EQ(r.status, QProcess::NormalExit);
  ASSERT_GE(r.lines.size(), 2);
  const QString recovered = c.at_start == Recovery::Kind::Tidied
                                ? QStringLiteral("an earlier update left nothing to undo; its folders were removed")
                                : QStringLiteral("an interrupted update was rolled back");
  EXPECT_TRUE(r.lines[1].startsWith(recovered)) << r.lines.join('|').toStdString();
  // Then its own install, over the installation as the rollback left it.
  EXPECT_EQ(r.exit_code, 0) << r.lines.join('|').toStdString();
  EXPECT_TRUE(r.lines.back().startsWith("installed")) << r.lines.join('|').toStdString();
  EXPECT_EQ(snapshot(f.root, {"started.log"}), installed());
}

INSTANTIATE_TEST_SUITE_P(Steps, UpdaterKilled, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<KillCase>& i) { return std::string(i.param.name); });

// A journal that is not whole or not ours rolls nothing back and stays for a person.
TEST(InstallJournal, ACutOffLastLineCountsForNothingAndADamagedOneStopsTheRollback) {
  InstallFixture f;
  const fs::path root = fs::canonical(f.root);
  struct Case {
    const char* name;
    std::string text;
    bool error;
    std::size_t entries;
  };
  const Case cases[] = {
      {"a cut-off change", "pixorant install journal 1\nbackup complete\nF a.txt\nR b.t", false, 1},
      {"an encoded name", "pixorant install journal 1\nbackup complete\nF new%0Aline%25.txt\n", false, 1},
      {"another file", "something else\n", true, 0},
      {"a damaged line", "pixorant install journal 1\nbackup complete\nX what\n", true, 0},
      {"a bad escape", "pixorant install journal 1\nbackup complete\nF a%zz\n", true, 0},
  };
  for (const Case& c : cases) {
    write_file(root / std::string(updater::kJournalFile), c.text);
    const updater::JournalRead j = updater::read_journal(root);
    EXPECT_TRUE(j.found) << c.name;
    EXPECT_EQ(!j.error.empty(), c.error) << c.name << ": " << j.error;
    EXPECT_EQ(j.entries.size(), c.entries) << c.name;
    if (std::string(c.name) == "an encoded name" && !j.entries.empty())
      EXPECT_EQ(j.entries[0].rel, fs::path("new\nline%.txt"));
    if (c.error) {
      const Snapshot now = snapshot(root);
      updater::FileOps ops;
      EXPECT_EQ(updater::recover_interrupted_install(root, ops).kind, Recovery::Kind::Failed) << c.name;
      EXPECT_EQ(snapshot(root), now) << c.name;
    }
  }
}

}  // namespace
