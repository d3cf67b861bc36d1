// libFuzzer target: arbitrary bytes from a node through the Vision unpadder, cut at
// arbitrary points. Whatever the cuts, the delivery must be the same as in one piece.
#include <cstddef>
#include <cstdint>

#include "protocol/vless/vision.hpp"

namespace {
// The user id the unpadder looks for: the first 16 bytes of the input when there are that
// many, so the fuzzer reaches the frame states as easily as the pass-through.
qm::vless::Uuid uuid_from(const std::uint8_t* data, std::size_t size) {
  qm::vless::Uuid id{};
  for (std::size_t i = 0; i < id.size() && i < size; ++i) id[i] = data[i];
  return id;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = data[0] % 32 + 1;  // the cut pattern
  const std::uint8_t salt = data[1];
  data += 2;
  size -= 2;
  const qm::vless::Uuid id = uuid_from(data, salt & 1 ? size : 0);

  qm::vless::VisionUnpadder whole(id);
  qm::vless::Bytes once;
  qm::vless::vision_unpad(whole, {data, size}, once);

  qm::vless::VisionUnpadder cut(id);
  qm::vless::Bytes pieces;
  std::size_t at = 0;
  for (std::size_t i = 0; at < size; ++i) {
    const std::size_t n = std::min(size - at, (step * (i + 1) + salt) % 97);
    qm::vless::vision_unpad(cut, {data + at, n}, pieces);
    at += n;
  }
  if (once != pieces) __builtin_trap();
  if (once.size() > size) __builtin_trap();
  return 0;
}
