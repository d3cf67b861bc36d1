#pragma once
// REALITY: the client hides a sealed token (time and short id, AES-256-GCM under a key agreed
// with the node's X25519 key) in the session id of its ClientHello; a node that opens it
// proves itself with an Ed25519 certificate whose signature is an HMAC of its key under the
// same auth key. Anything else, such as the ordinary certificate of the site the node fell
// back to, is refused.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include "core/ports/ports.hpp"
#include "protocol/tls/client_hello.hpp"
#include "protocol/tls/handshake.hpp"

namespace qm::reality {

using ShortId = std::array<std::uint8_t, 8>;
using AuthKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxShortIdDigits = 16;
// The seal plaintext opens with these four bytes, then the time and the short id.
inline constexpr std::array<std::uint8_t, 4> kSealPrefix = {0x19, 0x01, 0x1E, 0x00};
inline constexpr std::string_view kAuthInfo = "REALITY";
inline constexpr std::string_view kFallbackText =
    "服务端证书未通过 REALITY 校验（连接已回落到 dest 的普通 TLS）";

struct RealityError {
  enum class Kind : std::uint8_t { Reality, Tls };
  Kind kind = Kind::Reality;
  std::string text;

  static RealityError reality(std::string text) { return {Kind::Reality, std::move(text)}; }
  static RealityError tls(std::string text) { return {Kind::Tls, std::move(text)}; }
  bool operator==(const RealityError&) const = default;
};

// At most 16 hexadecimal digits, an even number of them; the bytes they give are followed by
// zeros up to 8 bytes.
std::expected<ShortId, RealityError> parse_short_id(std::string_view text);

// Seals time and short id into the session id of a ClientHello built with a zero session id,
// with the whole message (session id still zero) as additional data; returns the auth key.
std::expected<AuthKey, RealityError> seal_session_id(std::string_view short_id,
                                                     const tls::X25519Key& server_public_key,
                                                     tls::BuiltHello& hello, std::uint64_t time);

// The REALITY handshake over a fresh TCP connection; the result is REALITY-verified.
Task<std::expected<tls::HandshakeResult, RealityError>> reality_handshake(
    asio::ip::tcp::socket socket, const tls::ClientHelloTemplate& hello_template,
    tls::X25519Key server_public_key, std::string short_id, std::string server_name,
    std::uint64_t time, tls::FinishedFlight finished = tls::FinishedFlight::Alone);

}  // namespace qm::reality
