#pragma once
// The VLESS byte formats that ride inside every tunnel: the user id, the addons field, the
// request header that opens a tunnel to its destination, and the reading of the node's
// response header in front of the payload. Pure data transformation, no I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/vless/vision.hpp"

namespace qm::vless {

inline constexpr std::uint8_t kVersion = 0x00;
inline constexpr std::uint8_t kCommandTcp = 0x01;
inline constexpr std::uint8_t kAddressIpv4 = 0x01;
inline constexpr std::uint8_t kAddressDomain = 0x02;
inline constexpr std::uint8_t kAddressIpv6 = 0x03;
inline constexpr std::string_view kVisionFlowName = "xtls-rprx-vision";

// Hyphens anywhere are dropped; the rest must be exactly 32 hexadecimal digits of either case.
std::optional<Uuid> parse_uuid(std::string_view text);

// 12 0A 10 "xtls-rprx-vision" (protobuf field 1, length 16, behind a length byte) for the
// Vision flow; the single byte 00 for every other flow, the empty one included.
Bytes vless_addons(std::string_view flow);

struct VlessAddress {
  struct Ipv4 { std::array<std::uint8_t, 4> bytes{}; };
  struct Domain { std::string name; };
  struct Ipv6 { std::array<std::uint8_t, 16> bytes{}; };
  std::variant<Ipv4, Domain, Ipv6> value;
};

enum class HeaderError : std::uint8_t { DomainLength };

// Version, user id, addons, command, port (big-endian), address type and address. A domain
// must have 1 to 255 bytes.
std::expected<Bytes, HeaderError> vless_request_header(const Uuid& uuid, std::uint8_t command,
                                                       const VlessAddress& address, std::uint16_t port,
                                                       std::string_view flow);

// The receiving side of a tunnel as data: the node's response header (a version byte, an
// addons-length byte n and n addon bytes, none of them checked) is gathered across reads and
// dropped; what follows is payload, passed through the Vision unpadder when Vision is on.
class ResponseReader {
 public:
  // With a unpadder when Vision is on.
  explicit ResponseReader(std::optional<VisionUnpadder> unpadder = std::nullopt)
      : unpadder_(std::move(unpadder)) {}

  // Bytes from the transport; the payload they complete is appended to `decoded`.
  void on_bytes(ByteView received, Bytes& decoded);
  // The transport ended: bytes still held as an incomplete response header are delivered as
  // they are, and so are those the Vision unpadder held while waiting for its first frame, so
  // a node that sends less than a header, or a reply too short for a frame, and closes is not
  // silently swallowed.
  void on_end(Bytes& decoded);

  bool header_consumed() const { return consumed_; }
  // True when received bytes would be delivered unchanged: header gone, Vision off or over.
  bool plain() const { return consumed_ && (!unpadder_ || unpadder_->plain()); }
  // True once Vision ended with the direct command (see VisionUnpadder::direct).
  bool direct() const { return consumed_ && unpadder_ && unpadder_->direct(); }

 private:
  void deliver(ByteView payload, Bytes& decoded);

  bool consumed_ = false;
  Bytes header_;
  std::optional<VisionUnpadder> unpadder_;
};

}  // namespace qm::vless
