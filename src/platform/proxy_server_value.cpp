#include "platform/proxy_server_value.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace qm::platform {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Decimal digits only (leading zeros allowed), 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Dotted decimal, four parts of one to three digits, no leading zeros, each up to 255.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < text.size() && n < 4 && is_digit(text[n])) ++n;
    if (n == 0 || n > 3 || (n > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + n, value);
    if (value > 255) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(n);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// RFC 4291, 2.2: hexadecimal groups, one "::" at most, an IPv4 address in the last 32 bits.
std::optional<Ipv6> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> head{}, tail{};
  std::size_t heads = 0, tails = 0;
  bool compressed = false;
  const auto gap = text.find("::");
  if (gap != std::string_view::npos) {
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    compressed = true;
  }
  // Reads colon-separated groups into `groups`; an IPv4 tail counts as two.
  const auto read_groups = [](std::string_view part, std::array<std::uint16_t, 8>& groups,
                              std::size_t& count, bool last) -> bool {
    if (part.empty()) return true;
    for (;;) {
      const auto colon = part.find(':');
      const std::string_view group = part.substr(0, colon);
      if (colon == std::string_view::npos && last && group.find('.') != std::string_view::npos) {
        const auto v4 = parse_ipv4(group);
        if (!v4 || count + 2 > 8) return false;
        groups[count++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
        groups[count++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
        return true;
      }
      if (group.empty() || group.size() > 4 || count >= 8) return false;
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), value, 16);
      if (ec != std::errc() || end != group.data() + group.size()) return false;
      groups[count++] = static_cast<std::uint16_t>(value);
      if (colon == std::string_view::npos) return true;
      part.remove_prefix(colon + 1);
    }
  };
  if (compressed) {
    if (!read_groups(text.substr(0, gap), head, heads, false) ||
        !read_groups(text.substr(gap + 2), tail, tails, true) || heads + tails > 7) {
      return std::nullopt;
    }
  } else if (!read_groups(text, head, heads, true) || heads != 8) {
    return std::nullopt;
  }
  Ipv6 out{};
  for (std::size_t i = 0; i < heads; ++i) out[i] = head[i];
  for (std::size_t i = 0; i < tails; ++i) out[8 - tails + i] = tail[i];
  return out;
}

// RFC 5952, 4: lower case, no leading zeros, the longest run of two or more zero groups
// (the first of equal runs) as "::"; an IPv4-mapped address ends in dotted decimal.
std::string format_ipv6(const Ipv6& a) {
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0 && a[5] == 0xFFFF) {
    return fmt::format("::ffff:{}.{}.{}.{}", a[6] >> 8, a[6] & 0xFF, a[7] >> 8, a[7] & 0xFF);
  }
  std::size_t best = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", a[i]);
  }
  return out;
}

// RFC 1123 host names: labels of letters, digits and inner hyphens, up to 63 bytes each
// and 253 in all, the last label not all digits (that would be a mistyped address).
bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  bool last_all_digits = false;
  for (std::size_t start = 0; start <= name.size();) {
    const auto dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    last_all_digits = true;
    for (char c : label) {
      if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
      if (!is_digit(c)) last_all_digits = false;
    }
    start = dot + 1;
  }
  return !last_all_digits;
}

}  // namespace

std::optional<ProxyServer> parse_proxy_server(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const auto address = parse_ipv6(text.substr(1, close - 1));
    const auto port = parse_port(text.substr(close + 2));
    if (!address || !port) return std::nullopt;
    return ProxyServer{format_ipv6(*address), *port};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  if (parse_ipv4(host) || is_host_name(host)) return ProxyServer{std::string(host), *port};
  return std::nullopt;
}

std::string format_proxy_server(std::string_view host, std::uint16_t port) {
  if (parse_ipv6(host)) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace qm::platform
