#pragma once
// The start of the window process, from the resource bundle to the event loop:
// resources, the DPI rule, the single-instance lock, the application object, the
// start splash, the process set-up, the icon and the main window. main() runs a job
// role instead when it is given one; tests call start_program with their hooks.

#include <QString>

#include <functional>
#include <string_view>

#include "ui/behaviours/window_context.h"

class QSplashScreen;

namespace pixorant {

class MainWindow;

// Exit codes of the window process besides the event loop's own.
inline constexpr int kExitAnotherInstance = 1;  // "软件已经打开" was shown
inline constexpr int kExitStartFailed = 2;      // "An error occurred: ..." was printed
inline constexpr int kExitNoDataFolder = 3;     // the data folder warning was closed

struct StartOptions {
  // The window's operations, message boxes (also the entry's own) and delay factor.
  WindowServices services;
  // The start splash's picture.
  QString logo = QStringLiteral(":/images/images/images/logo.png");
  // Sees the start splash once it shows its message.
  std::function<void(QSplashScreen&)> on_splash;
  // Runs the event loop with the window built; QApplication::exec() when empty.
  std::function<int(MainWindow&)> run;
};

// Runs the start and the event loop; gives the process's exit code. Uses the
// application object that exists (tests), or makes one from argc and argv.
int start_program(int& argc, char** argv, StartOptions options = {});

// Qt's own texts (the standard buttons, the file and folder choosers) in Chinese like
// the rest of the window: Qt's translation qtbase_zh_CN from Qt's translations
// folder, installed once per application object. False when it cannot be loaded.
bool install_qt_translations();

// A service host given in Setting.ini must be a plain host name: letters, digits,
// dots and hyphens, optionally followed by ":" and a port (1 to 65535).
bool is_plain_service_host(std::string_view host);
// Points the service addresses at the `service_host` entry of the settings file
// when there is one and it is plain; true when it did.
bool apply_service_host(const QString& settings_file = QStringLiteral("Setting.ini"));

}  // namespace pixorant
