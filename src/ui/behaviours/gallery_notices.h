#pragma once
// Notices of the galleries page in the window's toast: the reminder to rescan the
// galleries when the stored next rescan time comes, and any title and text.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace pixorant {

class WindowContext;
class WindowNotify;

inline const QString kRescanReminderTitle = QStringLiteral("提示");
inline const QString kRescanReminderText = QStringLiteral("很久没有更新图库了，更新图库吧!");
inline constexpr int kRescanReminderTimeoutMs = 120000;
// A single-shot timer takes at most about 24.8 days; a longer wait goes in steps of
// this length, each followed by a fresh look at the stored time.
inline constexpr int kLongestReminderStepMs = 24 * 60 * 60 * 1000;

// What the reminder reads the time from and waits with (tests put a fake clock in).
struct ReminderClock {
  // Seconds from now until the stored next rescan time, negative once it has passed;
  // nullopt when none is stored.
  std::function<std::optional<double>()> seconds_to_next_scan;
  // Calls `fn` once, `ms` from now, on the GUI thread.
  std::function<void(int ms, std::function<void()> fn)> single_shot;
};

// The window's toast and the reminder's clock (a child object of the window, made on
// first use). The toast is a top-level window of its own, deleted with this object.
class GalleryNotices : public QObject {
  Q_OBJECT

 public:
  explicit GalleryNotices(WindowContext& window);
  ~GalleryNotices() override;
  static GalleryNotices& of(WindowContext& window);

  // A new toast in place of the old one.
  WindowNotify& renew_toast();
  // The toast, made when there is none.
  WindowNotify& toast();

  QPointer<WindowNotify> window_notify;
  ReminderClock clock;  // by default the window's settings store and Qt timers
};

// Makes a new toast and schedules one rescan reminder in it for the stored next
// rescan time (1000 ms from now once that time has passed). Without a stored time
// nothing is scheduled and one line is logged.
void scan_gallery_tip(WindowContext& window);
// Shows `title` and `content` in the window's toast for `timeout` ms.
void open_notify(WindowContext& window, const QString& title, const QString& content, int timeout);

}  // namespace pixorant
