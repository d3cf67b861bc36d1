#include "platform/http_rules.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/model/ascii.hpp"

namespace qm::platform {

namespace {

// Spaces and tabs alone count as unset, but a value with other text is returned untrimmed.
std::optional<std::string> non_empty(const EnvironmentLookup& lookup, const char* name) {
  auto value = lookup(name);
  if (!value) return std::nullopt;
  if (value->find_first_not_of(" \t") == std::string::npos) return std::nullopt;
  return value;
}

// A blank upper-case variable does not hide the lower-case one; empty text means neither holds
// anything.
std::string first_of(const EnvironmentLookup& lookup, const char* upper, const char* lower) {
  if (auto value = non_empty(lookup, upper)) return std::move(*value);
  if (auto value = non_empty(lookup, lower)) return std::move(*value);
  return {};
}

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// CR and LF fall outside the range, so an accepted value cannot begin another header line.
bool is_plain_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }

}  // namespace

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

ProxyEnvironment read_proxy_environment(const EnvironmentLookup& lookup) {
  ProxyEnvironment proxies;
  const std::string all = first_of(lookup, "ALL_PROXY", "all_proxy");
  const bool cgi = lookup("REQUEST_METHOD").has_value();
  // Under CGI both spellings are skipped, yet ALL_PROXY still applies through the fallback below.
  proxies.http = cgi ? std::string() : first_of(lookup, "HTTP_PROXY", "http_proxy");
  if (proxies.http.empty()) proxies.http = all;
  proxies.https = first_of(lookup, "HTTPS_PROXY", "https_proxy");
  if (proxies.https.empty()) proxies.https = all;
  // A set NO_PROXY wins even when empty, as the proxy variables' readers commonly do.
  if (auto upper = lookup("NO_PROXY")) {
    proxies.no_proxy = std::move(*upper);
  } else if (auto lower = lookup("no_proxy")) {
    proxies.no_proxy = std::move(*lower);
  }
  return proxies;
}

// The view points into `proxies`, which must outlive it. The match is exact: "HTTPS" gets no
// proxy.
std::string_view proxy_for_scheme(const ProxyEnvironment& proxies, std::string_view scheme) {
  if (scheme == "https") return proxies.https;
  if (scheme == "http") return proxies.http;
  return {};
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (const char c : value) {
    if (!is_plain_value_byte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Set-Cookie: a, Date: d, set-cookie: b comes out as set-cookie a, set-cookie b, date d. Order
// within a name is the order of arrival.
HeaderList shape_response_headers(std::vector<RawHeader> raw) {
  // Group by lower-case name in order of first appearance; the lists are short.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (auto& header : raw) {
    std::string name = std::move(header.name);
    for (char& c : name) c = ascii_lower(c);
    std::string_view value = header.value;
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string_view::npos ? std::string_view() : value.substr(first);
    const auto last = value.find_last_not_of(" \t");
    // For a blank value the first search already left an empty view, so this search finds nothing
    // and the length stays 0; adding 1 to npos would only wrap to 0.
    value = value.substr(0, last == std::string_view::npos ? 0 : last + 1);
    // Trimming comes first, so the check sees the bare value. A refused value still takes its
    // place as empty text, keeping the number of values under the name.
    std::string kept = is_valid_header_value(value) ? std::string(value) : std::string();
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == name; });
    if (group == groups.end()) {
      groups.emplace_back(std::move(name), std::vector<std::string>{std::move(kept)});
    } else {
      group->second.push_back(std::move(kept));
    }
  }
  HeaderList shaped;
  for (auto& [name, values] : groups) {
    for (auto& value : values) shaped.emplace_back(name, std::move(value));
  }
  return shaped;
}

}  // namespace qm::platform
