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

using namespace pixorant;
using namespace std::chrono_literals;

namespace {

// What the test server saw of one request.
struct Seen {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::string body = "{}";
  bool stall = false;  // read the request, then never answer
};

// A tiny HTTP/1.1 server on 127.0.0.1 in its own thread (optionally behind TLS with
// a self-signed certificate that no client trusts).
class TestServer {
 public:
  using Handler = std::function<Reply(const Seen&)>;

  // With a `greeting`, each connection is sent those bytes at once and closed.
  explicit TestServer(Handler handler, bool tls = false, std::string greeting = {})
      : handler_(std::move(handler)), greeting_(std::move(greeting)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (tls) make_tls();
    thread_ = std::thread([this] { loop(); });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Seen> seen() const {
    std::lock_guard lk(mutex_);
    return seen_;
  }

 private:
  void make_tls() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  // Waits until `fd` is readable or the server stops.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void loop() {
    while (wait_readable(fd_)) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    if (!greeting_.empty()) {
      ::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
      return;
    }
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {  // the client refuses our certificate
        SSL_free(ssl);
        return;
      }
    }
    auto recv_some = [&](char* buf, int n) -> int {
      if (!wait_readable(c)) return -1;
      return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(c, buf, static_cast<size_t>(n), 0));
    };
    std::string data;
    char buf[4096];
    size_t header_end = std::string::npos;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      const int n = recv_some(buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    Seen s;
    const std::string head = data.substr(0, header_end);
    size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    s.method = request_line.substr(0, sp1);
    s.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos && line_end < head.size()) {
      const size_t next = head.find("\r\n", line_end + 2);
      const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string k = line.substr(0, colon);
        for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        s.headers[k] = line.substr(v);
      }
      line_end = next;
    }
    s.body = data.substr(header_end + 4);
    const size_t want = s.headers.count("content-length") ? std::stoul(s.headers["content-length"]) : 0;
    while (s.body.size() < want) {
      const int n = recv_some(buf, sizeof buf);
      if (n <= 0) return;
      s.body.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mutex_);
      seen_.push_back(s);
    }
    const Reply r = handler_(s);
    if (r.stall) {
      // Hold the connection open until the client gives up (or the test ends).
      while (wait_readable(c)) {
        if (::recv(c, buf, sizeof buf, 0) <= 0) break;
      }
    } else {
      const std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) +
                              "\r\nConnection: close\r\n\r\n" + r.body;
      if (ssl) SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      else ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  Handler handler_;
  std::string greeting_;
  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A port with nothing listening on it.
int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A listener whose accept queue is full, so new connections are never established.
class FullBacklog {
 public:
  FullBacklog() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 2; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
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

const char* const kProxyVars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                  "no_proxy",   "NO_PROXY",    "HTTP_PROXY"};

class RequestTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kProxyVars) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
    old_host_ = Settings::service_host();
  }
  void TearDown() override {
    for (const char* v : kProxyVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    Settings::set_service_host(old_host_);
  }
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
  EXPECT_EQ(seen[0].target, "/v?a=1&q=x+y%26z");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(seen[0].headers.at("host"), "api.example");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer s3cret-token");
  // One diagnostic line with the address and the query, never the credential.
  EXPECT_NE(out.find(server.url("/v")), std::string::npos);
  EXPECT_NE(out.find("\"q\": \"x y&z\""), std::string::npos);
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

TEST_F(RequestTest, EmptyCredentialAndHostFallBack) {
  TestServer server([](const Seen&) { return Reply{}; });
  Settings::set_service_host("default.example");
  Request r("image_search", std::string(), std::string());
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
    TestServer server([&](const Seen&) { return Reply{c.status, c.reason, R"({"code": 0})"}; });
    testing::internal::CaptureStdout();
    const ordered_json got = quick().request_post(server.url("/x"), ordered_json::object());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(is_request_failure(got)) << got.dump();
    EXPECT_EQ(got["code"], 10022);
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
  EXPECT_EQ(got["code"], 10024);
  EXPECT_NE(got["msg"].get<std::string>().find("timed out"), std::string::npos) << got.dump();
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(RequestTest, ConnectionNotEstablishedInTimeGives10023) {
  FullBacklog full;
  Request r("image_search");
  r.set_time_limits({300ms, 300ms});
  testing::internal::CaptureStdout();
  const ordered_json got = r.request_get("http://127.0.0.1:" + std::to_string(full.port()) + "/");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, failure(10023, "网络连接超时"));
}

TEST_F(RequestTest, RefusedConnectionAndUnknownHostGive10024) {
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
  const ordered_json not_tls = quick().request_get("https://127.0.0.1:" + std::to_string(plain.port()) + "/");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(untrusted, failure(10025, "安全连接失败"));
  EXPECT_EQ(not_tls, failure(10025, "安全连接失败"));
  EXPECT_TRUE(tls.seen().empty());  // nothing was sent over the unverified connection
}

TEST_F(RequestTest, UnreachableProxyGives10021) {
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(refused_port())).c_str(), 1);
  testing::internal::CaptureStdout();
  const ordered_json via_proxy = quick().request_get("http://service.invalid/update");
  // no_proxy exempts a host: the service itself is then asked.
  TestServer server([](const Seen&) { return Reply{}; });
  ::setenv("no_proxy", "localhost,127.0.0.1", 1);
  const ordered_json direct = quick().request_get(server.url());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(via_proxy, failure(10021, "网络错误"));
  EXPECT_EQ(direct, ordered_json::object());
}

TEST_F(RequestTest, OtherSchemesAndBadAddressesAreRefused) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "not a url"}) {
    testing::internal::CaptureStdout();
    const ordered_json got = quick().request_get(url);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(got["code"], 10024) << url;
  }
}

TEST(RedactUrl, HidesUserInfo) {
  EXPECT_EQ(redact_url("https://user:pw@host.example/a?b=1"), "https://***@host.example/a?b=1");
  EXPECT_EQ(redact_url("https://host.example/a@b"), "https://host.example/a@b");
  EXPECT_EQ(redact_url("plain"), "plain");
}
