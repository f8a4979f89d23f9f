#pragma once
// A blocking JSON client for the maker's web service. Every failure of the exchange
// comes back as a small JSON object {"code": 1002x, "msg": ...}, never as an error.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text_forms.h"

namespace pixorant {

// Local failure codes; a service answer never uses them.
inline constexpr int kRequestProxyError = 10021;      // "网络错误"
inline constexpr int kRequestStatusError = 10022;     // 4xx/5xx ("身份认证失效" for 401)
inline constexpr int kRequestConnectTimeout = 10023;  // "网络连接超时"
inline constexpr int kRequestOtherError = 10024;      // refused, unresolved, stalled, not JSON, ...
inline constexpr int kRequestTlsError = 10025;        // "安全连接失败"

// True for one of the failure objects above.
bool is_request_failure(const ordered_json& answer);

struct RequestLimits {
  std::chrono::milliseconds connect{10000};  // establishing the connection (and TLS)
  std::chrono::milliseconds receive{10000};  // each wait for answer data
  std::chrono::milliseconds total{0};        // the whole exchange; 0: no limit of its own
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;

class Request {
 public:
  // An empty credential sends no "Authorization" header; an empty host sends DEFAULT_HOST().
  explicit Request(std::string platform, std::optional<std::string> Authorization = std::nullopt,
                   std::optional<std::string> Host = std::nullopt);

  ordered_json request_get(const std::string& url, const std::optional<QueryParams>& params = std::nullopt) const;
  ordered_json request_post(const std::string& url, const ordered_json& data) const;
  // Sends one request and gives the parsed JSON answer or a failure object. Blocks the
  // calling thread (no event loop runs) until the answer is read or a limit passes.
  ordered_json _request(std::string_view method, const std::string& url,
                        const std::optional<ordered_json>& data = std::nullopt,
                        const std::optional<QueryParams>& params = std::nullopt) const;

  void set_time_limits(RequestLimits limits) { limits_ = limits; }
  RequestLimits time_limits() const { return limits_; }
  // Once `flag` holds, a running exchange ends within about a second with code 10024.
  void set_cancel_flag(std::shared_ptr<const std::atomic<bool>> flag) { cancel_ = std::move(flag); }

  // The service's host name (a setting), sent as "Host" when the object has none.
  static std::string DEFAULT_HOST();

  const std::string platform;
  const std::optional<std::string> Host;
  // "Bearer <credential>" when a credential was given, else what was given.
  const std::optional<std::string> Authorization;

 private:
  RequestLimits limits_;
  std::shared_ptr<const std::atomic<bool>> cancel_;
};

// The URL with any user name and password replaced by "***", for diagnostic lines.
std::string redact_url(std::string_view url);

}  // namespace pixorant
