#pragma once
// The line format of the headless engine program: one Command as a JSON object per input
// line, one Event as a JSON object per output line. Texts the system has in both languages
// travel as {"en": ..., "fa": ...}; texts already resolved (notices, the speed-test prompt
// and pick) as the one text they are.

#include <expected>
#include <string>
#include <string_view>

#include "core/engine/messages.hpp"

namespace qm::app {

// One input line to a Command; the error says what is wrong with the line, in English.
// Unknown members are refused, so a misspelt field never silently means its default.
std::expected<Command, std::string> parse_command_line(std::string_view line);

// One Event as compact JSON, without a line end.
std::string event_line(const Event& event);

}  // namespace qm::app
