// libFuzzer target: any bytes as a subscription document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/model/subscription_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const qm::ParseContext context;
  auto doc = qm::parse_subscription(text, context);
  if (doc) {
    for (const qm::Node& node : doc->nodes) {
      // What the parser promises about every node it gives.
      if (node.name.empty()) __builtin_trap();
      if ((node.status == qm::NodeStatus::Usable) != node.outbound.has_value()) __builtin_trap();
      if (node.outbound && node.outbound->port == 0) __builtin_trap();
    }
  }
  return 0;
}
