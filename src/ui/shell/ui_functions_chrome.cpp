// The frameless window: title drag and double click, maximise and restore, the
// window buttons, the shadow, the size grip and the edge grips.
#include <QColor>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSizeGrip>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "core/settings.h"
#include "ui/forms/main_form.h"
#include "ui/shell/custom_grip.h"
#include "ui/shell/main_window.h"
#include "ui/shell/window_chrome.h"

namespace pixorant {

namespace {

constexpr int kMargin = 10;
constexpr int kDoubleClickDelayMs = 250;

// The title labels' double click and drag; the press itself passes on to the
// window, which keeps its position in dragPos.
class TitleBarFilter : public QObject {
 public:
  explicit TitleBarFilter(MainWindow& window, bool drag) : QObject(&window), window_(window), drag_(drag) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonDblClick:
        window_.guarded("doubleClickMaximizeRestore", [this] {
          // Each double click schedules its own toggle.
          QTimer::singleShot(kDoubleClickDelayMs, &window_, [w = &window_] {
            w->guarded("maximize_restore", [w] { UIFunctions::maximize_restore(*w); });
          });
        });
        return true;
      case QEvent::MouseButtonPress:
        system_move_tried_ = false;
        return false;
      case QEvent::MouseMove:
        if (!drag_) return false;
        window_.guarded("moveWindow", [&] { move_window(static_cast<QMouseEvent*>(event)); });
        return true;
      default:
        return QObject::eventFilter(watched, event);
    }
  }

 private:
  void move_window(QMouseEvent* event) {
    if (UIFunctions::returStatus(window_)) UIFunctions::maximize_restore(window_);
    if (event->buttons() != Qt::LeftButton) return;
    if (!system_move_tried_) {
      system_move_tried_ = true;
      // The window manager's own move, where there is one, takes the rest of the drag.
      if (QWindow* handle = window_.windowHandle(); handle && handle->startSystemMove()) {
        event->accept();
        return;
      }
    }
    const QPoint g = event->globalPosition().toPoint();
    window_.move(window_.pos() + g - window_.dragPos);
    window_.dragPos = g;
    event->accept();
  }

  MainWindow& window_;
  bool drag_;
  bool system_move_tried_ = false;
};

}  // namespace

void UIFunctions::maximize_restore(MainWindow& window) {
  // The window's own state decides, so a restore from elsewhere (the tray) is seen.
  if (window.isMaximized()) window.showNormal();
  else window.showMaximized();
}

bool UIFunctions::returStatus(MainWindow&) { return GLOBAL_STATE; }

void UIFunctions::setStatus(MainWindow&, bool status) { GLOBAL_STATE = status; }

void UIFunctions::window_state_changed(MainWindow& window) {
  if (window.isMinimized()) return;
  const bool maximised = window.isMaximized();
  GLOBAL_STATE = maximised;
  Ui_MainWindow& ui = *window.ui;
  const int m = maximised ? 0 : kMargin;
  ui.appMargins->setContentsMargins(m, m, m, m);
  ui.maximizeRestoreAppBtn->setToolTip(maximised ? QStringLiteral("Restore") : QStringLiteral("Maximize"));
  ui.maximizeRestoreAppBtn->setIcon(QIcon(maximised ? QStringLiteral(":/icons/images/icons/icon_restore.png")
                                                    : QStringLiteral(":/icons/images/icons/icon_maximize.png")));
  ui.frame_size_grip->setVisible(!maximised);
  for (CustomGrip* grip : {window.left_grip, window.right_grip, window.top_grip, window.bottom_grip})
    if (grip) grip->setVisible(!maximised);
}

void UIFunctions::uiDefinitions(MainWindow& window) {
  Ui_MainWindow& ui = *window.ui;
  GLOBAL_STATE = false;  // the window starts in normal state
  const bool frameless = Settings::ENABLE_CUSTOM_TITLE_BAR;
  auto* title_filter = new TitleBarFilter(window, frameless);
  ui.titleRightInfo->installEventFilter(title_filter);
  ui.titleRightInfo_2->installEventFilter(title_filter);
  if (frameless) {
    window.setWindowFlags(Qt::FramelessWindowHint);
    window.setAttribute(Qt::WA_TranslucentBackground);
    window.left_grip = new CustomGrip(&window, Qt::LeftEdge, true);
    window.right_grip = new CustomGrip(&window, Qt::RightEdge, true);
    window.top_grip = new CustomGrip(&window, Qt::TopEdge, true);
    window.bottom_grip = new CustomGrip(&window, Qt::BottomEdge, true);
  }

  window.shadow = new QGraphicsDropShadowEffect(&window);
  window.shadow->setBlurRadius(17);
  window.shadow->setXOffset(0);
  window.shadow->setYOffset(0);
  window.shadow->setColor(QColor(0, 0, 0, 150));
  ui.bgApp->setGraphicsEffect(window.shadow);

  window.sizegrip = new QSizeGrip(ui.frame_size_grip);
  window.sizegrip->setStyleSheet(QStringLiteral("width: 20px; height: 20px; margin 0px; padding: 0px;"));

  MainWindow* w = &window;
  QObject::connect(ui.minimizeAppBtn, &QPushButton::clicked, w,
                   [w] { w->guarded("showMinimized", [w] { w->showMinimized(); }); });
  QObject::connect(ui.maximizeRestoreAppBtn, &QPushButton::clicked, w,
                   [w] { w->guarded("maximize_restore", [w] { maximize_restore(*w); }); });
  QObject::connect(ui.closeAppBtn, &QPushButton::clicked, w, [w] { w->guarded("close", [w] { w->close(); }); });
}

void UIFunctions::resize_grips(MainWindow& window) {
  if (!Settings::ENABLE_CUSTOM_TITLE_BAR) return;
  const int w = window.width();
  const int h = window.height();
  if (window.left_grip) window.left_grip->setGeometry(0, kMargin, kMargin, h);
  if (window.right_grip) window.right_grip->setGeometry(w - kMargin, kMargin, kMargin, h);
  if (window.top_grip) window.top_grip->setGeometry(0, 0, w, kMargin);
  if (window.bottom_grip) window.bottom_grip->setGeometry(0, h - kMargin, w, kMargin);
}

}  // namespace pixorant
