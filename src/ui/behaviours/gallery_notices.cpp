/*
 * Schedules the rescan reminder and shows notices in a toast that belongs to the window.
 * scan_gallery_tip() renews the toast, reads the seconds left and arms a timer, which ends in
 * show_reminder(). Both time functions sit in the clock member, so the waiting logic uses no timer
 * directly.
 */
#include "ui/behaviours/gallery_notices.h"

#include <QTimer>

#include <cmath>
#include <iostream>

#include "core/logger.h"
#include "settings/setting_manager.h"
#include "ui/behaviours/window_context.h"
#include "ui/dialogs/window_notify.h"

namespace pixorant {

namespace {

const char* const kObjectName = "gallery_notices";

constexpr int kPassedDelayMs = 1000;

void show_reminder(GalleryNotices& n) {
  // Uses the toast that exists when the timer fires, which may be newer than the one present when
  // it was armed.
  if (n.window_notify) n.window_notify->show(kRescanReminderTitle, kRescanReminderText, kRescanReminderTimeoutMs);
}

// Waits `seconds` for the reminder, in steps no timer refuses; after each long step
// the time left is read again, so the reminder comes neither early nor late.
void wait_for_rescan_time(GalleryNotices& n, double seconds) {
  const double ms = seconds * 1000.0;
  QPointer<GalleryNotices> notices(&n);
  // Compared as a double before the cast to int: 90.5 seconds give 90500 ms, but 30 days give
  // 2592000000 ms, more than a 32-bit int holds.
  if (ms <= kLongestReminderStepMs) {
    n.clock.single_shot(static_cast<int>(std::llround(ms)), [notices] {
      if (notices) show_reminder(*notices);
    });
    return;
  }
  n.clock.single_shot(kLongestReminderStepMs, [notices] {
    if (!notices) return;
    const std::optional<double> left = notices->clock.seconds_to_next_scan();
    if (!left) return;  // the stored time went meanwhile
    if (*left <= 0) show_reminder(*notices);
    else wait_for_rescan_time(*notices, *left);
  });
}

}  // namespace

GalleryNotices::GalleryNotices(WindowContext& window) : QObject(&window) {
  setObjectName(kObjectName);
  clock.seconds_to_next_scan = [&window]() -> std::optional<double> {
    return window.setting ? window.setting->cal_next_scan_time() : std::nullopt;
  };
  // With this object as context, Qt drops pending timers when it is destroyed.
  clock.single_shot = [this](int ms, std::function<void()> fn) { QTimer::singleShot(ms, this, std::move(fn)); };
}

// The toast has no parent, so it is deleted here; the QPointer is null if it has already gone.
GalleryNotices::~GalleryNotices() { delete window_notify.data(); }

GalleryNotices& GalleryNotices::of(WindowContext& window) {
  if (auto* n = window.findChild<GalleryNotices*>(kObjectName, Qt::FindDirectChildrenOnly)) return *n;
  return *new GalleryNotices(window);
}

WindowNotify& GalleryNotices::renew_toast() {
  if (window_notify) window_notify->deleteLater();
  window_notify = new WindowNotify();
  return *window_notify;
}

WindowNotify& GalleryNotices::toast() { return window_notify ? *window_notify : renew_toast(); }

void scan_gallery_tip(WindowContext& w) {
  auto& n = GalleryNotices::of(w);
  n.renew_toast();
  const std::optional<double> total_time = n.clock.seconds_to_next_scan();
  std::cout << "total_time " << (total_time ? std::to_string(*total_time) : std::string("None")) << std::endl;
  if (!total_time) {
    (w.logger ? *w.logger : app_log()).info("No rescan time is stored; no rescan reminder is scheduled.");
    return;
  }
  // Exactly 0 counts as passed and takes the short delay below.
  if (*total_time > 0) {
    wait_for_rescan_time(n, *total_time);
    return;
  }
  QPointer<GalleryNotices> notices(&n);
  n.clock.single_shot(kPassedDelayMs, [notices] {
    if (notices) show_reminder(*notices);
  });
}

void open_notify(WindowContext& w, const QString& title, const QString& content, int timeout) {
  GalleryNotices::of(w).toast().show(title, content, timeout);
}

}  // namespace pixorant
