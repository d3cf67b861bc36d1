#pragma once
// XTLS Vision: the framing that pads the first pieces of a tunnel in each direction, so that
// the lengths of the inner TLS handshake do not show. The padder frames at most seven pieces
// that carry bytes (fewer when the inner TLS reaches application data), then steps aside;
// the unpadder recognises the frames by the user id in front of the first one, or passes
// everything through when they are not there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace qm::vless {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Uuid = std::array<std::uint8_t, 16>;

// Returns the requested number of random bytes; a source that cannot throws.
using RandomSource = std::function<Bytes(std::size_t)>;

inline constexpr std::size_t kVisionPiece = 16384;
inline constexpr std::int32_t kVisionBudget = 8;
inline constexpr std::uint8_t kVisionContinue = 0x00;
inline constexpr std::uint8_t kVisionEnd = 0x01;
inline constexpr std::uint8_t kVisionDirect = 0x02;
// Long padding brings content and padding together to 900..1399 bytes.
inline constexpr std::size_t kLongPaddingFloor = 900;
inline constexpr std::size_t kLongPaddingSpread = 500;
// The unpadder decides after the user id and one frame header.
inline constexpr std::size_t kFirstFrameProbe = 16 + 5;

enum class VisionMode : std::uint8_t { Off, On };

struct VisionPadder {
  explicit VisionPadder(const Uuid& id, VisionMode vision_mode = VisionMode::On, RandomSource source = {});

  Uuid uuid{};
  RandomSource random;  // random_bytes when none is given
  std::int32_t budget = kVisionBudget;
  bool uuid_pending = true;
  bool padding = true;
  bool tls_seen = false;
  VisionMode mode = VisionMode::On;
};

// Appends the bytes to send for one write: frames while padding lasts, the payload as it is
// after. A write of no bytes while padding is a padding-only frame and costs no budget.
void vision_pad(VisionPadder& padder, ByteView payload, Bytes& out);

struct VisionUnpadder {
  explicit VisionUnpadder(const Uuid& id) : uuid(id) {}

  Bytes carry;
  Uuid uuid{};
  std::int32_t remaining_command = -1;
  std::int32_t remaining_content = -1;
  std::int32_t remaining_padding = -1;
  std::uint8_t command = 0;
  bool active = true;
  bool passthrough = false;

  // Everything from now on is delivered unchanged.
  bool plain() const { return (passthrough || !active) && carry.empty(); }
  // The frames ended with command 02: the node writes what follows the record carrying that
  // frame straight onto the connection, outside the outer TLS.
  bool direct() const { return !active && !passthrough && command == kVisionDirect; }
};

// Appends the payload that the received bytes complete.
void vision_unpad(VisionUnpadder& unpadder, ByteView received, Bytes& out);
// The node's stream ended. Bytes still held while the first frame was being recognised are
// fewer than a user id and one frame header, so they cannot be a frame: they are payload
// (a short reply, such as a one-line error, would otherwise be lost).
void vision_unpad_end(VisionUnpadder& unpadder, Bytes& out);

}  // namespace qm::vless
