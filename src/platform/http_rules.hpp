#pragma once
// The decisions of the panel's HTTP client that need no network: which proxy the
// environment names for a URL, which request headers HTTP allows, and how the response
// head is handed to the engine. Pure functions, tested with tables.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ports/ports.hpp"

namespace qm::platform {

// Reads one environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> process_environment(const char* name);

// The proxies named by HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY (upper case
// first, then lower case); nothing else, so the system's own proxy setting — which may
// point at this program's local proxy — is never used.
struct ProxyEnvironment {
  std::string http;      // for http:// URLs; empty: none
  std::string https;     // for https:// URLs; empty: none
  std::string no_proxy;  // hosts reached directly, in curl's NOPROXY form (comma list)
  bool operator==(const ProxyEnvironment&) const = default;
};

// A scheme's own variable wins over ALL_PROXY; an empty value counts as unset. Under
// CGI (REQUEST_METHOD set) the plain-HTTP variable is ignored, because a request's
// "Proxy:" header arrives there as HTTP_PROXY (httpoxy, CVE-2016-5385).
ProxyEnvironment read_proxy_environment(const EnvironmentLookup& lookup);

// The proxy for a URL of this scheme ("http" or "https"); empty: connect directly.
std::string_view proxy_for_scheme(const ProxyEnvironment& proxies, std::string_view scheme);

// RFC 9110, 5.1 and 5.5: a name is a token; a value here is visible ASCII, space or TAB.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

// One header line of a response as the server sent it, name and value untrimmed.
struct RawHeader {
  std::string name;
  std::string value;
};

// The response head for the engine: names in lower case, one pair per value, grouped
// at the first place their name appeared; a value holding a byte outside 0x20-0x7E
// other than TAB is given as empty text.
HeaderList shape_response_headers(std::vector<RawHeader> raw);

}  // namespace qm::platform
