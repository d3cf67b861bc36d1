// libFuzzer target: any bytes as a share link, in both languages. The first byte chooses
// the language (odd: Persian, even: English) and is not part of the link, so the seeds
// begin with "0" or "1" before their "vless://".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/model/share_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  qm::set_language(data[0] & 1 ? qm::Language::Persian : qm::Language::English);
  const std::string_view link(reinterpret_cast<const char*>(data + 1), size - 1);
  auto node = qm::parse_share_link(link, qm::kAllXhttpModes);
  if (node) {
    if (node->name.empty() || !node->outbound || node->outbound->port == 0) __builtin_trap();
    if (node->status != qm::NodeStatus::Usable || !node->manual) __builtin_trap();
  } else {
    (void)node.error().display();
  }
  (void)qm::percent_decode(link);
  return 0;
}
