#pragma once
// The browser ClientHello template ("chrome") and its serializer. Every value of the
// template is fixed; only the random fields and the key share change per connection.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/tls/crypto.hpp"
#include "protocol/tls/error.hpp"

namespace qm::tls {

struct KeyShareEntry {
  enum class Kind : std::uint8_t { Grease, X25519 };
  Kind kind = Kind::X25519;
  std::uint16_t group = 0;  // Grease only; a one-byte key 00 goes with it

  static KeyShareEntry grease(std::uint16_t group) { return {Kind::Grease, group}; }
  static KeyShareEntry x25519() { return {Kind::X25519, 0x001d}; }
};

struct HelloExtension {
  struct Raw { std::uint16_t type = 0; Bytes body; };
  struct ServerName {};
  struct ExtendedMasterSecret {};
  struct RenegotiationInfo {};
  struct SessionTicket {};
  struct StatusRequest {};
  struct SignedCertificateTimestamp {};
  struct SupportedGroups { std::vector<std::uint16_t> groups; };
  struct SignatureAlgorithms { std::vector<std::uint16_t> schemes; };
  struct SupportedVersions { std::vector<std::uint16_t> versions; };
  struct CompressCertificate { std::vector<std::uint16_t> algorithms; };
  struct EcPointFormats { Bytes formats; };
  struct PskKeyExchangeModes { Bytes modes; };
  struct Alpn { std::vector<std::string> protocols; };
  struct ApplicationSettings { std::vector<std::string> protocols; };
  struct KeyShare { std::vector<KeyShareEntry> entries; };
  struct GreaseEch { std::uint16_t payload_length = 0; };

  std::variant<Raw, ServerName, ExtendedMasterSecret, RenegotiationInfo, SessionTicket,
               StatusRequest, SignedCertificateTimestamp, SupportedGroups, SignatureAlgorithms,
               SupportedVersions, CompressCertificate, EcPointFormats, PskKeyExchangeModes, Alpn,
               ApplicationSettings, KeyShare, GreaseEch>
      value;
};

struct ClientHelloTemplate {
  std::string name;
  std::vector<std::uint16_t> cipher_suites;
  Bytes compression_methods;
  std::vector<HelloExtension> extensions;

  ClientHelloTemplate clone() const { return *this; }
};

// A new copy of the "chrome" template.
ClientHelloTemplate chrome_template();

struct HelloParams {
  std::string server_name;
  std::optional<std::array<std::uint8_t, 32>> client_random;  // drawn at random when absent
  std::optional<std::array<std::uint8_t, 32>> session_id;     // drawn at random when absent
};

// One serialized ClientHello handshake message (type byte on, no record header) with the
// values the handshake and REALITY need. The private key is wiped when this is destroyed.
struct BuiltHello {
  Bytes message;
  std::array<std::uint8_t, 32> client_random{};
  X25519Key private_key{};
  X25519Key public_key{};

  BuiltHello() = default;
  BuiltHello(const BuiltHello&) = default;
  BuiltHello(BuiltHello&&) = default;
  BuiltHello& operator=(const BuiltHello&) = default;
  BuiltHello& operator=(BuiltHello&&) = default;
  ~BuiltHello() { wipe(private_key); }
};

// Offsets inside the message (RFC 8446, 4.1.2).
inline constexpr std::size_t kHelloRandomOffset = 6;
inline constexpr std::size_t kHelloSessionIdOffset = 39;
inline constexpr std::size_t kHelloSessionIdLength = 32;

// Failures: "SNI 必须为非空域名", "ALPN 协议长度非法", "随机源不可用" (all TlsError::Handshake).
std::expected<BuiltHello, TlsError> build_client_hello(const ClientHelloTemplate& hello_template,
                                                       const HelloParams& params);

// True when the whole text is an IPv4 or IPv6 address literal.
bool is_ip_literal(std::string_view text);

}  // namespace qm::tls
