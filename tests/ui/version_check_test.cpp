// The version check against a local service of the test's own: what each answer
// shows at start-up and on the user's request, the request itself, the deadline, one
// check at a time, a window that keeps answering and one that goes mid-check.

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <thread>

#include "dialog_openers_support.h"
#include "support/test_server.h"
#include "ui/behaviours/version_check.h"

namespace pixorant {
namespace {

using namespace uitest;
using testsupport::Reply;
using testsupport::Seen;
using testsupport::TestServer;
using namespace std::chrono_literals;

// The digest mixes upper and lower case on purpose: both must pass as hex digits.
const char* const kData =
    R"({"latest_version":"2.3.0","description":"修复若干问题","update_zip_path":"https://dl.example/p/pkg.zip","md5":"0123456789ABCDEF0123456789abcdef"})";

// The argument is pasted in as raw JSON, so a case can also pass something that is not an object,
// such as a quoted text.
std::string with_data(const std::string& data) { return R"({"code":0,"msg":"ok","status":"new","data":)" + data + "}"; }

// Points the window's version check at a local server and reads back what the user would see.
// check() does a whole round; tests that act while a check is running call use(), start it
// themselves and call finish().
class VersionCheckTest : public OpenersWindow {
 protected:
  // The check against `server` with `deadline`, run to its end.
  void check(TestServer& server, bool start_flag, std::chrono::milliseconds deadline = 3000ms) {
    use(server, deadline);
    window->functions.check_version(*window, start_flag);
    finish();
  }
  // Builds a fresh window whose check goes to this server. The URL function keeps a reference to
  // the server, so the window may only start checks while that server lives.
  void use(TestServer& server, std::chrono::milliseconds deadline) {
    OpenerSeams seams;
    seams.version.url = [&server] { return server.url("/update"); };
    seams.version.host = [] { return std::string("updates.example"); };
    seams.version.deadline = deadline;
    build(std::move(seams));
  }
  VersionCheck* running_check() { return window->findChild<VersionCheck*>(QStringLiteral("version_check")); }
  // An absent check object and an idle one both count as finished. The ASSERT leaves only this
  // helper, so a caller goes on to its own checks after a timeout.
  void finish() {
    ASSERT_TRUE(wait_until([&] { return !running_check() || !running_check()->running(); }, 10s));
    QCoreApplication::processEvents();
  }
  // What the window shows: "latest", "offer <version>", "警告|<text>", or "" for nothing.
  std::string shown() {
    std::vector<std::string> out;
    DialogOpeners& d = openers();
    if (d.update_window && d.update_window->isVisible()) out.push_back("latest");
    if (d.update_download_window && d.update_download_window->isVisible())
      out.push_back("offer " + d.update_download_window->update_data.value("latest_version", std::string("?")));
    for (const auto& b : sink->boxes) out.push_back((b.title + "|" + b.text).toStdString());
    std::string joined;
    for (const auto& s : out) joined += (joined.empty() ? "" : "; ") + s;
    return joined;
  }
};

Reply json(const std::string& body, int status = 200, const std::string& reason = "OK") {
  Reply r;
  r.status = status;
  r.reason = reason;
  r.body = body;
  return r;
}

// At start-up only a usable offer may show; a user's request also gets "latest" and the warnings.
TEST_F(VersionCheckTest, EachAnswerShowsWhatItShouldOnRequestAndAtStartUp) {
  struct Case {
    const char* name;
    Reply reply;
    std::string on_request;  // start_flag false
    std::string at_start;    // start_flag true
  };
  // The status must equal "latest" exactly: "Latest" with valid data counts as an offer. A code of
  // "0" as text is not success, so its msg is shown, and a failure without msg falls back to the
  // general text. The last md5 case has the full 32 characters but ends in "g".
  const Case cases[] = {
      {"latest", json(R"({"code":0,"msg":"","status":"latest"})"), "latest", ""},
      {"newer", json(with_data(kData)), "offer 2.3.0", "offer 2.3.0"},
      {"status differing in case only", json(R"({"code":0,"status":"Latest","data":)" + std::string(kData) + "}"),
       "offer 2.3.0", "offer 2.3.0"},
      {"code 1", json(R"({"code":1,"msg":"服务维护中"})"), "警告|服务维护中", ""},
      {"code as text", json(R"({"code":"0","msg":"请求无效","status":"latest"})"), "警告|请求无效", ""},
      {"no status", json(R"({"code":0,"msg":"ok"})"), "警告|版本信息异常", ""},
      {"no code", json(R"({"msg":"ok","status":"latest"})"), "警告|版本信息异常", ""},
      {"failure without msg", json(R"({"code":3})"), "警告|版本信息异常", ""},
      {"not an object", json(R"([0,"latest"])"), "警告|版本信息异常", ""},
      {"401", json("{}", 401, "Unauthorized"), "警告|身份认证失效", ""},
      {"no data", json(R"({"code":0,"status":"new"})"), "警告|版本信息异常", ""},
      {"data not an object", json(with_data(R"("2.3.0")")), "警告|版本信息异常", ""},
      {"no description",
       json(with_data(R"({"latest_version":"2.3.0","update_zip_path":"https://dl.example/p.zip","md5":"0123456789abcdef0123456789abcdef"})")),
       "警告|版本信息异常", ""},
      {"version not text",
       json(with_data(R"({"latest_version":230,"description":"d","update_zip_path":"https://dl.example/p.zip","md5":"0123456789abcdef0123456789abcdef"})")),
       "警告|版本信息异常", ""},
      {"package over plain http",
       json(with_data(R"({"latest_version":"2.3.0","description":"d","update_zip_path":"http://dl.example/p.zip","md5":"0123456789abcdef0123456789abcdef"})")),
       "警告|版本信息异常", ""},
      {"md5 too short",
       json(with_data(R"({"latest_version":"2.3.0","description":"d","update_zip_path":"https://dl.example/p.zip","md5":"0123456789abcdef"})")),
       "警告|版本信息异常", ""},
      {"md5 not hex",
       json(with_data(R"({"latest_version":"2.3.0","description":"d","update_zip_path":"https://dl.example/p.zip","md5":"0123456789abcdef0123456789abcdeg"})")),
       "警告|版本信息异常", ""},
  };
  for (const auto& c : cases) {
    for (bool start_flag : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (start_flag ? " at start-up" : " on request"));
      TestServer server([&](const Seen&) { return c.reply; });
      check(server, start_flag);
      EXPECT_EQ(shown(), start_flag ? c.at_start : c.on_request);
      // One request whatever the answer: a bad answer is not asked for again.
      EXPECT_EQ(server.requests(), 1u);
    }
  }
}

TEST_F(VersionCheckTest, FailuresOfTheExchangeShowTheClientsMessageOnRequestOnly) {
  struct Case {
    const char* name;
    Reply reply;
    std::string part;  // a part of the warning's text
  };
  Reply stall;
  // The server takes the request and stays silent, so only the client's own deadline ends this
  // case.
  stall.stall = true;
  const Case cases[] = {
      {"500", json("{}", 500, "Internal Server Error"), "500 Server Error: Internal Server Error"},
      {"not JSON", json("<html>busy</html>"), "not JSON"},
      {"no answer at all", stall, "timed out"},
  };
  for (const auto& c : cases) {
    for (bool start_flag : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (start_flag ? " at start-up" : " on request"));
      TestServer server([&](const Seen&) { return c.reply; });
      QElapsedTimer clock;
      clock.start();
      // The 400 ms deadline keeps the silent case short; the 4 s bound below leaves room for slow
      // machines while still showing that the deadline took effect.
      check(server, start_flag, 400ms);
      EXPECT_LT(clock.elapsed(), 4000);
      if (start_flag) {
        EXPECT_EQ(shown(), "");
        continue;
      }
      ASSERT_EQ(sink->boxes.size(), 1u) << shown();
      EXPECT_EQ(sink->boxes[0].title, QStringLiteral("警告"));
      EXPECT_TRUE(sink->boxes[0].text.contains(QString::fromStdString(c.part))) << shown();
    }
  }
}

// Header names are looked up in lower case. The host must be the configured one although the
// connection goes to the local server.
TEST_F(VersionCheckTest, TheRequestCarriesTheVersionAndTheHeaders) {
  TestServer server([](const Seen&) { return json(R"({"code":0,"status":"latest"})"); });
  check(server, false);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/update");
  EXPECT_EQ(seen[0].headers.at("platform"), "image_search");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(seen[0].headers.at("host"), "updates.example");
  // Both sides are parsed, so spacing in the body does not matter, but an extra field would.
  EXPECT_EQ(ordered_json::parse(seen[0].body), ordered_json::parse(R"({"version":"2.2.18"})"));
}

TEST_F(VersionCheckTest, TheWindowKeepsAnsweringWhileTheServiceIsSilent) {
  Reply stall;
  stall.stall = true;
  TestServer server([&](const Seen&) { return stall; });
  use(server, 1200ms);
  // Ticks only while the event loop runs, which finish() does while it waits.
  ProbeTimer probe;
  window->functions.check_version(*window, false);
  // The call has returned and the check is still running, so it does not wait for the answer.
  ASSERT_TRUE(running_check()->running());
  finish();
  // About 120 ticks fit into 1200 ms at 10 ms each; asking for 20 allows for a loaded machine.
  EXPECT_GE(probe.ticks(), 20);
  EXPECT_LT(probe.longest_gap_ms(), 600);  // a check on the GUI thread would block it 1200 ms
  EXPECT_EQ(sink->boxes.size(), 1u);
}

TEST_F(VersionCheckTest, OneCheckAtATimeAndAUserRequestShowsTheStartUpOutcome) {
  struct Case {
    const char* name;
    bool first, second;  // start_flag of the two requests
    std::string shown;
  };
  // The second request joins the running check. If either of the two came from the user, the
  // outcome is shown, in whichever order they arrived; two start-up requests stay silent.
  const Case cases[] = {
      {"user during start-up", true, false, "latest"},
      {"start-up during user", false, true, "latest"},
      {"start-up twice", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([](const Seen&) {
      // Holds the answer back so that the first check is still running when the second request is
      // made.
      std::this_thread::sleep_for(300ms);
      return json(R"({"code":0,"status":"latest"})");
    });
    use(server, 3000ms);
    window->functions.check_version(*window, c.first);
    window->functions.check_version(*window, c.second);
    finish();
    EXPECT_EQ(shown(), c.shown);
    EXPECT_EQ(server.requests(), 1u);
    // Once it has ended, the next request asks again.
    window->functions.check_version(*window, false);
    finish();
    EXPECT_EQ(server.requests(), 2u);
  }
}

TEST_F(VersionCheckTest, AWindowThatGoesMidCheckDropsTheAnswerWithoutWaitingForTheDeadline) {
  Reply stall;
  stall.stall = true;
  TestServer server([&](const Seen&) { return stall; });
  use(server, 10000ms);
  window->functions.check_version(*window, false);
  // Waits until the server has the request, so the window is destroyed during a real exchange.
  ASSERT_TRUE(wait_until([&] { return server.requests() == 1; }, 5s));
  QElapsedTimer clock;
  clock.start();
  window.reset();
  // Well below the 10 s deadline, so passing shows that the destructor cancels the exchange and
  // does not sit it out.
  EXPECT_LT(clock.elapsed(), 3000);
  // Lets leftover events run; one that still reported the result would put a box into the sink,
  // which outlives the window.
  QCoreApplication::processEvents();
  EXPECT_TRUE(sink->boxes.empty());
}

}  // namespace
}  // namespace pixorant
