// libFuzzer target: the VLESS response-header reader (with and without Vision behind it) on
// arbitrary bytes cut at arbitrary points, then the end of stream. The delivery must not
// depend on the cuts, and without Vision it is exactly the input less one whole header.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/vless/vless.hpp"

namespace {
qm::vless::Bytes read(const std::uint8_t* data, std::size_t size, std::size_t step, bool vision, bool end) {
  qm::vless::Uuid id{};
  for (std::size_t i = 0; i < id.size() && i + 2 < size; ++i) id[i] = data[i + 2];
  qm::vless::ResponseReader reader(vision ? std::optional(qm::vless::VisionUnpadder(id)) : std::nullopt);
  qm::vless::Bytes out;
  for (std::size_t at = 0; at < size; at += step) {
    reader.on_bytes({data + at, std::min(step, size - at)}, out);
  }
  if (end) reader.on_end(out);
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = data[0] % 40 + 1;
  const bool vision = data[0] & 0x80;
  const bool end = data[0] & 0x40;
  ++data;
  --size;
  const auto whole = read(data, size, size == 0 ? 1 : size, vision, end);
  if (read(data, size, step, vision, end) != whole) __builtin_trap();
  if (!vision) {
    const std::size_t header = size >= 2 ? 2 + std::size_t{data[1]} : 0;
    qm::vless::Bytes expected;
    if (size >= 2 && size >= header) {
      expected.assign(data + header, data + size);
    } else if (end) {
      expected.assign(data, data + size);
    }
    if (whole != expected) __builtin_trap();
  }
  return 0;
}
