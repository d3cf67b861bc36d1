#include "core/engine/account.hpp"

#include "core/model/utf8.hpp"

#include <nlohmann/json.hpp>

#include "core/model/ascii.hpp"
#include "core/model/secret.hpp"
#include "core/model/subscription_parser.hpp"

namespace qm {

namespace {

constexpr std::string_view kSubMarker = "/sub/";
// The panel's own words (in Chinese) when its captcha check refuses the sign-in.
constexpr std::string_view kVerificationRefused = "系统无法接受你的验证结果";
constexpr std::string_view kMfaRedirect = "/auth/mfa";

bool is_ascii_alnum(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::vector<std::uint8_t> to_bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

BiText text_of(LinkError error) noexcept {
  switch (error) {
    case LinkError::InvalidFormat:
      return {"Invalid subscription link format", "فرمت لینک اشتراک نامعتبر است"};
    case LinkError::HostMismatch:
      return {"The panel address does not match the subscription link domain; check the site "
              "address used at sign-in",
              "آدرس پنل با دامنه لینک اشتراک یکسان نیست؛ آدرس واردشده هنگام ورود را بررسی کنید"};
  }
  return {"Invalid subscription link format", "فرمت لینک اشتراک نامعتبر است"};
}

std::string form_urlencode(std::span<const FormField> fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Room for the longest encoding at once: a value can be a password, and a buffer that
  // grew would leave partial copies of it behind in freed memory.
  std::size_t longest = 0;
  for (const auto& [key, value] : fields) longest += key.size() + 2 + 3 * value.size();
  std::string out;
  out.reserve(longest);
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out.append(key);
    out.push_back('=');
    for (char ch : value) {
      if (is_ascii_alnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
        out.push_back(ch);
      } else {
        const auto b = static_cast<unsigned char>(ch);
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
      }
    }
  }
  return out;
}

std::optional<std::string> extract_token(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (const auto at = trimmed.find(kSubMarker); at != std::string_view::npos) {
    const std::string_view rest = trimmed.substr(at + kSubMarker.size());
    std::size_t n = 0;
    while (n < rest.size() && is_ascii_alnum(rest[n])) ++n;
    if (n == 0) return std::nullopt;
    return std::string(rest.substr(0, n));
  }
  if (trimmed.empty()) return std::nullopt;
  for (char c : trimmed) {
    if (!is_ascii_alnum(c)) return std::nullopt;
  }
  return std::string(trimmed);
}

std::optional<std::string_view> url_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view rest = url.substr(scheme_end + 3);
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty()) return std::nullopt;
  return host;
}

std::string_view site_base(std::string_view site) noexcept {
  while (!site.empty() && site.back() == '/') site.remove_suffix(1);
  return site;
}

std::expected<std::string, LinkError> resolve_subscription_link(std::string_view site,
                                                                std::string_view link) {
  const std::string_view trimmed = trim_unicode(link);
  const auto token = extract_token(trimmed);
  if (!token) return std::unexpected(LinkError::InvalidFormat);
  if (trimmed.find(kSubMarker) == std::string_view::npos) {
    std::string url(site_base(site));
    url.append(kSubMarker);
    url.append(*token);
    return url;
  }
  const auto link_host = url_host(trimmed);
  const auto site_host = url_host(site);
  if (!link_host || !site_host) return std::unexpected(LinkError::InvalidFormat);
  if (!equals_ignoring_ascii_case(*link_host, *site_host)) {
    return std::unexpected(LinkError::HostMismatch);
  }
  return std::string(trimmed);
}

std::optional<std::string> subscription_url_from_reply(std::string_view site,
                                                       std::string_view reply) {
  const auto json = parse_json(reply);
  if (!json) return std::nullopt;
  const auto sub_url = json_str_member(*json, "sub_url");
  if (!sub_url) return std::nullopt;
  std::string url(trim_unicode(*sub_url));
  if (url.starts_with('/')) url.insert(0, site_base(site));
  const auto token = extract_token(url);
  if (!token) return std::nullopt;
  const auto at = url.find(kSubMarker);
  if (at == std::string::npos) return std::nullopt;
  url.resize(at + kSubMarker.size());
  url.append(*token);
  return url;
}

std::expected<void, SignInError> judge_sign_in_reply(
    const std::expected<HttpResponse, HttpError>& reply) {
  if (!reply) return std::unexpected(SignInError::unreachable());
  if (const auto redirect = header_value(reply->headers, "hx-redirect")) {
    if (*redirect == kMfaRedirect) return std::unexpected(SignInError::web_verification());
    if (header_value(reply->headers, "set-cookie")) return {};
    return std::unexpected(SignInError::unreachable());
  }
  const auto json = parse_json(reply->body_text());
  if (!json || !json->is_object()) return std::unexpected(SignInError::unreachable());
  const auto ret = json->find("ret");
  // Only the integer 0 is a refusal: 0.0, "0" and the like are not.
  if (ret == json->end() || !ret->is_number_integer() || ret->get<std::int64_t>() != 0) {
    return std::unexpected(SignInError::unreachable());
  }
  std::string message = json_str_member(*json, "msg").value_or(std::string());
  if (message.find(kVerificationRefused) != std::string::npos) {
    return std::unexpected(SignInError::web_verification());
  }
  return std::unexpected(SignInError::rejected(std::move(message)));
}

Task<std::expected<void, SignInError>> sign_in_request(HttpClient& http,
                                                       const Command::SignIn& command) {
  const std::string_view site = site_base(command.site);
  const FormField fields[] = {{"email", command.email}, {"password", command.password}};
  std::string form = form_urlencode(fields);
  HttpRequest request{HttpMethod::Post, std::string(site) + "/auth/login", {}, to_bytes(form)};
  wipe_secret(form);  // the request's body is the one copy left, wiped by the client
  request = HttpRequest::header(std::move(request), "Content-Type",
                                "application/x-www-form-urlencoded");
  const auto reply = co_await http.request(std::move(request));
  co_return judge_sign_in_reply(reply);
}

Task<std::optional<std::string>> obtain_subscription_link(HttpClient& http,
                                                          CredentialStore& credentials,
                                                          const Command::SignIn& command) {
  const std::string_view site = site_base(command.site);
  // Requests are built before the co_await: g++ 12 mishandles aggregate temporaries there.
  HttpRequest request{HttpMethod::Get, std::string(site) + "/user/subscription-url", {}, std::nullopt};
  const auto reply = co_await http.request(std::move(request));
  if (!reply || reply->status != 200) co_return std::nullopt;
  auto url = subscription_url_from_reply(site, reply->body_text());
  if (!url) co_return std::nullopt;
  // The URL was cut right after its token, so the token is always there.
  co_await credentials.set(CredentialKind::SubscriptionToken, extract_token(*url).value_or(""));
  if (command.remember) {
    co_await credentials.set(CredentialKind::Password, command.password);
  } else {
    co_await credentials.remove(CredentialKind::Password);
  }
  co_return url;
}

Task<std::expected<std::string, LinkError>> import_subscription(
    CredentialStore& credentials, const Command::ImportSubscription& command) {
  auto url = resolve_subscription_link(command.site, command.link);
  if (!url) co_return url;
  co_await credentials.set(CredentialKind::SubscriptionToken, extract_token(*url).value_or(""));
  co_return url;
}

}  // namespace qm
