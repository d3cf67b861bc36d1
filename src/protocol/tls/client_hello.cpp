#include "protocol/tls/client_hello.hpp"

#include <asio/ip/address.hpp>

#include "core/model/wire.hpp"

namespace qm::tls {
namespace {

// Extension types (RFC 8446 4.2, RFC 7301, RFC 8879, and the drafts Chrome sends).
inline constexpr std::uint16_t kExtServerName = 0x0000;
inline constexpr std::uint16_t kExtStatusRequest = 0x0005;
inline constexpr std::uint16_t kExtSupportedGroups = 0x000a;
inline constexpr std::uint16_t kExtEcPointFormats = 0x000b;
inline constexpr std::uint16_t kExtSignatureAlgorithms = 0x000d;
inline constexpr std::uint16_t kExtAlpn = 0x0010;
inline constexpr std::uint16_t kExtSct = 0x0012;
inline constexpr std::uint16_t kExtExtendedMasterSecret = 0x0017;
inline constexpr std::uint16_t kExtCompressCertificate = 0x001b;
inline constexpr std::uint16_t kExtSessionTicket = 0x0023;
inline constexpr std::uint16_t kExtSupportedVersions = 0x002b;
inline constexpr std::uint16_t kExtPskKeyExchangeModes = 0x002d;
inline constexpr std::uint16_t kExtKeyShare = 0x0033;
inline constexpr std::uint16_t kExtApplicationSettings = 0x4469;
inline constexpr std::uint16_t kExtGreaseEch = 0xfe0d;
inline constexpr std::uint16_t kExtRenegotiationInfo = 0xff01;

TlsError random_failure() { return TlsError::handshake("随机源不可用"); }

bool draw(std::span<std::uint8_t> out) { return fill_random(out); }

// width is the size in bytes of the length prefix, and the prefix counts bytes, not elements.
// Three supported versions with width 1 give 06 and then six bytes; eight signature schemes with
// width 2 give 00 10.
void write_u16_list(WireWriter& w, const std::vector<std::uint16_t>& values, int width) {
  auto scope = w.prefixed(width);
  for (auto v : values) w.u16(v);
}

void write_names(WireWriter& w, const std::vector<std::string>& names) {
  auto scope = w.prefixed(2);
  for (const auto& name : names) {
    w.u8(static_cast<std::uint8_t>(name.size()));
    w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  }
}

// Holds references and a span, so the server name, key and ECH bytes must outlive it. ech_random
// needs 32 + payload_length bytes for each GreaseEch entry. A new alternative in HelloExtension
// needs an operator() here, or std::visit will not compile.
struct ExtensionWriter {
  WireWriter& w;
  const std::string& server_name;
  const X25519Key& public_key;
  std::span<const std::uint8_t> ech_random;  // encapsulated key then payload

  void header(std::uint16_t type) { w.u16(type); }

  void operator()(const HelloExtension::Raw& e) {
    header(e.type);
    auto body = w.prefixed(2);
    w.bytes(e.body);
  }
  void operator()(const HelloExtension::ServerName&) {
    header(kExtServerName);
    auto body = w.prefixed(2);
    auto list = w.prefixed(2);
    w.u8(0);  // host_name
    auto name = w.prefixed(2);
    w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(server_name.data()),
                      server_name.size()));
  }
  void empty(std::uint16_t type) {
    header(type);
    w.u16(0);
  }
  void operator()(const HelloExtension::ExtendedMasterSecret&) { empty(kExtExtendedMasterSecret); }
  void operator()(const HelloExtension::SessionTicket&) { empty(kExtSessionTicket); }
  void operator()(const HelloExtension::SignedCertificateTimestamp&) { empty(kExtSct); }
  void operator()(const HelloExtension::RenegotiationInfo&) {
    header(kExtRenegotiationInfo);
    auto body = w.prefixed(2);
    w.u8(0);
  }
  void operator()(const HelloExtension::StatusRequest&) {
    header(kExtStatusRequest);
    auto body = w.prefixed(2);
    w.u8(1);  // OCSP
    w.u16(0);
    w.u16(0);
  }
  void operator()(const HelloExtension::SupportedGroups& e) {
    header(kExtSupportedGroups);
    auto body = w.prefixed(2);
    write_u16_list(w, e.groups, 2);
  }
  void operator()(const HelloExtension::SignatureAlgorithms& e) {
    header(kExtSignatureAlgorithms);
    auto body = w.prefixed(2);
    write_u16_list(w, e.schemes, 2);
  }
  void operator()(const HelloExtension::SupportedVersions& e) {
    header(kExtSupportedVersions);
    auto body = w.prefixed(2);
    write_u16_list(w, e.versions, 1);
  }
  void operator()(const HelloExtension::CompressCertificate& e) {
    header(kExtCompressCertificate);
    auto body = w.prefixed(2);
    write_u16_list(w, e.algorithms, 1);
  }
  void byte_list(std::uint16_t type, const Bytes& values) {
    header(type);
    auto body = w.prefixed(2);
    auto list = w.prefixed(1);
    w.bytes(values);
  }
  void operator()(const HelloExtension::EcPointFormats& e) { byte_list(kExtEcPointFormats, e.formats); }
  void operator()(const HelloExtension::PskKeyExchangeModes& e) {
    byte_list(kExtPskKeyExchangeModes, e.modes);
  }
  void operator()(const HelloExtension::Alpn& e) {
    header(kExtAlpn);
    auto body = w.prefixed(2);
    write_names(w, e.protocols);
  }
  void operator()(const HelloExtension::ApplicationSettings& e) {
    header(kExtApplicationSettings);
    auto body = w.prefixed(2);
    write_names(w, e.protocols);
  }
  void operator()(const HelloExtension::KeyShare& e) {
    header(kExtKeyShare);
    auto body = w.prefixed(2);
    // This length counts whole entries. A GREASE entry takes 2 + 2 + 1 = 5 bytes and an X25519
    // entry 2 + 2 + 32 = 36, so the template's pair gives 41 here and 43 for the body.
    auto entries = w.prefixed(2);
    for (const auto& entry : e.entries) {
      switch (entry.kind) {
        case KeyShareEntry::Kind::Grease:
          w.u16(entry.group);
          w.u16(1);
          w.u8(0);
          break;
        case KeyShareEntry::Kind::X25519:
          w.u16(0x001d);
          w.u16(32);
          w.bytes(public_key);
          break;
      }
    }
  }
  void operator()(const HelloExtension::GreaseEch& e) {
    header(kExtGreaseEch);
    auto body = w.prefixed(2);
    w.u8(0);     // outer
    w.u16(1);    // HKDF-SHA256
    w.u16(1);    // AES-128-GCM
    w.u8(0);     // config id
    w.u16(32);
    // Key and payload are plain random bytes, since GREASE ECH carries no real encrypted hello.
    // With a payload_length of 239 the body is 10 + 32 + 239 = 281 bytes.
    w.bytes(ech_random.first(32));
    w.u16(e.payload_length);
    w.bytes(ech_random.subspan(32, e.payload_length));
  }
};

}  // namespace

// Values such as 0x2a2a and 0x0a0a are GREASE code points, which servers must ignore. 0x3a3a
// stands in both SupportedGroups and KeyShare because a key share may only name an offered group.
// The two Raw entries differ in type because an extension type may not occur twice in a hello.
ClientHelloTemplate chrome_template() {
  using E = HelloExtension;
  ClientHelloTemplate t;
  t.name = "chrome";
  t.cipher_suites = {0x2a2a, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                     0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  t.compression_methods = {0x00};
  t.extensions = {
      {E::Raw{0x0a0a, {}}},
      {E::ServerName{}},
      {E::ExtendedMasterSecret{}},
      {E::RenegotiationInfo{}},
      {E::SupportedGroups{{0x3a3a, 0x001d, 0x0017, 0x0018}}},
      {E::EcPointFormats{{0x00}}},
      {E::SessionTicket{}},
      {E::Alpn{{"h2", "http/1.1"}}},
      {E::StatusRequest{}},
      {E::SignatureAlgorithms{{0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}}},
      {E::SignedCertificateTimestamp{}},
      {E::KeyShare{{KeyShareEntry::grease(0x3a3a), KeyShareEntry::x25519()}}},
      {E::PskKeyExchangeModes{{0x01}}},
      {E::SupportedVersions{{0x4a4a, 0x0304, 0x0303}}},
      {E::CompressCertificate{{0x0002}}},
      {E::ApplicationSettings{{"h2"}}},
      {E::GreaseEch{239}},
      {E::Raw{0x1a1a, {0x00}}},
  };
  return t;
}

bool is_ip_literal(std::string_view text) {
  std::error_code ec;
  (void)asio::ip::make_address(std::string(text), ec);
  return !ec;
}

std::expected<BuiltHello, TlsError> build_client_hello(const ClientHelloTemplate& hello_template,
                                                       const HelloParams& params) {
  // SNI carries DNS names only, so address literals are refused along with the empty name. All
  // checks come before the first draw, so a refused call takes nothing from the random source.
  if (params.server_name.empty() || is_ip_literal(params.server_name)) {
    return std::unexpected(TlsError::handshake("SNI 必须为非空域名"));
  }
  // A server name that cannot be framed is no DNS name either.
  if (params.server_name.size() > 0xFFFF - 5) {
    // The 5 bytes are the list length (2), name type (1) and name length (2) that precede the
    // name. A name of 65530 bytes brings the extension body to 65535, the most its two-byte length
    // can express.
    return std::unexpected(TlsError::handshake("SNI 必须为非空域名"));
  }
  for (const auto& ext : hello_template.extensions) {
    if (const auto* alpn = std::get_if<HelloExtension::Alpn>(&ext.value)) {
      for (const auto& name : alpn->protocols) {
        if (name.empty() || name.size() > 255) {
          return std::unexpected(TlsError::handshake("ALPN 协议长度非法"));
        }
      }
    }
  }

  BuiltHello out;
  // Draws run in a fixed order: client random, session ID, private key, ECH bytes. A repeatable
  // source set with set_random_source sees that order, and a value given in params skips its draw.
  if (params.client_random) {
    out.client_random = *params.client_random;
  } else if (!draw(out.client_random)) {
    return std::unexpected(random_failure());
  }
  std::array<std::uint8_t, 32> session_id{};
  if (params.session_id) {
    session_id = *params.session_id;
  } else if (!draw(session_id)) {
    return std::unexpected(random_failure());
  }
  if (!draw(out.private_key)) return std::unexpected(random_failure());
  // X25519 clamping: the low three bits of the first byte are cleared, and in the last byte the
  // top bit is cleared and the next one set. A last byte of 0xFF becomes 0x3F and then 0x7F.
  out.private_key[0] &= 0xF8;
  out.private_key[31] &= 0x3F;
  out.private_key[31] |= 0x40;
  out.public_key = x25519_public_key(out.private_key);

  std::size_t ech_bytes = 0;
  for (const auto& ext : hello_template.extensions) {
    if (const auto* ech = std::get_if<HelloExtension::GreaseEch>(&ext.value)) {
      // Sized for the largest entry, 32 + 239 = 271 bytes for the built-in template. Without a
      // GreaseEch entry it stays 0 and nothing is drawn.
      ech_bytes = std::max<std::size_t>(ech_bytes, 32 + ech->payload_length);
    }
  }
  Bytes ech_random(ech_bytes);
  if (ech_bytes > 0) {
    // Two draws, key then payload, as the generator is asked elsewhere.
    if (!draw(std::span(ech_random).first(32)) || !draw(std::span(ech_random).subspan(32))) {
      return std::unexpected(random_failure());
    }
  }

  out.message.reserve(640 + params.server_name.size());
  WireWriter w(out.message);
  w.u8(1);  // client_hello
  {
    // The braces end this scope before out is returned. The fixed fields give the offsets
    // published in the header: 1 + 3 + 2 puts the random at 6, and 32 + 1 more puts the session ID
    // at 39.
    auto body = w.prefixed(3);
    w.u16(0x0303);
    w.bytes(out.client_random);
    w.u8(32);
    w.bytes(session_id);
    write_u16_list(w, hello_template.cipher_suites, 2);
    {
      auto methods = w.prefixed(1);
      w.bytes(hello_template.compression_methods);
    }
    auto extensions = w.prefixed(2);
    ExtensionWriter writer{w, params.server_name, out.public_key, ech_random};
    for (const auto& ext : hello_template.extensions) std::visit(writer, ext.value);
  }
  return out;
}

}  // namespace qm::tls
