/*
 * Performs one blocking HTTP exchange with libcurl and returns either the parsed JSON answer or a
 * small object with code and msg that describes the failure. request_get and request_post both go
 * through _request, which checks the URL, picks the proxy, sets headers and options and runs the
 * transfer. While it runs, the callbacks note activity and reasons for stopping in a Transfer on
 * the stack; afterwards _request combines those flags with libcurl's result to choose the failure
 * code. Callers tell the two kinds of answer apart with is_request_failure.
 */
#include "core/request.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/curl_handles.h"
#include "core/settings.h"

namespace pixorant {

namespace {

using Clock = std::chrono::steady_clock;

// Answers of the version service are tiny; a runaway body is cut off rather than kept.
constexpr size_t kMaxAnswerBytes = 64u << 20;

// The two-key shape matters: is_request_failure recognises exactly this object.
ordered_json failure(int code, const std::string& msg) {
  ordered_json f = ordered_json::object();
  f["code"] = code;
  f["msg"] = msg;
  return f;
}

// Header values come from settings and callers: a line break would start a new header.
std::string header_safe(std::string_view v) {
  std::string out;
  for (char c : v)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  return out;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// True when `host` is excluded from proxying by a no_proxy list.
bool no_proxy_matches(const std::string& host, const std::string& list) {
  const std::string h = lower(host);
  size_t i = 0;
  // Entries may be separated by commas, spaces or both; the empty pieces between separators are
  // skipped. The last entry sets i to size + 1, which ends the loop.
  while (i <= list.size()) {
    size_t j = list.find_first_of(", ", i);
    if (j == std::string::npos) j = list.size();
    std::string entry = lower(list.substr(i, j - i));
    i = j + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    if (h == entry) return true;
    // A suffix counts only at a label boundary: entry "example.com" matches "api.example.com" but
    // not "badexample.com", where the character before the suffix is 'd'. A leading dot in the
    // entry was removed above and makes no difference.
    if (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
        h[h.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

// The proxy the environment asks for, by the rules libcurl itself applies; chosen here
// so that a failure at the proxy can be told apart from one at the service.
std::string proxy_for(const std::string& scheme, const std::string& host) {
  // The exclusion list is consulted before any proxy variable, and the lower-case name wins when
  // both are set.
  std::string no_proxy = env("no_proxy");
  if (no_proxy.empty()) no_proxy = env("NO_PROXY");
  if (!no_proxy.empty() && no_proxy_matches(host, no_proxy)) return {};
  std::string proxy;
  if (scheme == "http") {
    proxy = env("http_proxy");  // the upper-case form is ignored on purpose (CGI environments)
  } else {
    proxy = env((scheme + "_proxy").c_str());
    if (proxy.empty()) proxy = env("HTTPS_PROXY");
  }
  if (proxy.empty()) proxy = env("all_proxy");
  if (proxy.empty()) proxy = env("ALL_PROXY");
  return proxy;
}

// Fallback for answers whose status line carries no reason, as with HTTP/2.
std::string reason_for(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool is_tls_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

// What the callbacks share with _request during one transfer. They run inside curl_easy_perform on
// the calling thread, so plain fields are enough; only the cancel flag is atomic, as another
// thread may set it.
struct Transfer {
  CURL* handle = nullptr;
  std::chrono::milliseconds receive_limit{};
  bool connected = false;
  bool read_timed_out = false;
  bool too_large = false;
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled = false;
  Clock::time_point last_activity{};
  // Starting at -1 makes the first progress call after connecting differ from the real counters,
  // so it counts as activity.
  curl_off_t last_dl = -1, last_ul = -1;
  std::string body;
  std::string reason;  // of the last status line seen

  void touch() { last_activity = Clock::now(); }
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->touch();
  // Checked before appending, so the body never grows past the limit; a body of exactly that size
  // is still accepted.
  if (t->body.size() + len > kMaxAnswerBytes) {
    t->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->touch();
  std::string_view line(data, len);
  // Each status line overwrites the previous reason, so after redirects the one left belongs to
  // the final answer.
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 404 Not Found\r\n": the reason is what follows the code.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : line.substr(sp2 + 1);
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
    t->reason = std::string(reason);
  }
  return len;
}

// libcurl calls this once the connection, including any TLS handshake, is ready and before the
// request is sent. It marks the border between a connect timeout and a read timeout.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->touch();
  return CURL_PREREQFUNC_OK;
}

// libcurl has only a whole-transfer limit; the wait for answer data is timed here.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // Tested before the connected check so that a cancel also works while the connection is being
  // made. A non-zero return makes libcurl abort the transfer.
  if (t->cancel && t->cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  if (!t->connected) return 0;
  // Movement in either direction restarts the wait, so a long upload or a slow but steady answer
  // does not time out.
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->touch();
    return 0;
  }
  if (Clock::now() - t->last_activity > t->receive_limit) {
    t->read_timed_out = true;
    return 1;
  }
  return 0;
}

std::string params_text(const std::optional<QueryParams>& params) {
  if (!params) return "None";
  ordered_json o = ordered_json::object();
  for (const auto& [k, v] : *params) o[k] = v;
  return json_dumps(o);
}


}  // namespace

bool is_request_failure(const ordered_json& answer) {
  // A service answer may also carry code and msg, so the exact key count and the code range below
  // are both required.
  if (!answer.is_object() || answer.size() != 2 || !answer.contains("code") || !answer.contains("msg")) return false;
  const auto& c = answer["code"];
  if (!c.is_number_integer()) return false;
  const auto v = c.get<long long>();
  // A closed range: a new failure code must lie between these two to be recognised.
  return v >= kRequestProxyError && v <= kRequestTlsError;
}

std::string redact_url(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***";
  out += url.substr(start + at);
  return out;
}

// An absent or empty authorization is stored as it came, without the "Bearer " prefix, and
// _request then sends no Authorization header.
Request::Request(std::string platform_id, std::optional<std::string> authorization, std::optional<std::string> host)
    : platform(std::move(platform_id)),
      Host(std::move(host)),
      Authorization(authorization && !authorization->empty() ? std::optional<std::string>("Bearer " + *authorization)
                                                             : authorization) {}

std::string Request::DEFAULT_HOST() { return Settings::service_host(); }

ordered_json Request::request_get(const std::string& url, const std::optional<QueryParams>& params) const {
  return _request("GET", url, std::nullopt, params);
}

ordered_json Request::request_post(const std::string& url, const ordered_json& data) const {
  return _request("POST", url, data, std::nullopt);
}

ordered_json Request::_request(std::string_view method, const std::string& url, const std::optional<ordered_json>& data,
                               const std::optional<QueryParams>& params) const {
  // The body and query are the caller's; the credential travels only in a header.
  std::printf("%s %s %s\n", redact_url(url).c_str(), data ? json_dumps(*data).c_str() : "None",
              params_text(params).c_str());
  std::fflush(stdout);

  // Prints the message as well as returning it; the proxy, connect timeout, TLS and HTTP status
  // failures below are returned without printing.
  auto other = [](const std::string& msg) {
    std::printf("%s\n", msg.c_str());
    std::fflush(stdout);
    return failure(kRequestOtherError, msg);
  };

  // The method can end up verbatim in the request line through CURLOPT_CUSTOMREQUEST, so only
  // upper-case ASCII letters pass; "get" is refused.
  for (char c : method)
    if (c < 'A' || c > 'Z') return other("Invalid method: " + std::string(method));

  curl::ensure_global_init();
  curl::Url u(curl_url());
  if (!u) return other("out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return other("Invalid URL '" + redact_url(url) + "'");
  const std::string scheme = lower(curl::url_part(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return other("No connection adapters were found for '" + redact_url(url) + "'");
  if (params) {
    for (const auto& [k, v] : *params) {
      const std::string pair = k + "=" + v;
      // Appends with '&' to a query already in the URL and percent-encodes the pair, leaving its
      // first '=' as the separator. A further '=' or an '&' inside the value is encoded and cannot
      // start a new parameter.
      curl_url_set(u.get(), CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
    }
  }
  // Read back after the parameters were added, so it includes them. User info from the original
  // URL is still present, which is why error text passes it through redact_url.
  const std::string full_url = curl::url_part(u.get(), CURLUPART_URL);
  const std::string url_host = curl::url_part(u.get(), CURLUPART_HOST);
  const std::string proxy = proxy_for(scheme, url_host);

  curl::Easy h(curl_easy_init());
  if (!h) return other("out of memory");
  Transfer t;
  t.handle = h.get();
  t.receive_limit = limits_.receive;
  t.cancel = cancel_.get();

  curl::List headers;
  auto add_header = [&](const std::string& line) {
    // curl_slist_append returns the head of the same list, so the old owner must let go before
    // reset, or the list would be freed while in use. On failure it returns null and the existing
    // list stays as it was.
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  add_header("platform: " + header_safe(platform));
  add_header("Content-Type: application/json; charset=utf-8");
  // Sent explicitly, so the Host header can differ from the host in the URL that is actually
  // connected to.
  add_header("Host: " + header_safe(Host && !Host->empty() ? *Host : DEFAULT_HOST()));
  if (Authorization && !Authorization->empty()) add_header("Authorization: " + header_safe(*Authorization));
  add_header("Expect:");  // send bodies at once, without waiting for "100 Continue"

  std::string body_text;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_URL, full_url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Set even when empty: libcurl would otherwise read the proxy variables itself, and the failure
  // handling below would not know that a proxy was in use.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  // Zero means no overall limit; the connect and receive limits still apply.
  if (limits_.total.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  // Without this libcurl never calls on_progress, and neither cancelling nor the receive limit
  // would work.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  if (data) {
    body_text = json_dumps(*data);
    // libcurl does not copy the body, so body_text is declared outside this block and must stay
    // unchanged until the transfer ends. The explicit size spares libcurl from measuring it with
    // strlen.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_text.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_text.c_str());
  }
  const std::string method_text(method);
  // Setting the post fields already makes the request a POST, so POST needs nothing more. Other
  // methods, and a GET with a body, have their name set explicitly.
  if (method_text == "GET" && !data) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method_text != "POST") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }

  const CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);

  if (rc != CURLE_OK) {
    const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // Stays 0 unless a proxy answered a CONNECT request; a 407, for example, shows that the proxy
    // refused the tunnel.
    long connect_code = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    const bool connect_timeout = rc == CURLE_OPERATION_TIMEDOUT && !t.connected;
    // Must come before the general checks: with a proxy in use, a refused or timed-out connection
    // is put down to the proxy and not to the service.
    if (!proxy.empty() && (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_PROXY || rc == CURLE_COULDNT_CONNECT ||
                           connect_timeout || (connect_code >= 300)))
      return failure(kRequestProxyError, "网络错误");
    if (connect_timeout) return failure(kRequestConnectTimeout, "网络连接超时");
    if (is_tls_failure(rc)) return failure(kRequestTlsError, "安全连接失败");
    // Cancelling and a read timeout both reach libcurl as the same callback abort, so only the
    // flags in t tell them apart.
    if (t.cancelled) return other("The request was cancelled");
    if (t.read_timed_out)
      return other("Read timed out. (read timeout=" + std::to_string(limits_.receive.count()) + " ms) from " +
                   url_host);
    if (t.too_large) return other("The answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes");
    return other(detail);
  }

  // libcurl reports success for HTTP error statuses, so they are sorted out here. A 404 reads "404
  // Client Error: Not Found for url: ...", while 401 has its own fixed message.
  if (status >= 400 && status <= 599) {
    if (status == 401) return failure(kRequestStatusError, "身份认证失效");
    const std::string reason = t.reason.empty() ? reason_for(status) : t.reason;
    const std::string kind = status < 500 ? "Client Error" : "Server Error";
    return failure(kRequestStatusError,
                   std::to_string(status) + " " + kind + ": " + reason + " for url: " + redact_url(full_url));
  }

  std::string parse_error;
  // Any status outside 400 to 599 gets here, and its body still has to parse as JSON to count as
  // an answer.
  auto parsed = json_loads(t.body, &parse_error);
  if (!parsed) return other("The answer is not JSON: " + parse_error);
  return std::move(*parsed);
}

}  // namespace pixorant
