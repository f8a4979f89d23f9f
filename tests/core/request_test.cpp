/*
 * Checks what a Request puts on the wire and how each kind of failure turns into a code and
 * message, without the internet. Local servers play the other side: TestServer records requests
 * and answers from a lambda, FullBacklog never lets a connection complete, and TrickleServer
 * answers too slowly. The fixture clears the proxy variables first and puts them and the service
 * host back afterwards. Failures come back as JSON objects and not as exceptions, so tests look at
 * code and msg; where diagnostics are printed, stdout is captured around the call.
 */
#include "core/request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/settings.h"
#include "support/test_server.h"

using namespace pixorant;
using pixorant::testsupport::Reply;
using pixorant::testsupport::Seen;
using pixorant::testsupport::TestServer;
using namespace std::chrono_literals;

namespace {

// A socket bound to a free port of 127.0.0.1; `a` gets the address.
int bound_loopback_socket(sockaddr_in& a) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves the port at 0, which asks the system to choose a free one.
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads the chosen port back into a; until then the caller would see 0.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return fd;
}

// A port with nothing listening on it.
int refused_port() {
  // The port is closed again at once without ever listening, so a connection to it is refused
  // immediately instead of timing out.
  sockaddr_in a;
  ::close(bound_loopback_socket(a));
  return ntohs(a.sin_port);
}

// A listener whose accept queue is full, so new connections are never established.
class FullBacklog {
 public:
  FullBacklog() {
    sockaddr_in a;
    fd_ = bound_loopback_socket(a);
    ::listen(fd_, 0);
    port_ = ntohs(a.sin_port);
    // The first connection fills the queue of length 0, and the second makes sure that no place is
    // left.
    for (int i = 0; i < 2; ++i) {
      // Non-blocking, because a connect that can't complete would otherwise hold up the
      // constructor.
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    // The connects return before they are done; the pause gives the system time to fill the queue.
    std::this_thread::sleep_for(50ms);
  }
  ~FullBacklog() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// Variables that can send a request through a proxy or exempt a host from it, in both spellings.
// Any of them set on the machine could lead the requests away from the local servers.
const char* const kProxyVars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                  "no_proxy",   "NO_PROXY",    "HTTP_PROXY"};

// Environment and service host belong to the whole process, so both are saved before a test and
// put back after it.
class RequestTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kProxyVars) {
      // Only variables that were set are stored, which keeps unset apart from empty when they are
      // put back.
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
    old_host_ = Settings::service_host();
  }
  void TearDown() override {
    // Clears first, so that a variable which a test added and which was unset before doesn't
    // remain.
    for (const char* v : kProxyVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    Settings::set_service_host(old_host_);
  }
  // Short limits keep failing tests quick: 1000 ms to connect and 400 ms to wait for data.
  static Request quick(std::optional<std::string> auth = std::nullopt, std::optional<std::string> host = std::nullopt) {
    Request r("image_search", std::move(auth), std::move(host));
    r.set_time_limits({1000ms, 400ms});
    return r;
  }

  std::map<std::string, std::string> saved_;
  std::string old_host_;
};

ordered_json failure(int code, const std::string& msg) {
  ordered_json f = ordered_json::object();
  f["code"] = code;
  f["msg"] = msg;
  return f;
}

}  // namespace

TEST_F(RequestTest, PostSendsJsonWithTheHeadersAndReturnsTheAnswerUnchanged) {
  const std::string answer = R"({"code": 0, "msg": "latest", "data": {"version": "2.2.19", "size": 1.5}})";
  TestServer server([&](const Seen&) { return Reply{200, "OK", answer}; });
  Settings::set_service_host("svc.example");
  ordered_json body = ordered_json::object();
  body["version"] = "2.2.18";
  body["name"] = "\xE5\x9B\xBE";
  const ordered_json got = quick().request_post(server.url("/update"), body);
  // The answer is compared with the same text parsed directly, so a dropped key or a changed
  // number such as 1.5 would show.
  EXPECT_EQ(got, *json_loads(answer));
  EXPECT_FALSE(is_request_failure(got));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/update");
  EXPECT_EQ(seen[0].body, R"({"version": "2.2.18", "name": "\u56fe"})");
  EXPECT_EQ(seen[0].headers.at("platform"), "image_search");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(seen[0].headers.at("host"), "svc.example");  // DEFAULT_HOST, while connecting to 127.0.0.1
  // Without a credential the header is left out altogether, not sent empty.
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
}

TEST_F(RequestTest, GetSendsQueryHostAndCredentialButNoBody) {
  TestServer server([](const Seen&) { return Reply{200, "OK", "[1, 2]"}; });
  testing::internal::CaptureStdout();
  const ordered_json got =
      quick("s3cret-token", "api.example").request_get(server.url("/v"), QueryParams{{"a", "1"}, {"q", "x y&z"}});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, ordered_json::parse("[1, 2]"));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The space becomes + and the & becomes %26; a bare & would split the value into two parameters.
  EXPECT_EQ(seen[0].target, "/v?a=1&q=x+y%26z");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(seen[0].headers.at("host"), "api.example");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer s3cret-token");
  // One diagnostic line with the address and the query, never the credential.
  EXPECT_NE(out.find(server.url("/v")), std::string::npos);
  EXPECT_NE(out.find("\"q\": \"x y&z\""), std::string::npos);
  // Searching for just the start of the token also catches a shortened credential in the output.
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

TEST_F(RequestTest, EmptyCredentialAndHostFallBack) {
  TestServer server([](const Seen&) { return Reply{}; });
  Settings::set_service_host("default.example");
  Request r("image_search", std::string(), std::string());
  // An empty credential stays empty and doesn't turn into a bare "Bearer ", and so no header is
  // sent below. An empty host counts as none, and the service host from the settings is used.
  EXPECT_EQ(r.Authorization, std::optional<std::string>(""));
  EXPECT_EQ(r.request_get(server.url()), ordered_json::object());
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.at("host"), "default.example");
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(Request("p", "tok").Authorization, std::optional<std::string>("Bearer tok"));
}

TEST_F(RequestTest, ErrorStatusesGiveCode10022) {
  struct Case {
    int status;
    std::string reason;
    std::string msg;
  };
  const Case cases[] = {
      {401, "Unauthorized", "身份认证失效"},
      {404, "Not Found", "404 Client Error: Not Found for url: "},
      {500, "Internal Server Error", "500 Server Error: Internal Server Error for url: "},
  };
  for (const auto& c : cases) {
    // The body is valid JSON with code 0, so only the status can make the result a failure.
    TestServer server([&](const Seen&) { return Reply{c.status, c.reason, R"({"code": 0})"}; });
    testing::internal::CaptureStdout();
    const ordered_json got = quick().request_post(server.url("/x"), ordered_json::object());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(is_request_failure(got)) << got.dump();
    EXPECT_EQ(got["code"], 10022);
    // Status 401 has a fixed message; the others end with the address that was asked, so it is
    // added here once the server's port is known.
    const std::string want = c.status == 401 ? c.msg : c.msg + server.url("/x");
    EXPECT_EQ(got["msg"], want);
  }
}

TEST_F(RequestTest, BodyThatIsNotJsonGives10024AndIsPrinted) {
  TestServer server([](const Seen&) { return Reply{200, "OK", "<html>hello</html>"}; });
  testing::internal::CaptureStdout();
  const ordered_json got = quick().request_get(server.url());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(is_request_failure(got));
  EXPECT_EQ(got["code"], 10024);
  const std::string msg = got["msg"].get<std::string>();
  EXPECT_FALSE(msg.empty());
  // The printed line must carry the same text as the returned msg.
  EXPECT_NE(out.find(msg + "\n"), std::string::npos);
}

TEST_F(RequestTest, StalledAnswerGives10024NotATimeoutOfTheConnection) {
  TestServer server([](const Seen&) {
    Reply r;
    r.stall = true;
    return r;
  });
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  const ordered_json got = quick().request_post(server.url(), ordered_json::object());
  testing::internal::GetCapturedStdout();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(is_request_failure(got));
  // The connection itself succeeds here, so the answer's delay must not be reported with 10023,
  // the code for a connection timeout.
  EXPECT_EQ(got["code"], 10024);
  EXPECT_NE(got["msg"].get<std::string>().find("timed out"), std::string::npos) << got.dump();
  EXPECT_GE(took, 400ms);
  // Far above the 400 ms limit, to leave room for a slow machine while still catching a request
  // that hangs.
  EXPECT_LT(took, 8s);
  // One request seen means that the timeout wasn't followed by a second try.
  EXPECT_EQ(server.seen().size(), 1u);
}

// One connection whose answer comes a byte every 50 ms: no single wait is long, the
// whole exchange is.
class TrickleServer {
 public:
  TrickleServer() {
    sockaddr_in a;
    fd_ = bound_loopback_socket(a);
    ::listen(fd_, 4);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // Gives up after five seconds without a client, so that the join in the destructor can't
      // wait forever.
      if (::poll(&p, 1, 5000) <= 0) return;
      const int c = ::accept(fd_, nullptr, nullptr);
      char buf[4096];
      ::recv(c, buf, sizeof buf, 0);
      // Promises 60 bytes, sent one per 50 ms, so the whole body needs about 3 s.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n";
      ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      for (int i = 0; i < 60 && !stop_; ++i) {
        // Once the client has hung up, MSG_NOSIGNAL turns the failed write into a return value;
        // otherwise SIGPIPE would end the test program.
        if (::send(c, " ", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(50ms);
      }
      ::close(c);
    });
  }
  // The flag stops the loop within about one pause. The listening socket is closed only after the
  // join, because the thread still uses it.
  ~TrickleServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(RequestTest, TotalLimitEndsASlowTrickleWithCode10024) {
  TrickleServer server;
  Request r("image_search");
  // Bytes arrive every 50 ms, so the 400 ms wait limit never runs out; only the third value, 300
  // ms for the whole exchange, can end it.
  r.set_time_limits({1000ms, 400ms, 300ms});
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  const ordered_json got = r.request_post(server.url(), ordered_json::object());
  testing::internal::GetCapturedStdout();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(is_request_failure(got)) << got.dump();
  EXPECT_EQ(got["code"], 10024);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);  // the trickle alone would take 3 s
}

TEST_F(RequestTest, CancelFlagEndsAWaitingExchange) {
  TestServer server([](const Seen&) {
    Reply r;
    r.stall = true;
    return r;
  });
  // Shared ownership lets the request and the cancelling thread each keep the flag alive.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Request r("image_search");
  // All limits are 10 s, so an end within 5 s can come only from the flag, which is set after 150
  // ms.
  r.set_time_limits({10s, 10s, 10s});
  r.set_cancel_flag(flag);
  std::thread canceller([flag] {
    std::this_thread::sleep_for(150ms);
    *flag = true;
  });
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  const ordered_json got = r.request_post(server.url(), ordered_json::object());
  testing::internal::GetCapturedStdout();
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT: a failed one returns at once, and destroying a thread that is
  // still joinable ends the program.
  canceller.join();
  ASSERT_TRUE(is_request_failure(got)) << got.dump();
  EXPECT_EQ(got["code"], 10024);
  EXPECT_LT(took, 5s);
}

TEST_F(RequestTest, ConnectionNotEstablishedInTimeGives10023) {
  FullBacklog full;
  Request r("image_search");
  r.set_time_limits({300ms, 300ms});
  testing::internal::CaptureStdout();
  const ordered_json got = r.request_get("http://127.0.0.1:" + std::to_string(full.port()) + "/");
  testing::internal::GetCapturedStdout();
  // Compares the whole object, so a further key in the failure would be noticed too.
  EXPECT_EQ(got, failure(10023, "网络连接超时"));
}

TEST_F(RequestTest, RefusedConnectionAndUnknownHostGive10024) {
  // Names under .invalid are reserved and never resolve. Both addresses fail without a timeout, so
  // they get 10024 and not 10023.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(refused_port()) + "/", std::string("http://nonexistent.invalid/")}) {
    testing::internal::CaptureStdout();
    const ordered_json got = quick().request_get(url);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(is_request_failure(got)) << url;
    EXPECT_EQ(got["code"], 10024) << url << " " << got.dump();
    EXPECT_NE(out.find(got["msg"].get<std::string>()), std::string::npos);
  }
}

TEST_F(RequestTest, UntrustedCertificateAndTlsToAPlainServerGive10025) {
  TestServer tls([](const Seen&) { return Reply{}; }, true);
  // A plain HTTP server answers the TLS greeting with a plain-text error.
  TestServer plain([](const Seen&) { return Reply{}; }, false,
                   "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  testing::internal::CaptureStdout();
  const ordered_json untrusted = quick().request_get(tls.url());
  // TLS is spoken to a port that answers in plain HTTP; this must give the same code and message
  // as a certificate that isn't trusted.
  const ordered_json not_tls = quick().request_get("https://127.0.0.1:" + std::to_string(plain.port()) + "/");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(untrusted, failure(10025, "安全连接失败"));
  EXPECT_EQ(not_tls, failure(10025, "安全连接失败"));
  EXPECT_TRUE(tls.seen().empty());  // nothing was sent over the unverified connection
}

TEST_F(RequestTest, UnreachableProxyGives10021) {
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(refused_port())).c_str(), 1);
  testing::internal::CaptureStdout();
  // The host can't be resolved, but the name must not matter: the dead proxy is tried first, and
  // its failure has a code of its own.
  const ordered_json via_proxy = quick().request_get("http://service.invalid/update");
  // no_proxy exempts a host: the service itself is then asked.
  TestServer server([](const Seen&) { return Reply{}; });
  ::setenv("no_proxy", "localhost,127.0.0.1", 1);
  // http_proxy still points to the dead port, so an answer here proves that no_proxy was followed.
  const ordered_json direct = quick().request_get(server.url());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(via_proxy, failure(10021, "网络错误"));
  EXPECT_EQ(direct, ordered_json::object());
}

TEST_F(RequestTest, OtherSchemesAndBadAddressesAreRefused) {
  // The file address would name a readable file on most Unix systems, so it must be refused for
  // its scheme; the last text has no scheme at all.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "not a url"}) {
    testing::internal::CaptureStdout();
    const ordered_json got = quick().request_get(url);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(got["code"], 10024) << url;
  }
}

// User name and password stand between the slashes and an @ that comes before the path. In the
// second address the @ is part of the path and stays, and a text without a scheme comes back
// unchanged.
TEST(RedactUrl, HidesUserInfo) {
  EXPECT_EQ(redact_url("https://user:pw@host.example/a?b=1"), "https://***@host.example/a?b=1");
  EXPECT_EQ(redact_url("https://host.example/a@b"), "https://host.example/a@b");
  EXPECT_EQ(redact_url("plain"), "plain");
}
