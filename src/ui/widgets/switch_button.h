#pragma once
// The painted on/off switch beside the subject buttons of the search and results
// pages: a pill-shaped track with a round knob and one character, "开" or "关". It only
// holds its state, paints it and reports every press; its owner decides what it means.

#include <QWidget>

#include <optional>

namespace pixorant {

class SwitchButton : public QWidget {
  Q_OBJECT

 public:
  // Frameless, translucent and fixed at 50 x 25; a layout or form may loosen the limits
  // afterwards, and painting follows whatever size the widget then has.
  explicit SwitchButton(QWidget* parent = nullptr);

  // Shows `state` without reporting it: a host mirroring a stored choice gets no echo.
  void set_state(bool state);

 signals:
  // The new state after a press; exactly once per press.
  void state_flag(bool state);

 protected:
  // Any button toggles. The press stays unaccepted, so the parents receive it too.
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool is_on() const { return state_.value_or(false); }

  // Unset until the first press or set_state; unset paints and toggles as off.
  std::optional<bool> state_;
};

}  // namespace pixorant
