#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 in its own thread, optionally behind TLS with a
// certificate made here for the address 127.0.0.1. No client trusts it unless it is
// given ca_file(). It answers one connection at a time, counts the requests it read,
// and stops by itself after its lifetime even when a client hangs on. Link OpenSSL.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pixorant::testsupport {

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
  // Announced length: the body's size unless set; a negative value announces none
  // (the body then ends with the connection).
  std::optional<long long> content_length;
  std::vector<std::string> headers;  // further header lines, e.g. "Location: ..."
  bool stall_after_body = false;     // send the head and the body, then hold the connection
  std::string content_type = "application/json";
};

class TestServer {
 public:
  using Handler = std::function<Reply(const Seen&)>;

  // With a `greeting`, each connection is sent those bytes at once and closed.
  explicit TestServer(Handler handler, bool tls = false, std::string greeting = {},
                      std::chrono::seconds lifetime = std::chrono::seconds(60))
      : handler_(std::move(handler)), greeting_(std::move(greeting)),
        deadline_(std::chrono::steady_clock::now() + lifetime) {
    // A client that gives up mid-answer must not end the test program (TLS writes
    // have no MSG_NOSIGNAL).
    ::signal(SIGPIPE, SIG_IGN);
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
    if (!ca_file_.empty()) std::remove(ca_file_.c_str());
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Seen> seen() const {
    std::lock_guard lk(mutex_);
    return seen_;
  }
  size_t requests() const {
    std::lock_guard lk(mutex_);
    return seen_.size();
  }
  // A PEM file with the server's certificate, to trust it as a certificate authority.
  const std::string& ca_file() const { return ca_file_; }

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
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value)) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
      }
    }
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    static std::atomic<int> counter{0};
    ca_file_ = (std::filesystem::temp_directory_path() /
                ("pixorant-test-ca-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".pem"))
                   .string();
    if (FILE* f = std::fopen(ca_file_.c_str(), "w")) {
      PEM_write_X509(f, cert);
      std::fclose(f);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  bool stopping() const { return stop_ || std::chrono::steady_clock::now() > deadline_; }

  // Waits until `fd` is readable or the server stops.
  bool wait_readable(int fd) {
    while (!stopping()) {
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

  void hold(int c, SSL* ssl) {
    // Hold the connection open until the client gives up (or the server stops).
    char buf[4096];
    while (wait_readable(c)) {
      if ((ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(c, buf, sizeof buf, 0))) <= 0) break;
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
      if (ssl && SSL_pending(ssl) > 0) return SSL_read(ssl, buf, n);
      if (!wait_readable(c)) return -1;
      return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(c, buf, static_cast<size_t>(n), 0));
    };
    auto finish = [&] {
      if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
    };
    std::string data;
    char buf[4096];
    size_t header_end = std::string::npos;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      const int n = recv_some(buf, sizeof buf);
      if (n <= 0) return finish();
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
      if (n <= 0) return finish();
      s.body.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mutex_);
      seen_.push_back(s);
    }
    const Reply r = handler_(s);
    if (r.stall) {
      hold(c, ssl);
    } else {
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\nContent-Type: " + r.content_type;
      const long long length = r.content_length.value_or(static_cast<long long>(r.body.size()));
      if (length >= 0) out += "\r\nContent-Length: " + std::to_string(length);
      for (const auto& h : r.headers) out += "\r\n" + h;
      out += "\r\nConnection: close\r\n\r\n" + r.body;
      size_t sent = 0;
      while (sent < out.size() && !stopping()) {
        const int chunk = static_cast<int>(std::min<size_t>(out.size() - sent, 1 << 16));
        const int n = ssl ? SSL_write(ssl, out.data() + sent, chunk)
                          : static_cast<int>(::send(c, out.data() + sent, static_cast<size_t>(chunk), MSG_NOSIGNAL));
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      if (r.stall_after_body) hold(c, ssl);
    }
    finish();
  }

  Handler handler_;
  std::string greeting_;
  std::chrono::steady_clock::time_point deadline_;
  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::string ca_file_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace pixorant::testsupport
