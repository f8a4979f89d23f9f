// A start that runs the pending data-root move of a settings file and nothing else,
// with the crash switch of the tests: a move ended by SIGKILL at a named point, as a
// power cut or a kill -9 would end it.
#include <QApplication>

#include <cstdio>

#include "core/settings.h"
#include "fake_dialog_seams.h"
#include "jobs/crash_switch.h"
#include "ui/dialogs/data_root_move.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "data_move_crash_host: <Setting.ini> <keys.ini>\n");
    return 64;
  }
  jobs_test::install_crash_switch_from_environment();
  QApplication app(argc, argv);
  pixorant::Settings::set_key_file(argv[2]);
  pixorant::uitest::FakeDialogSeams seams;
  const auto r = pixorant::run_pending_data_root_move(QString::fromLocal8Bit(argv[1]), seams);
  std::printf("%d\n", static_cast<int>(r.kind));
  return 0;
}
