#pragma once
// The base of the small frameless dialogs (new version, already latest, About): a fixed
// size and no system frame, moved by dragging its body with the left button.

#include <QDialog>
#include <QPoint>

#include <optional>

class QMouseEvent;

namespace pixorant {

class FramelessDialog : public QDialog {
 public:
  explicit FramelessDialog(QWidget* parent = nullptr);

  // A drag runs: set by a left press on the dialog's body, cleared by any release.
  bool dragging() const { return m_flag; }

 protected:
  // Called after setupUi: keeps the size the form gave and leaves the frameless flag alone.
  void fix_frameless();

  // A left press takes the cursor's offset from the corner (and hands the move to the
  // window system where it offers one); moves follow the cursor while dragging; the
  // release of any button ends the drag. Presses that a child takes (buttons, text
  // boxes) never get here.
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

  std::optional<QPoint> m_Position;
  bool m_flag = false;
};

}  // namespace pixorant
