#pragma once
// The shared message boxes: a Yes/No question whose Yes unlocks after a countdown,
// a non-blocking notice over a dimmed window, and the small loading notice.

#include <QColor>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include "ui/forms/loading_box_form.h"

class QFrame;
class QGraphicsOpacityEffect;
class QHBoxLayout;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace pixorant {

// Guards a destructive action: Yes reads "Yes(n)" and stays disabled for `count`
// ticks of `time` ms counted from construction; No works at once. Show it modally
// and compare the result with QMessageBox::Yes.
class DelayedMessageBox : public QMessageBox {
  Q_OBJECT
 public:
  DelayedMessageBox(QWidget* parent, const QString& text, const QString& title = QStringLiteral("提示"),
                    int count = 5, int time = 1000);

  QAbstractButton* yes_button = nullptr;

 public slots:
  void enable_yes_button();

 private:
  int _count;
  int _time;
  QTimer* _timer = nullptr;
};

// A frameless, translucent overlay over its parent's window: a dimming mask over the
// whole area and a central panel, fading in (200 ms) and out (100 ms). It follows the
// window's size.
class MaskDialogBase : public QDialog {
  Q_OBJECT
 public:
  explicit MaskDialogBase(QWidget& parent);

  void setShadowEffect(int blurRadius = 60, QPointF offset = QPointF(0, 10), QColor color = QColor(0, 0, 0, 100));
  void setMaskColor(const QColor& color);

  // Closes with `code` after the fade-out.
  void done(int code) override;
  bool eventFilter(QObject* obj, QEvent* e) override;

  QHBoxLayout* _hBoxLayout = nullptr;
  QWidget* windowMask = nullptr;
  QFrame* widget = nullptr;  // the central panel

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  QPointer<QWidget> watched_window_;
  QGraphicsOpacityEffect* opacity_ = nullptr;
  QPropertyAnimation* fade_ = nullptr;
  bool closing_ = false;
};

// A notice in the look of a Fluent dialog: title, wrapped content, "确定" and "取消".
// Shows itself at once and returns; it belongs to `parent` and deletes itself once
// answered.
class MessageBoxInfo : public MaskDialogBase {
  Q_OBJECT
 public:
  MessageBoxInfo(const QString& title, const QString& content, QWidget& parent);

  bool eventFilter(QObject* obj, QEvent* e) override;

  QLabel* titleLabel = nullptr;
  QLabel* contentLabel = nullptr;
  QFrame* buttonGroup = nullptr;
  QPushButton* yesButton = nullptr;
  QPushButton* cancelButton = nullptr;
  QVBoxLayout* vBoxLayout = nullptr;
  QVBoxLayout* textLayout = nullptr;
  QHBoxLayout* buttonLayout = nullptr;

 signals:
  void yesSignal();
  void cancelSignal();

 private:
  void adjust_text();

  QString content_;
};

// The loading notice: frameless, on top, translucent, not modal, shown at once.
// Owned by its parent (or by the caller without one); closing does not delete it.
class MessageBoxWindow : public QDialog, public Ui_QMessageBox {
  Q_OBJECT
 public:
  explicit MessageBoxWindow(const QString& text = QStringLiteral("加载中..."), QWidget* parent = nullptr);
};

// Cells a character takes when wrapping: 2 for East Asian wide and full-width ones.
int text_cells(char32_t c);
// The content's line width for a window (or title) `width` pixels wide: width / 9,
// kept within 30 to 100 cells.
double wrap_width_cells(int width);
// Breaks `text` into lines of at most `cells` cells: at spaces where it can, between
// wide characters, and inside words longer than a line.
QString wrap_text(const QString& text, double cells);

}  // namespace pixorant
