/*
 * Moves the toast through one cycle with a single position animation and a single timer. show()
 * puts it at _startPos and starts the slide to _endPos together with the timer; the timer or the
 * close button then leads to closeAnimation, which slides it back unless it has the focus. Both
 * slides end in onAnimationEnd, and isShow tells it whether to close.
 */
#include "ui/dialogs/window_notify.h"

#include <QEnterEvent>
#include <QGuiApplication>
#include <QScreen>

#include <cstdio>
#include <exception>

#include "core/logger.h"

namespace pixorant {

namespace {

// The toast's trace goes to standard output only.
void trace(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

const char* py_bool(bool b) { return b ? "True" : "False"; }

// Logs a std::exception under the name `where` and goes on; other exception types pass through.
template <class F>
void guarded(const char* where, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    app_log().error(std::string(where) + ": " + e.what());
  }
}

}  // namespace

WindowNotify::WindowNotify(const QString& title, const QString& content, int timeout, QWidget* parent)
    : QWidget(parent) {
  setupUi(this);
  setTitle(title).setContent(content);
  _timeout = timeout;
  _init();
}

void WindowNotify::_init() {
  setWindowFlags(Qt::Tool | Qt::X11BypassWindowManagerHint | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  connect(buttonClose, &QPushButton::clicked, this, &WindowNotify::onClose);
  connect(buttonView, &QPushButton::clicked, this, &WindowNotify::onView);
  isShow = true;
  _timeouted = false;
  _desktop = QGuiApplication::primaryScreen();
  const QRect full = _desktop ? _desktop->geometry() : QRect();
  const QRect available = _desktop ? _desktop->availableGeometry() : QRect();
  // Needs the size set by setupUi. For a 300 x 200 toast on a 1920 x 1080 screen with 1040
  // available rows, the start is (1615, 1080), just below the edge, and the end is (1615, 835).
  _startPos = QPoint(full.width() - width() - 5, full.height());
  _endPos = QPoint(_startPos.x(), available.height() - height() - 5);
  move(_startPos);
  animation = new QPropertyAnimation(this, "pos", this);
  connect(animation, &QPropertyAnimation::finished, this, &WindowNotify::onAnimationEnd);
  animation->setDuration(kSlideMs);
  _timer = new QTimer(this);
  connect(_timer, &QTimer::timeout, this, &WindowNotify::closeAnimation);
}

void WindowNotify::show(const QString& title, const QString& content, int timeout) {
  guarded("WindowNotify::show", [&] {
    // Stopped first so that the previous notice's time-out cannot close the new one.
    _timer->stop();
    hide();
    move(_startPos);
    QWidget::show();
    setTitle(title).setContent(content).setTimeout(timeout);
    showAnimation();
  });
}

WindowNotify& WindowNotify::setTitle(const QString& title) {
  if (!title.isEmpty()) labelTitle->setText(title);
  return *this;
}

QString WindowNotify::title() const { return labelTitle->text(); }

WindowNotify& WindowNotify::setContent(const QString& content) {
  if (!content.isEmpty()) labelContent->setText(content);
  return *this;
}

QString WindowNotify::content() const { return labelContent->text(); }

WindowNotify& WindowNotify::setTimeout(int timeout) {
  _timeout = timeout;
  return *this;
}

void WindowNotify::onView() { trace("onView"); }

void WindowNotify::onClose() {
  guarded("WindowNotify::onClose", [&] {
    trace("onClose");
    // Cleared before the short wait, so a slide-in that finishes during it already closes the
    // toast.
    isShow = false;
    QTimer::singleShot(kCloseButtonMs, this, &WindowNotify::closeAnimation);
  });
}

void WindowNotify::showAnimation() {
  guarded("WindowNotify::showAnimation", [&] {
    trace("showAnimation isShow = True");
    isShow = true;
    animation->stop();
    // Starting from the current position lets a slide that was cut short turn round without a
    // jump. stop() before the end emits no finished signal, so onAnimationEnd does not run for it.
    animation->setStartValue(pos());
    animation->setEndValue(_endPos);
    animation->start();
    // The time-out runs from the start of the slide: of the default 5000 ms, 1000 go to sliding
    // in.
    _timer->start(_timeout);
  });
}

void WindowNotify::closeAnimation() {
  guarded("WindowNotify::closeAnimation", [&] {
    const bool focus = hasFocus();
    std::printf("closeAnimation hasFocus %s\n", py_bool(focus));
    std::fflush(stdout);
    // enterEvent takes the focus, so focus stands for a resting pointer. The toast stays up and
    // _timeouted tells leaveEvent to try again.
    if (focus) {
      _timeouted = true;
      return;
    }
    isShow = false;
    animation->stop();
    animation->setStartValue(pos());
    animation->setEndValue(_startPos);
    animation->start();
  });
}

void WindowNotify::onAnimationEnd() {
  guarded("WindowNotify::onAnimationEnd", [&] {
    std::printf("onAnimationEnd isShow %s\n", py_bool(isShow));
    std::fflush(stdout);
    if (isShow) return;
    trace("onAnimationEnd close()");
    QWidget::close();
    trace("onAnimationEnd stop timer");
    // The timer repeats, so left running it would call closeAnimation again on the closed toast.
    _timer->stop();
    trace("onAnimationEnd close and emit signal");
    emit SignalClosed();
  });
}

void WindowNotify::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  guarded("WindowNotify::enterEvent", [&] {
    trace("enterEvent setFocus Qt.MouseFocusReason");
    // A window that bypasses the window manager is given the focus only when it asks.
    activateWindow();
    setFocus(Qt::MouseFocusReason);
  });
}

void WindowNotify::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  guarded("WindowNotify::leaveEvent", [&] {
    trace("leaveEvent clearFocus");
    // The focus must go before the delayed retry, or closeAnimation would hold the toast again. A
    // pointer that returns within the delay takes the focus back and postpones the closing.
    clearFocus();
    if (_timeouted) QTimer::singleShot(kLeaveCloseMs, this, &WindowNotify::closeAnimation);
  });
}

}  // namespace pixorant
