// Not a test: shows a gallery deletion under way, the failed-pictures window with its
// page bar and the toast notice on one 1920 x 1080 screen, saves a screenshot of the
// whole screen, and tells whether a pointer resting on the toast holds it:
//
//   xvfb-run -s "-screen 0 1920x1080x24" build/tests/ui_maintenance_shots shot.png
#include <QApplication>
#include <QCursor>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QThread>

#include <cstdio>

#include "core/thumbnail.h"
#include "jobs/engine_support.h"
#include "pixorant_resources.h"
#include "ui/dialogs/exception_table_window.h"
#include "ui/dialogs/process_window_del.h"
#include "ui/dialogs/window_notify.h"

using namespace pixorant;

namespace {

// After the first page the reading stalls, so that the dialog is caught mid-run.
class SlowPages : public DeletionContext {
 public:
  using DeletionContext::DeletionContext;
  PageRead next_page(PageSequence& pages, Rows& page, std::string* error) override {
    if (reads_++ > 0) QThread::msleep(3000);
    return DeletionContext::next_page(pages, page, error);
  }

 private:
  int reads_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  init_resources();
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("maintenance.png");

  jobs_test::EngineRoot env("shots");
  env.use_own_keys();
  env.make_store();
  env.open_table();
  set_thumbnail_folder_provider([folder = env.thumbnail_folder()] { return folder; });
  const std::string cats = env.gallery("cats");
  const std::string dogs = env.gallery("dogs");
  for (int i = 1; i <= 301; ++i) {
    PictureRecord r;
    r.id = i;
    r.file_name = "IMG_" + std::to_string(2000 + i) + (i % 3 ? ".jpg" : ".HEIC");
    r.path = dogs + "/" + r.file_name;
    r.folder = dogs;
    r.image_info = i % 2 ? "cannot identify image file" : "get_feature_data error message: truncated";
    r.img_feature = "[]";
    env.sql->add_data(r);
  }
  for (int i = 1000; i < 1020; ++i) {
    PictureRecord r;
    r.id = i;
    r.file_name = "p.jpg";
    r.path = cats + "/p" + std::to_string(i) + ".jpg";
    r.folder = cats;
    r.img_feature = "[]";
    env.sql->add_data(r);
  }
  ordered_json rec{{"folder", cats}, {"scan_or_in", "in"}, {"old_folder_time", ""}, {"image_storage_complete", 0}};
  SettingsManager::instance().save_category_dict(rec);

  ExceptionTableWindow table(env.sql.get(), QString::fromStdString(dogs));
  table.move(80, 60);
  table.show();

  auto ctx = std::make_shared<SlowPages>(env.sql.get(), &SettingsManager::instance());
  ProcessWindowDel del(ctx, QString::fromStdString(cats));
  del.setWindowModality(Qt::ApplicationModal);
  del.move(1150, 200);
  del.show();

  WindowNotify toast;
  toast.show(QString::fromUtf8("提示"), QString::fromUtf8("很久没有更新图库了，更新图库吧!"), 120000);

  QTest::qWait(1500);
  std::printf("deletion bar %d of %d, title %s\n", del.progressBar->value(), del.progressBar->maximum(),
              del.windowTitle().toUtf8().constData());
  QGuiApplication::primaryScreen()->grabWindow(0).save(out);
  table.grab().save(out + ".table.png");
  del.grab().save(out + ".deletion.png");
  toast.grab().save(out + ".toast.png");

  // Once the modal deletion dialog has gone: does a real pointer resting on the toast
  // give it the focus that holds it at its time-out?
  while (del.task_thread() && !del.task_thread()->isFinished()) QTest::qWait(50);
  QTest::qWait(300);
  QCursor::setPos(toast.geometry().center());
  QTest::qWait(300);
  std::printf("pointer on the toast: toast has focus %s, window active %s\n", toast.hasFocus() ? "yes" : "no",
              toast.isActiveWindow() ? "yes" : "no");
  QCursor::setPos(10, 10);
  QTest::qWait(300);
  std::printf("pointer gone: toast has focus %s\n", toast.hasFocus() ? "yes" : "no");
  set_thumbnail_folder_provider({});
  return 0;
}
