// libFuzzer target: any bytes as the `extra` JSON of an XHTTP outbound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/xhttp/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::XhttpSettings settings;
  // The parity of the input length picks the path, so it varies without taking bytes from the
  // JSON: 3 bytes select "/p".
  settings.path = size % 2 ? "/p" : "";
  settings.extra = std::string(reinterpret_cast<const char*>(data), size);
  auto options = qm::xhttp::parse_xhttp_options(settings);
  if (options) {
    const auto& o = *options;
    if (o.path.empty()) __builtin_trap();
    // Both ends are tested on their own, since neither bound here implies the other.
    if (o.x_padding_bytes.from == 0 || o.x_padding_bytes.to == 0) __builtin_trap();
    if (o.x_padding_bytes.from > qm::xhttp::kMaxPaddingBytes || o.x_padding_bytes.to > qm::xhttp::kMaxPaddingBytes) {
      __builtin_trap();
    }
    if (o.sc_max_each_post_bytes.to == 0 || o.sc_max_each_post_bytes.to > qm::xhttp::kMaxPostBytesBound) {
      __builtin_trap();
    }
    for (const auto& [name, value] : o.headers) {
      // A nameless header may not carry a value longer than the whole input.
      if (name.empty() && value.size() > size) __builtin_trap();
    }
  } else {
    (void)options.error().display();
  }
  return 0;
}
