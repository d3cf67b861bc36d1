#pragma once
// The window's small pure helpers: checks that turn what the user typed into a command or a
// settings patch, and the lines it shows for engine data. Texts come out in the language
// current when the function runs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/messages.hpp"
#include "core/model/engine_records.hpp"

namespace qm::app {

struct SignInForm {
  std::string_view site;
  std::string_view email;
  std::string_view password;  // taken exactly as typed
  bool remember = false;
};

std::optional<Command::SignIn> validate_sign_in(const SignInForm& form);
std::optional<Command::ImportSubscription> validate_import(std::string_view site, std::string_view link);
std::optional<Command::ImportShareLink> validate_share_link(std::string_view text);
std::expected<SettingsPatch, std::string> validate_settings(std::string_view period, std::string_view port);

// `site` is the site exactly as typed.
std::string sign_in_error_text(const SignInError& error, std::string_view site);

struct TrafficLines {
  std::string used;
  std::string total;
  std::string expiry;
  bool operator==(const TrafficLines&) const = default;
};
std::optional<TrafficLines> traffic_lines(const std::optional<SubscriptionUsage>& usage);

// "512 B", "1.50 KB", ... "2048.00 PB".
std::string format_size(std::uint64_t bytes);
// The UTC calendar date of the instant, "1970-01-01".
std::string format_date(std::uint64_t unix_seconds);

std::vector<std::string> speed_report_lines(const SpeedReport& report);
std::string status_text(EngineState state, const std::optional<std::string>& node);

}  // namespace qm::app
