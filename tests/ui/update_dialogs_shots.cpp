// Saves pictures of the new-version dialog during a download and at the install
// prompt, of the already-latest dialog and of the About dialog, as a user sees them
// (run it under a real or virtual X server to see the fonts):
//   update_dialogs_shots <folder>
// The download comes from a local HTTPS server that sends half of the package and
// then holds the connection, so the bar stands still half way.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QThread>

#include <cstdio>

#include "pixorant_resources.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "ui/dialogs/about_window.h"
#include "ui/dialogs/update_download_window.h"
#include "ui/dialogs/update_window.h"

using namespace pixorant;

namespace {

bool save(QWidget& widget, const QDir& folder, const QString& name) {
  QApplication::processEvents();
  const QString path = folder.filePath(name + ".png");
  const bool ok = widget.grab().save(path);
  std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
  return ok;
}

void run_events_for(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  init_resources();
  if (argc < 2) {
    std::fprintf(stderr, "usage: update_dialogs_shots <folder>\n");
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  if (!folder.exists() && !QDir().mkpath(folder.path())) return 1;
  bool ok = true;

  const std::string package(400 * 1024, 'p');
  testsupport::TestServer server(
      [&](const testsupport::Seen&) {
        testsupport::Reply r{200, "OK", package.substr(0, package.size() * 43 / 100)};
        r.content_length = static_cast<long long>(package.size());
        r.stall_after_body = true;
        return r;
      },
      true);
  testsupport::TempDir install("update-shots");
  ordered_json data = ordered_json::object();
  data["latest_version"] = "2.3.0";
  data["description"] =
      "<p><b>新版本 2.3.0</b></p><ul><li>以图搜图速度提升约 30%</li><li>新增人脸分拣的进度显示</li>"
      "<li>修复部分 PSD 文件无法读取的问题</li></ul>";
  data["update_zip_path"] = server.url("/dl/Pixorant_2.3.0.zip");
  data["md5"] = "0123456789abcdef0123456789abcdef";
  UpdateServices services;
  services.install_folder = QString::fromStdString(install.str());
  services.download.ca_file = server.ca_file();
  services.warn = [](QWidget*, const QString&, const QString&) {};
  auto made = UpdateDownloadWindow::create(data, services);
  if (!made.dialog) return 1;
  auto& dialog = *made.dialog;
  dialog.move(100, 100);
  dialog.show();
  ok &= save(dialog, folder, "update_offer");
  dialog.download_update_package();
  run_events_for(1500);
  ok &= save(dialog, folder, "update_downloading");
  dialog.download_thread->cancel();
  dialog.download_thread->wait();
  dialog.prompt_for_update("update_zip_folder/Pixorant_2.3.0.zip");
  // The event loop of the program deletes the emptied bar's widgets; here no loop runs.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  run_events_for(100);
  ok &= save(dialog, folder, "update_prompt");

  UpdateWindow latest("2.2.18");
  latest.move(600, 100);
  latest.show();
  ok &= save(latest, folder, "already_latest");
  AboutWindow about("2.2.18");
  about.move(1100, 100);
  about.show();
  ok &= save(about, folder, "about");
  return ok ? 0 : 1;
}
