/*
 * Posts the running version to a service from a pool thread and turns the JSON answer into a
 * dialog, a warning or a log line. check_version finds or makes the window's VersionCheck and
 * calls request; the pool task queues answered, which has judge_version_answer sort the answer and
 * then acts on the verdict. running_ and user_asked_ stay outside the pool task and need no lock,
 * while the cancel flag is shared with it and is atomic.
 */
#include "ui/behaviours/version_check.h"

#include <QPointer>
#include <QRunnable>
#include <QUrl>

#include "core/download.h"
#include "core/logger.h"
#include "core/request.h"
#include "core/settings.h"
#include "ui/behaviours/dialog_openers.h"
#include "ui/behaviours/window_context.h"

namespace pixorant {

namespace {

VersionVerdict malformed(const QString& why) { return {VersionVerdict::Kind::Malformed, why, {}}; }

// The order matters: operator[] on a const object must not be asked for a missing key, so
// contains() goes first.
bool has_text(const ordered_json& o, const char* key) { return o.contains(key) && o[key].is_string(); }

// What is wrong with an offered version record; empty when it can be downloaded.
QString offer_fault(const ordered_json& data) {
  if (!data.is_object()) return QStringLiteral("data is not an object");
  for (const char* key : {"latest_version", "description", "update_zip_path", "md5"})
    if (!has_text(data, key)) return QStringLiteral("data has no text ") + QString::fromLatin1(key);
  // StrictMode rejects a faulty address instead of repairing it. A relative path such as
  // "files/a.zip" can still be a valid QUrl, hence the tests of scheme and host below.
  const QUrl url(QString::fromStdString(data["update_zip_path"].get<std::string>()), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty())
    return QStringLiteral("update_zip_path is not an https address");
  if (!is_md5_text(data["md5"].get<std::string>())) return QStringLiteral("md5 is not 32 hex digits");
  return {};
}

}  // namespace

VersionVerdict judge_version_answer(const ordered_json& answer) {
  if (!answer.is_object()) return malformed(QStringLiteral("the answer is not an object"));
  if (!answer.contains("code")) return malformed(QStringLiteral("the answer has no code"));
  const ordered_json& code = answer["code"];
  // Only the number 0 is success; the text "0" is a failure like any other.
  if (code.is_number() && code.get<double>() == 0.0) {
    if (!has_text(answer, "status")) return malformed(QStringLiteral("the answer has no text status"));
    // {"code": 0, "status": "latest"} ends here and needs no data; every other status text is
    // taken as an offer and must pass offer_fault.
    if (answer["status"].get<std::string>() == "latest") return {VersionVerdict::Kind::Latest, {}, {}};
    if (!answer.contains("data")) return malformed(QStringLiteral("the answer has no data"));
    const QString fault = offer_fault(answer["data"]);
    if (!fault.isEmpty()) return malformed(fault);
    return {VersionVerdict::Kind::Offer, {}, answer["data"]};
  }
  if (!has_text(answer, "msg")) return malformed(QStringLiteral("a failure without a text msg"));
  return {VersionVerdict::Kind::Refused, QString::fromStdString(answer["msg"].get<std::string>()), {}};
}

VersionCheck::VersionCheck(WindowContext& window) : QObject(&window), window_(window) {
  setObjectName(QStringLiteral("version_check"));
  pool_.setMaxThreadCount(1);
}

VersionCheck::~VersionCheck() {
  *cancel_ = true;
  // The flag is set first, since this wait lasts until the task returns.
  pool_.waitForDone();
}

void VersionCheck::request(bool start_flag) {
  // Set before the early return, so that request(true) followed by request(false) during the
  // exchange sends one request and still shows its outcome.
  if (!start_flag) user_asked_ = true;
  if (running_) return;
  running_ = true;
  const VersionCheckSeams& seams = dialog_openers(window_).seams.version;
  const std::string url = seams.url ? seams.url() : Settings::check_version_url;
  const std::string host = seams.host ? seams.host() : Settings::service_host();
  const auto deadline = seams.deadline;
  const std::string platform = Settings::instance().PLATFORM();
  ordered_json body = ordered_json::object();
  body["version"] = Settings::instance().SOFT_VERSION();
  // The task gets its own share of the flag and copies of the settings values, so it reads neither
  // the members nor Settings while it runs.
  auto cancel = cancel_;
  // The destructor waits for this task, so `self` outlives it; a queued answer to a
  // window that has gone is dropped with its receiver.
  QPointer<VersionCheck> self(this);
  pool_.start([self, url, host, deadline, platform, body, cancel] {
    Request client(platform, std::nullopt, host);
    client.set_time_limits({deadline, deadline, deadline});
    client.set_cancel_flag(cancel);
    ordered_json answer = client.request_post(url, body);
    // Nothing is queued after a cancel; running_ then stays true, which no longer matters because
    // only the destructor sets the flag.
    if (cancel->load()) return;
    QMetaObject::invokeMethod(
        self.data(), [self, answer = std::move(answer)] { if (self) self->answered(answer); }, Qt::QueuedConnection);
  });
}

void VersionCheck::answered(const ordered_json& answer) {
  // Both flags are reset before the answer is handled, so a failure in there cannot block later
  // checks, and the next start-up check is quiet again.
  running_ = false;
  const bool shown = user_asked_;
  user_asked_ = false;
  window_.guarded("check_version", [&] {
    const VersionVerdict verdict = judge_version_answer(answer);
    const auto warn = [&](const QString& text) {
      window_.messages().show(&window_, MessageSink::Kind::Warning, QStringLiteral("警告"), text);
    };
    switch (verdict.kind) {
      case VersionVerdict::Kind::Latest:
        if (shown) open_latest_update(window_);
        break;
      case VersionVerdict::Kind::Offer:
        // An offer ignores `shown`: it opens for a start-up check too.
        open_update_download(window_, verdict.data);
        break;
      case VersionVerdict::Kind::Refused:
        app_log().info("check_version: " + verdict.text.toStdString());
        if (shown) warn(verdict.text);
        break;
      case VersionVerdict::Kind::Malformed:
        app_log().error("check_version: unusable answer (" + verdict.text.toStdString() +
                        "): " + json_dumps(answer).substr(0, 500));
        if (shown) warn(QStringLiteral("版本信息异常"));
        break;
    }
  });
}

void check_version(WindowContext& window, bool start_flag) {
  // Found by the object name set in the constructor. The window is the parent and deletes it, so
  // later calls meet the same object and its running_ flag.
  auto* check = window.findChild<VersionCheck*>(QStringLiteral("version_check"), Qt::FindDirectChildrenOnly);
  if (!check) check = new VersionCheck(window);
  check->request(start_flag);
}

}  // namespace pixorant
