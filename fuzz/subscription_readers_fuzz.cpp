// libFuzzer target: any bytes as a subscription document, read by the fast reader and by the
// general one alone; both must give the same outcome, node for node and text for text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/model/subscription_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const qm::ParseContext context;
  if (qm::parse_subscription(text, context) != qm::parse_subscription_general(text, context)) __builtin_trap();
  return 0;
}
