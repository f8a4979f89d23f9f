// The frameless window: title drag and double click, maximise and restore, the
// window buttons, the shadow, the size grip and the edge grips.
#include <QColor>

#include <cmath>

#include <QBrush>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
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

namespace {

// Paints the shadow of `frame` on the widget it is installed on (the frame's parent,
// whose margins hold the shadow), from a picture made with the effect's settings
// once for each size of the frame.
class ShadowPainter : public QObject {
 public:
  ShadowPainter(QWidget* frame, const QGraphicsDropShadowEffect* settings, QObject* parent)
      : QObject(parent), frame_(frame), settings_(settings) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && frame_ && settings_ && watched == frame_->parentWidget() &&
        frame_->isVisible()) {
      const QRect at = frame_->geometry();
      if (shadow_.isNull() || made_for_ != at.size()) make(at.size());
      QPainter painter(static_cast<QWidget*>(watched));
      painter.setClipRegion(static_cast<QPaintEvent*>(event)->region());
      painter.drawImage(at.topLeft() - QPoint(margin_, margin_) + settings_->offset().toPoint(), shadow_);
    }
    return false;
  }

 private:
  // The effect's own drawing of an opaque rectangle of `size`, as a picture with
  // room for the blur around it.
  void make(QSize size) {
    margin_ = static_cast<int>(std::ceil(settings_->blurRadius())) + 2;
    QGraphicsScene scene;
    auto* item = scene.addRect(QRectF(QPointF(0, 0), QSizeF(size)), Qt::NoPen, QBrush(Qt::black));
    auto* effect = new QGraphicsDropShadowEffect;
    effect->setBlurRadius(settings_->blurRadius());
    effect->setOffset(0, 0);
    effect->setColor(settings_->color());
    item->setGraphicsEffect(effect);
    const QRectF area(-margin_, -margin_, size.width() + 2 * margin_, size.height() + 2 * margin_);
    QImage picture(area.size().toSize(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    {
      QPainter painter(&picture);
      scene.render(&painter, QRectF(QPointF(0, 0), area.size()), area);
    }
    // The frame covers its own rectangle: only the shadow around it stays.
    {
      QPainter painter(&picture);
      painter.setCompositionMode(QPainter::CompositionMode_Clear);
      painter.fillRect(QRect(QPoint(margin_, margin_), size), Qt::transparent);
    }
    shadow_ = std::move(picture);
    made_for_ = size;
  }

  QPointer<QWidget> frame_;
  QPointer<const QGraphicsDropShadowEffect> settings_;
  QImage shadow_;
  QSize made_for_;
  int margin_ = 0;
};

}  // namespace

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
  // The shadow is drawn once for each size of bgApp and then only copied around it:
  // as bgApp's graphics effect it blurred the whole window again on every repaint
  // of any widget in it (60 to 100 ms each).
  ui.styleSheet->installEventFilter(new ShadowPainter(ui.bgApp, window.shadow, ui.styleSheet));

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
