#include "app/forms.hpp"

#include "core/model/utf8.hpp"

#include <chrono>
#include <limits>

#include <fmt/core.h>

#include "app/texts.hpp"

namespace qm::app {

namespace {

std::string_view without_final_slashes(std::string_view site) {
  while (!site.empty() && site.back() == '/') site.remove_suffix(1);
  return site;
}

// ASCII digits with one optional leading '+', nothing else, at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // One sign is dropped, so "++5" fails at its second plus and a lone "+" at the empty check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value can neither pass max nor wrap. With max 65535 and
    // value 6553, digit 5 gives (65535 - 5) / 10 = 6553 and passes; digit 6 gives 6552 and is
    // refused. max must be at least 9, or the subtraction could wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Any character of the CJK Unified Ideographs block, U+4E00 (E4 B8 80) to U+9FFF (E9 BF BF).
// The text is valid UTF-8, so a lead byte is followed by its continuation bytes.
bool has_cjk_ideograph(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto next = static_cast<unsigned char>(text[i + 1]);
    // E4 also leads characters below U+4E00, so its second byte is checked; E5 to E9 lead nothing
    // outside the block. Continuation bytes end at BF and cannot pass for a lead.
    if ((lead == 0xE4 && next >= 0xB8) || (lead >= 0xE5 && lead <= 0xE9)) return true;
  }
  return false;
}

std::string latency_part(const SpeedResult& result) {
  if (result.latency_ms) return fmt::format("{}ms", *result.latency_ms);
  if (result.timed_out) return texts::kTimedOut.format();
  return texts::kFailedOrTimedOut.format();
}

std::string throughput_part(const SpeedResult& result) {
  if (result.throughput_mbps) return fmt::format("{:.2f} Mbps", *result.throughput_mbps);
  return "—";
}

}  // namespace

std::optional<Command::SignIn> validate_sign_in(const SignInForm& form) {
  const std::string_view site = trim_unicode(form.site);
  const std::string_view email = trim_unicode(form.email);
  // The password is tested untrimmed, so one made of spaces alone is accepted.
  if (site.empty() || email.empty() || form.password.empty()) return std::nullopt;
  return Command::SignIn{std::string(without_final_slashes(site)), std::string(email),
                         std::string(form.password), form.remember};
}

std::optional<Command::ImportSubscription> validate_import(std::string_view site, std::string_view link) {
  site = trim_unicode(site);
  link = trim_unicode(link);
  if (site.empty() || link.empty()) return std::nullopt;
  return Command::ImportSubscription{std::string(without_final_slashes(site)), std::string(link)};
}

std::optional<Command::ImportShareLink> validate_share_link(std::string_view text) {
  text = trim_unicode(text);
  if (text.empty()) return std::nullopt;
  return Command::ImportShareLink{std::string(text)};
}

std::expected<SettingsPatch, std::string> validate_settings(std::string_view period, std::string_view port) {
  period = trim_unicode(period);
  port = trim_unicode(port);
  if (period.empty() && port.empty()) return std::unexpected(texts::kFillOneSetting.format());
  SettingsPatch patch;
  if (!period.empty()) {
    // The widest limit lets 25 parse and reach the range message; a limit of 24 would report it as
    // not an integer.
    const auto hours = parse_unsigned(period, std::numeric_limits<std::uint64_t>::max());
    if (!hours) return std::unexpected(texts::kPeriodNotInteger.format());
    if (*hours < 1 || *hours > 24) return std::unexpected(texts::kPeriodOutOfRange.format(1, 24));
    patch.update_period = std::chrono::hours(static_cast<std::int64_t>(*hours));
  }
  if (!port.empty()) {
    const auto number = parse_unsigned(port, std::numeric_limits<std::uint16_t>::max());
    if (!number) return std::unexpected(texts::kPortNotInteger.format());
    if (*number == 0) return std::unexpected(texts::kPortZero.format());
    patch.local_port = static_cast<std::uint16_t>(*number);
  }
  return patch;
}

std::string sign_in_error_text(const SignInError& error, std::string_view site) {
  switch (error.kind) {
    case SignInError::Kind::Unreachable: return texts::kPanelUnreachable.format(site);
    case SignInError::Kind::WebVerification: return error.detail();
    case SignInError::Kind::Rejected: break;
  }
  const std::string_view message = trim_unicode(error.message);
  if (message.empty()) return texts::kSignInFailed.format();
  // Both known messages must be matched before the ideograph test, which would catch them and give
  // the general text.
  if (message == "请求格式不正确（需要表单编码）") return texts::kInvalidRequestFormat.format();
  if (message == "邮箱或者密码错误") return texts::kWrongEmailOrPassword.format();
  if (has_cjk_ideograph(message)) return texts::kSignInFailed.format();
  return std::string(message);
}

std::optional<TrafficLines> traffic_lines(const std::optional<SubscriptionUsage>& usage) {
  if (!usage) return std::nullopt;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Stops at the largest value instead of wrapping to a small total; max - download cannot
  // underflow, so the test itself is exact.
  const std::uint64_t used = usage->upload > max - usage->download ? max : usage->upload + usage->download;
  // An expiry of 0 counts as not provided, not as 1970-01-01.
  std::string expiry = usage->expire && *usage->expire != 0 ? format_date(*usage->expire)
                                                            : texts::kNotProvided.format();
  return TrafficLines{format_size(used), format_size(usage->total), std::move(expiry)};
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The last unit has no successor, so 2^61 bytes stay in PB as 2048.00.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

std::string format_date(std::uint64_t unix_seconds) {
  // Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
  const auto days = static_cast<std::int64_t>(unix_seconds / 86400);
  // Counts days from 1 March of year 0, which puts a leap day at the end of its year. z is never
  // negative, so plain division rounds down. For 951782400, days is 11016 and z 730484, giving era
  // 4 and doe 146096.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  // In the example (146096 - 100 + 4 - 1) / 365 gives yoe 399, and doy becomes 365, the last day
  // of a leap year.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March as 0, so 10 and 11 are January and February of the next calendar year.
  // The example has mp 11 and day 29: 2000-02-29.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::vector<std::string> speed_report_lines(const SpeedReport& report) {
  // A cancelled run gives this line alone, even if results came in.
  if (report.cancelled) return {texts::kSpeedTestCancelled.format()};
  std::vector<std::string> lines;
  lines.push_back(texts::kSpeedTestProgress.format(report.done, report.total));
  for (const SpeedResult& result : report.results) {
    lines.push_back(texts::kSpeedResultLine.format(result.name, latency_part(result), throughput_part(result)));
  }
  if (report.pick) lines.push_back(texts::kSelectedNode.format(report.pick->name, report.pick->detail));
  return lines;
}

std::string status_text(EngineState state, const std::optional<std::string>& node) {
  BiText text = texts::kStateNotConfigured;
  switch (state) {
    case EngineState::NotConfigured: text = texts::kStateNotConfigured; break;
    case EngineState::SignedIn: text = texts::kStateSignedIn; break;
    case EngineState::Ready: text = texts::kStateReady; break;
    case EngineState::Connecting: text = texts::kStateConnecting; break;
    case EngineState::Connected: text = texts::kStateConnected; break;
    case EngineState::Failed: text = texts::kStateFailed; break;
  }
  // A node passed in any other state is ignored.
  if (state == EngineState::Connected && node) return fmt::format("{} · {}", text.pick(), *node);
  return text.format();
}

}  // namespace qm::app
