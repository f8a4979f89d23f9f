#pragma once
// Asking the version service whether a newer version exists. The exchange runs on a
// pool thread of its own, one at a time, under one deadline for the whole exchange;
// its answer reaches the GUI thread by a queued call and is dropped when the window
// has gone. At start-up only an offer shows; a user's check shows every outcome.

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/text_forms.h"

namespace pixorant {

class WindowContext;

struct VersionCheckSeams {
  std::function<std::string()> url;   // Settings::check_version_url when empty
  std::function<std::string()> host;  // the "Host" header; Settings::service_host() when empty
  std::chrono::milliseconds deadline{10000};
};

// What an answer of the version service (or a failure object of Request) asks for.
struct VersionVerdict {
  enum class Kind {
    Latest,     // the running version is current
    Offer,      // a newer version, described by `data`
    Refused,    // the service or the exchange failed; `text` is its msg
    Malformed,  // not an answer of the known shape; `text` says what is wrong
  };
  Kind kind = Kind::Malformed;
  QString text;
  ordered_json data;
};

// Judges `answer`: `code` the number 0, then `status` "latest" or an offer whose `data`
// holds text latest_version and description, an https update_zip_path and a 32-hex md5;
// any other `code` with a text `msg` is refused.
VersionVerdict judge_version_answer(const ordered_json& answer);

// The running check of a window; a child of the window.
class VersionCheck : public QObject {
  Q_OBJECT

 public:
  explicit VersionCheck(WindowContext& window);
  ~VersionCheck() override;  // ends the exchange and waits for its thread

  // Starts a check, or joins the running one; a user's request (start_flag false)
  // makes the running check show its outcome.
  void request(bool start_flag);
  bool running() const { return running_; }

 private:
  void answered(const ordered_json& answer);

  WindowContext& window_;
  QThreadPool pool_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  bool running_ = false;
  bool user_asked_ = false;
};

// The version check of AppFunctions (the seams are those of the window's openers).
void check_version(WindowContext& window, bool start_flag);

}  // namespace pixorant
