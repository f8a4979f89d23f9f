#pragma once
// The toast notice: a frameless tool window that slides up into the bottom-right
// corner of the primary screen, shows a title and a text, and after its time-out
// slides back down and closes (SignalClosed). A pointer resting on it holds it; it
// then closes 1000 ms after the pointer leaves.
//
// Use: create one, keep it, call show(title, content, timeout) for each notice.

#include <QPoint>
#include <QPropertyAnimation>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "ui/forms/notify_form.h"

class QScreen;

namespace pixorant {

class WindowNotify : public QWidget, public NotifyForm {
  Q_OBJECT

 public:
  static constexpr int kDefaultTimeout = 5000;
  static constexpr int kSlideMs = 1000;
  static constexpr int kLeaveCloseMs = 1000;
  static constexpr int kCloseButtonMs = 100;

  explicit WindowNotify(const QString& title = {}, const QString& content = {}, int timeout = kDefaultTimeout,
                        QWidget* parent = nullptr);

  // A new notice: hides the toast, puts it below the screen's edge, shows it there and
  // slides it in; empty texts keep the previous notice's. Hides QWidget::show.
  void show(const QString& title = {}, const QString& content = {}, int timeout = kDefaultTimeout);

  WindowNotify& setTitle(const QString& title);
  QString title() const;
  WindowNotify& setContent(const QString& content);
  QString content() const;
  WindowNotify& setTimeout(int timeout);
  int timeout() const { return _timeout; }

  QPoint start_pos() const { return _startPos; }
  QPoint end_pos() const { return _endPos; }
  bool is_show() const { return isShow; }
  bool timeouted() const { return _timeouted; }
  QPropertyAnimation* slide() const { return animation; }
  QTimer* timer() const { return _timer; }

 public slots:
  void onClose();
  void onView();
  void onAnimationEnd();
  void closeAnimation();
  void showAnimation();

 signals:
  void SignalClosed();

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void _init();

  bool isShow = true;
  bool _timeouted = false;
  int _timeout = kDefaultTimeout;
  QScreen* _desktop = nullptr;
  QPoint _startPos;
  QPoint _endPos;
  QPropertyAnimation* animation = nullptr;
  QTimer* _timer = nullptr;
};

}  // namespace pixorant
