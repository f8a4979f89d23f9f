#pragma once
// Where the window's message boxes go. Production shows Qt message boxes; tests
// put a recorder in its place and read what would have been shown.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

namespace pixorant {

class MessageSink {
 public:
  enum class Kind { Information, Warning, Critical };

  virtual ~MessageSink() = default;
  // Shows a box over `parent` (none: a box of its own) and returns once it is closed.
  virtual void show_and_wait(QWidget* parent, Kind kind, const QString& title, const QString& text) = 0;
  // Shows a box over `parent` and returns at once.
  virtual void show(QWidget* parent, Kind kind, const QString& title, const QString& text) = 0;
  // Returns once every box that show() opened has been closed (runs the events of
  // the boxes meanwhile).
  virtual void wait_until_closed() = 0;
};

// Qt's QMessageBox: show_and_wait runs it modally, show() leaves it open,
// application-modal, deleting itself once closed.
class DialogMessageSink : public MessageSink {
 public:
  void show_and_wait(QWidget* parent, Kind kind, const QString& title, const QString& text) override;
  void show(QWidget* parent, Kind kind, const QString& title, const QString& text) override;
  void wait_until_closed() override;

 private:
  std::vector<QPointer<QWidget>> open_;
};

}  // namespace pixorant
