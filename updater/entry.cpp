// The updater's whole run: started by Lumivane with a verified package, it checks its
// command line, then shows its window while the update thread installs the package.
// Exit code: 0 installed (or no arguments), 1 nothing changed, 2 the rollback or the
// restart failed; one line on standard output says which.
#include <QApplication>
#include <QIcon>
#include <QLockFile>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/updater_command.h"
#include "platform/data_folders.h"
#include "updater/install_journal.h"
#include "updater/package.h"
#include "updater/entry.h"
#include "updater/update_thread.h"
#include "updater/updater_window.h"

namespace {

namespace fs = std::filesystem;
using namespace pixorant;

void print_line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The package must be a regular file inside the installation's download folder.
bool package_in_download_folder(const fs::path& zip) {
  std::error_code ec;
  const fs::path folder = fs::canonical(fs::current_path() / kUpdateZipFolder, ec);
  if (ec) return false;
  const fs::path file = fs::canonical(zip, ec);
  if (ec || !fs::is_regular_file(file, ec)) return false;
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  return f == folder.end() && p != file.end();
}

}  // namespace

namespace pixorant::updater {

int run_updater(int argc, char** argv) {
  // The installation is the updater's own folder, whatever folder it was started in.
  platform::enter_installation_dir();
  if (argc <= 1) return 0;
  try {
    if (argc < 5) {
      print_line("missing arguments: expected a title, a package, a program name and a launch code");
      return 1;
    }
    const std::string title = argv[1], zip_file = argv[2], exe_file = argv[3], valid = argv[4];
    print_line(zip_file + " " + exe_file);
    if (valid != kUpdaterLaunchCode) return 1;
    if (exe_file != kMainProgramName) {
      print_line("refused: the program to update is " + std::string(kMainProgramName) + ", not " + exe_file);
      return 1;
    }
    if (!package_in_download_folder(zip_file)) {
      print_line("refused: the package is not a file in " + std::string(kUpdateZipFolder));
      return 1;
    }
    QLockFile lock(QString::fromStdString(std::string(updater::kLockFile)));
    if (!lock.tryLock(0)) {
      print_line(lock.error() == QLockFile::LockFailedError
                     ? "refused: another updater is running in this installation"
                     : "refused: the installation folder cannot be locked");
      return 1;
    }
    // An install that an earlier updater left half-way is undone before this one
    // begins (its own install refuses to start over a journal that stays).
    updater::FileOps ops;
    const updater::Recovery recovered = updater::recover_interrupted_install(fs::current_path(), ops);
    if (recovered.kind != updater::Recovery::Kind::Nothing) print_line(updater::recovery_line(recovered));
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral("./icon.ico")));
    updater::MainWindow window(QString::fromStdString(title),
                               std::make_unique<updater::UpdateThread>(QString::fromStdString(zip_file),
                                                                       QString::fromStdString(exe_file)));
    return app.exec();
  } catch (const std::exception& e) {
    print_line(std::string("failed: ") + e.what());
    return 1;
  }
}

}  // namespace pixorant::updater
