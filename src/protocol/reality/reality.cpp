#include "protocol/reality/reality.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "protocol/tls/crypto.hpp"
#include "protocol/tls/hex.hpp"

namespace qm::reality {
namespace {

// Wipes the secret bytes it watches when the scope ends, whichever way it ends.
struct WipeOnExit {
  // A view, not a copy: declare the guard after the array it watches, so that it is destroyed
  // first, while the storage still exists.
  std::span<std::uint8_t> bytes;
  ~WipeOnExit() { tls::wipe(bytes); }
};

}  // namespace

std::expected<ShortId, RealityError> parse_short_id(std::string_view text) {
  // The even length makes text[i + 1] valid below, and the limit keeps i / 2 within 0 to 7. Empty
  // text passes and gives an all-zero id.
  if (text.size() > kMaxShortIdDigits || text.size() % 2 != 0) {
    return std::unexpected(RealityError::reality(fmt::format("shortId 长度非法: {}", text.size())));
  }
  ShortId out{};
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto high = protocol::hex_value(text[i]);
    if (!high) return std::unexpected(RealityError::reality(fmt::format("shortId 含非法 hex 字符: {}", text[i])));
    const auto low = protocol::hex_value(text[i + 1]);
    if (!low) {
      return std::unexpected(RealityError::reality(fmt::format("shortId 含非法 hex 字符: {}", text[i + 1])));
    }
    // For example "a1" gives 0xA << 4 | 0x1 = 0xA1 in out[0].
    out[i / 2] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return out;
}

std::expected<AuthKey, RealityError> seal_session_id(std::string_view short_id,
                                                     const tls::X25519Key& server_public_key,
                                                     tls::BuiltHello& hello, std::uint64_t time) {
  constexpr std::size_t kAt = tls::kHelloSessionIdOffset;
  constexpr std::size_t kLength = tls::kHelloSessionIdLength;
  if (hello.message.size() <= kAt + kLength - 1) {
    return std::unexpected(RealityError::reality("ClientHello 长度非法"));
  }
  const auto session_id = std::span(hello.message).subspan(kAt, kLength);
  // This also refuses a hello that has already been sealed, since its id is no longer zero.
  if (std::any_of(session_id.begin(), session_id.end(), [](std::uint8_t b) { return b != 0; })) {
    return std::unexpected(RealityError::reality("seal 前置条件不满足：session_id 必须为全零"));
  }
  auto id = parse_short_id(short_id);
  if (!id) return std::unexpected(id.error());

  tls::X25519Key shared = tls::x25519_shared(hello.private_key, server_public_key);
  WipeOnExit wipe_shared{shared};
  // A low-order public key yields an all-zero secret whatever the private key, so the derived key
  // would be predictable.
  if (std::all_of(shared.begin(), shared.end(), [](std::uint8_t b) { return b == 0; })) {
    return std::unexpected(RealityError::reality("X25519 共享秘密不合规格"));
  }
  // RFC 5869: the salt is the first 20 bytes of the client random, the info "REALITY".
  const auto salt = tls::ByteView(hello.client_random).first(20);
  tls::Bytes prk = tls::hkdf_extract(tls::HashKind::Sha256, salt, shared);
  const auto info = std::span(reinterpret_cast<const std::uint8_t*>(kAuthInfo.data()), kAuthInfo.size());
  tls::Bytes key = tls::hkdf_expand(tls::HashKind::Sha256, prk, info, 32);
  tls::wipe(prk);
  AuthKey auth_key{};
  std::copy_n(key.begin(), auth_key.size(), auth_key.begin());

  std::array<std::uint8_t, 16> plaintext{};
  std::copy(kSealPrefix.begin(), kSealPrefix.end(), plaintext.begin());
  // Big-endian, low 32 bits only: 0x65000102 becomes 65 00 01 02 in bytes 4 to 7.
  for (int i = 0; i < 4; ++i) plaintext[4 + i] = static_cast<std::uint8_t>(time >> (24 - 8 * i));
  std::copy(id->begin(), id->end(), plaintext.begin() + 8);

  std::array<std::uint8_t, tls::kAeadNonceLength> nonce{};
  // The nonce starts where the salt stops, so the two share no byte of the random.
  std::copy_n(hello.client_random.begin() + 20, nonce.size(), nonce.begin());
  tls::Bytes sealed;
  try {
    sealed = tls::aead_seal(tls::AeadKey{tls::AeadKind::Aes256Gcm, key}, nonce, hello.message, plaintext);
  } catch (const std::exception&) {
    tls::wipe(key);
    tls::wipe(auth_key);
    return std::unexpected(RealityError::reality("AES-GCM seal 失败"));
  }
  tls::wipe(key);
  // 16 plaintext bytes plus the 16-byte GCM tag must fill the field exactly, because the copy
  // below has no bound of its own.
  if (sealed.size() != kLength) {
    tls::wipe(auth_key);
    return std::unexpected(RealityError::reality("AES-GCM seal 失败"));
  }
  // Written last, so every error return above leaves the hello unchanged.
  std::copy(sealed.begin(), sealed.end(), session_id.begin());
  return auth_key;
}

Task<std::expected<tls::HandshakeResult, RealityError>> reality_handshake(
    asio::ip::tcp::socket socket, const tls::ClientHelloTemplate& hello_template,
    tls::X25519Key server_public_key, std::string short_id, std::string server_name,
    std::uint64_t time, tls::FinishedFlight finished) {
  const tls::ClientHelloTemplate own = hello_template.clone();
  std::array<std::uint8_t, 32> zero_session{};
  auto hello = tls::build_client_hello(own, tls::HelloParams{server_name, std::nullopt, zero_session});
  if (!hello) co_return std::unexpected(RealityError::tls(hello.error().display()));
  auto auth_key = seal_session_id(short_id, server_public_key, *hello, time);
  if (!auth_key) co_return std::unexpected(auth_key.error());
  // The policy wipes its copy of the key when it goes, however the handshake ends.
  const tls::CertPolicy policy = tls::CertPolicy::reality(server_name, *auth_key);
  tls::wipe(*auth_key);
  auto result = co_await tls::run_handshake(std::move(socket), std::move(*hello), policy, finished);
  if (!result) {
    const tls::TlsError& error = result.error();
    if (error.kind == tls::TlsError::Kind::Cert) {
      co_return std::unexpected(RealityError::reality(fmt::format("证书校验失败: {}", error.text)));
    }
    co_return std::unexpected(RealityError::tls(error.display()));
  }
  if (!result->reality_verified) co_return std::unexpected(RealityError::reality(std::string(kFallbackText)));
  co_return std::move(*result);
}

}  // namespace qm::reality
