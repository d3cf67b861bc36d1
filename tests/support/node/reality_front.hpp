#pragma once
// The REALITY front: reads the ClientHello, opens the sealed session id with the node's
// X25519 key and, for a client that proves itself, completes TLS 1.3 with a fresh Ed25519
// leaf whose signature field is HMAC-SHA512 of its key under the connection's auth key.
// Every other connection is passed, byte for byte, to the "dest" server.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/node/fronts.hpp"

namespace qm::test::node {

using ShortId = std::array<std::uint8_t, 8>;
using X25519Bytes = std::array<std::uint8_t, 32>;

// Up to 16 hexadecimal digits, the rest of the 8 bytes zero.
std::optional<ShortId> short_id_from_text(std::string_view text);

struct RealityFrontOptions {
  X25519Bytes private_key{};
  std::vector<ShortId> short_ids;
  std::uint16_t dest_port = 0;  // 0: unauthenticated connections are closed
  std::chrono::seconds max_time_skew{120};
  std::vector<std::string> alpn;
};

std::unique_ptr<NodeFront> make_reality_front(RealityFrontOptions options);

// A node key pair as the tests and the command line need it.
struct RealityKeypair {
  X25519Bytes private_key{};
  X25519Bytes public_key{};
  std::string private_key_base64url;  // no padding, the form of a share link's key
  std::string public_key_base64url;
};
RealityKeypair reality_keypair();
// The public key of a private key.
X25519Bytes x25519_public_key(const X25519Bytes& private_key);

std::string base64url(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> from_base64url(std::string_view text);

}  // namespace qm::test::node
