#include "protocol/tls/handshake.hpp"

#include <algorithm>
#include <cstring>

#include <brotli/decode.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/model/wire.hpp"
#include "protocol/tls/record_io.hpp"

namespace qm::tls {
namespace {

// RFC 8446, 4.1.3: the random of a HelloRetryRequest.
constexpr std::uint8_t kHelloRetryRandom[32] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
constexpr std::uint16_t kExtSupportedVersions = 0x002b;
constexpr std::uint16_t kExtKeyShare = 0x0033;
constexpr std::uint16_t kGroupX25519 = 0x001d;
constexpr std::uint16_t kCertCompressionBrotli = 0x0002;  // RFC 8879, 3

// The last two columns are the key length and the hash length in bytes. They size the output of
// expand_label and the zero-filled inputs of the key schedule, so they must agree with the AEAD
// and hash beside them.
constexpr SuiteParams kSuites[] = {
    {0x1301, "TLS_AES_128_GCM_SHA256", AeadKind::Aes128Gcm, HashKind::Sha256, 16, 32},
    {0x1302, "TLS_AES_256_GCM_SHA384", AeadKind::Aes256Gcm, HashKind::Sha384, 32, 48},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", AeadKind::ChaCha20Poly1305, HashKind::Sha256, 32, 32},
};

TlsError hs(std::string text) { return TlsError::handshake(std::move(text)); }

// RFC 8446, 6.2: unexpected_message, for a message the current state does not take.
TlsError unexpected_message(std::uint8_t type) {
  return hs(fmt::format("握手期非预期消息类型 {}", type));
}

// RFC 8446, 4.4.3: what a server signs: 64 spaces, the context string, a zero byte, then
// the transcript hash.
constexpr auto kServerVerifyPrefix = [] {
  constexpr std::string_view context = "TLS 1.3, server CertificateVerify";
  // 64 spaces, 33 characters of context and the zero byte make 98 bytes; with a SHA-256 transcript
  // hash the signed content is 130 bytes.
  std::array<std::uint8_t, 64 + context.size() + 1> prefix{};
  for (std::size_t i = 0; i < 64; ++i) prefix[i] = 0x20;
  for (std::size_t i = 0; i < context.size(); ++i) prefix[64 + i] = static_cast<std::uint8_t>(context[i]);
  prefix[64 + context.size()] = 0;
  return prefix;
}();

Bytes certificate_verify_content(const Bytes& transcript_hash) {
  Bytes content(kServerVerifyPrefix.begin(), kServerVerifyPrefix.end());
  content.insert(content.end(), transcript_hash.begin(), transcript_hash.end());
  return content;
}

}  // namespace

// Gives nullopt for a code outside the table, which on_server_hello turns into a handshake error.
std::optional<SuiteParams> suite_params(std::uint16_t code) {
  for (const auto& s : kSuites) {
    if (s.code == code) return s;
  }
  return std::nullopt;
}

std::expected<ServerHelloInfo, TlsError> parse_server_hello(ByteView m) {
  WireReader r(m);
  const auto type = r.u8();
  const auto length = r.u24();
  if (!type || !length || *type != handshake_type::kServerHello) {
    return std::unexpected(hs("ServerHello 消息头非法"));
  }
  if (*length != r.remaining()) return std::unexpected(hs("ServerHello 长度不自洽"));
  const auto legacy_version = r.u16();
  const auto random = r.bytes(32);
  if (!legacy_version || !random) return std::unexpected(hs("ServerHello 截断"));
  if (*legacy_version != 0x0303) return std::unexpected(hs("ServerHello legacy_version 非法"));
  if (std::equal(random->begin(), random->end(), std::begin(kHelloRetryRandom))) {
    return std::unexpected(
        hs("HelloRetryRequest 不支持（chrome 模板已预置 X25519 share，服务端不应 HRR）"));
  }
  const auto session_id = r.u8_prefixed();
  const auto cipher_suite = r.u16();
  const auto compression = r.u8();
  if (!session_id || !cipher_suite || !compression) {
    return std::unexpected(hs("ServerHello session_id 截断"));
  }
  if (*compression != 0) return std::unexpected(hs("ServerHello 压缩方法非法"));
  const auto extensions = r.u16_prefixed();
  if (!extensions || !r.empty()) return std::unexpected(hs("ServerHello 扩展长度不自洽"));
  if (extensions->empty()) return std::unexpected(hs("服务端未确认 TLS 1.3"));

  ServerHelloInfo info;
  info.session_id.assign(session_id->begin(), session_id->end());
  info.cipher_suite = *cipher_suite;
  bool tls13 = false;
  WireReader exts(*extensions);
  while (!exts.empty()) {
    const auto ext_type = exts.u16();
    if (!ext_type || exts.remaining() < 2) return std::unexpected(hs("ServerHello 扩展头截断"));
    const auto body = exts.u16_prefixed();
    if (!body) return std::unexpected(hs("ServerHello 扩展体截断"));
    if (*ext_type == kExtSupportedVersions) {
      // Only a body of exactly one version counts; any other length is skipped.
      WireReader version(*body);
      if (version.u16() == 0x0304 && version.empty()) tls13 = true;
    } else if (*ext_type == kExtKeyShare && !body->empty()) {
      WireReader entries(*body);
      while (!entries.empty()) {
        const auto group = entries.u16();
        if (!group || entries.remaining() < 2) return std::unexpected(hs("key_share 截断"));
        const auto key = entries.u16_prefixed();
        if (!key) return std::unexpected(hs("key_share 数据截断"));
        if (*group == kGroupX25519 && key->size() == kX25519Length) {
          X25519Key share{};
          std::copy(key->begin(), key->end(), share.begin());
          info.x25519_share = share;
        }
      }
    }
  }
  if (!tls13) return std::unexpected(hs("服务端未确认 TLS 1.3"));
  return info;
}

std::expected<X25519Key, TlsError> require_x25519_share(const ServerHelloInfo& info) {
  if (!info.x25519_share) return std::unexpected(hs("ServerHello 无 X25519 key_share"));
  return *info.x25519_share;
}

std::expected<std::vector<Der>, TlsError> parse_certificate_message(ByteView b) {
  if (b.empty()) return std::unexpected(hs("Certificate 消息为空"));
  WireReader r(b);
  // The certificate_request_context is skipped unread.
  if (!r.u8_prefixed()) return std::unexpected(hs("request_context 截断"));
  if (r.remaining() < 3) return std::unexpected(hs("cert_list 截断"));
  const auto list = r.u24_prefixed();
  if (!list || !r.empty()) return std::unexpected(hs("cert_list 长度不自洽"));
  std::vector<Der> out;
  WireReader entries(*list);
  while (!entries.empty()) {
    if (entries.remaining() < 3) return std::unexpected(hs("cert_entry 截断"));
    const auto data = entries.u24_prefixed();
    if (!data) return std::unexpected(hs("cert_entry 内容截断"));
    // The entry's extensions are skipped unread.
    if (!entries.u16_prefixed()) return std::unexpected(hs("cert_entry 扩展头截断"));
    out.emplace_back(data->begin(), data->end());
  }
  return out;
}

std::expected<Bytes, TlsError> decompress_certificate_message(ByteView body) {
  WireReader r(body);
  const auto algorithm = r.u16();
  const auto uncompressed_len = r.u24();
  const auto compressed = r.u24_prefixed();
  if (!algorithm || !uncompressed_len || !compressed || !r.empty() || compressed->empty()) {
    return std::unexpected(hs("CompressedCertificate 格式非法"));
  }
  if (*algorithm != kCertCompressionBrotli) {
    return std::unexpected(hs(fmt::format("CompressedCertificate 算法不支持 {}", *algorithm)));
  }
  if (*uncompressed_len > kMaxUncompressedCertificate) {
    return std::unexpected(hs(fmt::format("CompressedCertificate 解压后超长: {}", *uncompressed_len)));
  }
  // The output buffer has exactly the announced size, so a stream that inflates further
  // fails instead of growing without bound.
  Bytes out(*uncompressed_len);
  std::size_t out_len = out.size();
  const auto result = BrotliDecoderDecompress(compressed->size(), compressed->data(), &out_len, out.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_len != out.size()) {
    return std::unexpected(hs("CompressedCertificate 解压失败"));
  }
  return out;
}

// The result is an error in either case: an alert ends the handshake whatever its level.
TlsError parse_alert(ByteView content) {
  if (content.size() < 2) return hs("空告警记录");
  return hs(fmt::format("服务端告警: level={} desc={}", content[0], content[1]));
}

// Prepends the 4-byte handshake header, type and 24-bit length. A Finished under SHA-384 is
// therefore 4 + 48 = 52 bytes.
Bytes handshake_message(std::uint8_t type, ByteView body) {
  Bytes out;
  out.reserve(4 + body.size());
  WireWriter w(out);
  w.u8(type);
  w.u24(static_cast<std::uint32_t>(body.size()));
  w.bytes(body);
  return out;
}

// ---- HandshakeState ----

HandshakeState::HandshakeState(BuiltHello hello, const CertPolicy& policy)
    : hello_(std::move(hello)), policy_(policy) {}

// Runs on failed handshakes as well, so the handshake secrets are overwritten whichever step
// returned the error.
HandshakeState::~HandshakeState() {
  wipe(handshake_secret_);
  wipe(client_handshake_secret_);
  wipe(server_handshake_secret_);
  wipe(server_finished_key_);
}

// transcript_ is empty until on_server_hello has chosen the hash; calling this earlier would
// dereference an empty optional.
void HandshakeState::append_transcript(ByteView message) { transcript_->update(message); }

std::expected<Bytes, TlsError> HandshakeState::client_hello_record() {
  const auto& m = hello_.message;
  if (m.size() >= kMaxClientHello + 1) return std::unexpected(TlsError::record("记录超长"));
  Bytes record;
  record.reserve(kRecordHeaderLength + m.size());
  WireWriter w(record);
  w.u8(content_type::kHandshake);
  w.u16(0x0303);
  w.u16(static_cast<std::uint16_t>(m.size()));
  w.bytes(m);
  state_ = ClientState::ReadServerHello;
  return record;
}

std::expected<ClientState, TlsError> HandshakeState::on_server_hello(std::uint8_t type,
                                                                     ByteView content) {
  if (type == content_type::kAlert) return std::unexpected(parse_alert(content));
  if (type != content_type::kHandshake) {
    return std::unexpected(hs(fmt::format("期望 ServerHello，收到类型 {}", type)));
  }
  auto info = parse_server_hello(content);
  if (!info) return std::unexpected(info.error());

  const auto& m = hello_.message;
  const bool echoed =
      info->session_id.size() == kHelloSessionIdLength && m.size() >= kHelloSessionIdOffset + 32 &&
      std::equal(info->session_id.begin(), info->session_id.end(), m.begin() + kHelloSessionIdOffset);
  if (!echoed) return std::unexpected(hs("session_id 回显不一致"));
  auto suite = suite_params(info->cipher_suite);
  if (!suite) {
    return std::unexpected(hs(fmt::format("服务端选择了不支持的套件 0x{:04x}", info->cipher_suite)));
  }
  suite_ = *suite;
  auto share = require_x25519_share(*info);
  if (!share) return std::unexpected(share.error());
  empty_hash_ = digest(suite_.hash, {});
  X25519Key shared = x25519_shared(hello_.private_key, *share);
  if (shared == X25519Key{}) return std::unexpected(hs("ECDH 共享秘密不合规格"));

  // RFC 8446, 7.1.
  const Bytes zeros(suite_.hash_length, 0);
  Bytes early = hkdf_extract(suite_.hash, zeros, zeros);
  Bytes derived = derive_secret(suite_.hash, early, "derived", empty_hash_);
  handshake_secret_ = hkdf_extract(suite_.hash, derived, shared);
  wipe(shared);
  wipe(early);
  wipe(derived);

  transcript_.emplace(suite_.hash);
  append_transcript(m);
  append_transcript(content);
  const Bytes th = transcript_->snapshot();
  client_handshake_secret_ = derive_secret(suite_.hash, handshake_secret_, "c hs traffic", th);
  server_handshake_secret_ = derive_secret(suite_.hash, handshake_secret_, "s hs traffic", th);

  auto key = expand_label(suite_.hash, server_handshake_secret_, "key", suite_.key_length);
  auto iv = expand_label(suite_.hash, server_handshake_secret_, "iv", kAeadNonceLength);
  auto finished = expand_label(suite_.hash, server_handshake_secret_, "finished", suite_.hash_length);
  if (!key) return std::unexpected(key.error());
  if (!iv) return std::unexpected(iv.error());
  if (!finished) return std::unexpected(finished.error());
  server_finished_key_ = std::move(*finished);
  AeadKey aead{suite_.aead, std::move(*key)};
  server_handshake_cipher_.emplace(aead, *iv, AeadContext::Direction::Open);
  wipe(aead.key);
  wipe(*iv);
  state_ = ClientState::ReadEncryptedExtensions;
  return state_;
}

std::expected<ClientState, TlsError> HandshakeState::on_encrypted_record(std::uint8_t type,
                                                                         ByteView content) {
  switch (type) {
    case content_type::kChangeCipherSpec:
      if (content.size() == 1 && content[0] == 0x01) return state_;
      return std::unexpected(hs(fmt::format("加密期非预期记录类型 {}", type)));
    case content_type::kAlert:
      return std::unexpected(parse_alert(content));
    case content_type::kApplicationData:
      if (content.empty()) return state_;
      return std::unexpected(hs(fmt::format("加密期非预期记录类型 {}", type)));
    case content_type::kHandshake:
      break;
    default:
      return std::unexpected(hs(fmt::format("加密期非预期记录类型 {}", type)));
  }
  pending_.insert(pending_.end(), content.begin(), content.end());
  WireReader messages(pending_);
  for (;;) {
    // A message's length is judged at its header, before any of its body is held.
    if (const auto len = announced_message_length(messages); len && *len > kMaxHandshakeMessage) {
      return std::unexpected(TlsError::record(fmt::format("握手消息超长: {}", *len)));
    }
    const auto message = take_handshake_message(messages);
    if (!message) break;
    auto next = on_message(*message);
    if (!next) return std::unexpected(next.error());
    state_ = *next;
    if (state_ == ClientState::SendClientFinished) {
      pending_.clear();  // anything after the Finished is not ours to read
      return state_;
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(messages.position()));
  return state_;
}

std::expected<ClientState, TlsError> HandshakeState::on_message(ByteView message) {
  switch (state_) {
    case ClientState::ReadEncryptedExtensions: return read_encrypted_extensions(message);
    case ClientState::ReadCertificate: return read_certificate(message);
    case ClientState::ReadCertificateVerify: return read_certificate_verify(message);
    case ClientState::ReadServerFinished: return read_server_finished(message);
    case ClientState::SendClientHello:
    case ClientState::ReadServerHello:
    case ClientState::SendClientFinished:
    case ClientState::Done: break;
  }
  return std::unexpected(unexpected_message(message[0]));
}

std::expected<ClientState, TlsError> HandshakeState::read_encrypted_extensions(ByteView message) {
  switch (message[0]) {
    case handshake_type::kEncryptedExtensions:
      // Its content is not examined: nothing the client offered needs an answer read here.
      append_transcript(message);
      return ClientState::ReadCertificate;
    case handshake_type::kCertificate:
    case handshake_type::kCompressedCertificate:
      return std::unexpected(hs("EE 之前收到 Certificate"));
    case handshake_type::kCertificateVerify:
      return std::unexpected(hs("证书之前收到 CertificateVerify"));
    default:
      return std::unexpected(unexpected_message(message[0]));
  }
}

std::expected<ClientState, TlsError> HandshakeState::read_certificate(ByteView message) {
  const ByteView body = message.subspan(4);
  switch (message[0]) {
    case handshake_type::kCertificate:
    case handshake_type::kCompressedCertificate: {
      // A compressed certificate stands in the transcript as it was sent (RFC 8879, 4).
      std::expected<Bytes, TlsError> inflated;
      if (message[0] == handshake_type::kCompressedCertificate) {
        inflated = decompress_certificate_message(body);
        if (!inflated) return std::unexpected(inflated.error());
      }
      auto list = parse_certificate_message(message[0] == handshake_type::kCertificate ? body : ByteView(*inflated));
      if (!list) return std::unexpected(list.error());
      certificates_ = std::move(*list);
      append_transcript(message);
      // With no certificate there is nothing to verify; finish() refuses the empty list.
      return certificates_.empty() ? ClientState::ReadServerFinished : ClientState::ReadCertificateVerify;
    }
    case handshake_type::kCertificateVerify:
      return std::unexpected(hs("证书之前收到 CertificateVerify"));
    case handshake_type::kFinished:
      // No certificate at all: the Finished is still judged first, the missing certificate
      // after it, in finish().
      return read_server_finished(message);
    default:
      return std::unexpected(unexpected_message(message[0]));
  }
}

std::expected<ClientState, TlsError> HandshakeState::read_certificate_verify(ByteView message) {
  switch (message[0]) {
    case handshake_type::kCertificateVerify: {
      WireReader r(message.subspan(4));
      const auto scheme = r.u16();
      const auto signature = r.u16_prefixed();
      if (!scheme || !signature || !r.empty()) {
        return std::unexpected(TlsError::cert("CertificateVerify 格式非法"));
      }
      const Bytes content = certificate_verify_content(transcript_->snapshot());
      auto verified = verify_certificate_signature(certificates_.front(), *scheme, content, *signature);
      if (!verified) return std::unexpected(TlsError::cert(verified.error()));
      append_transcript(message);
      return ClientState::ReadServerFinished;
    }
    case handshake_type::kFinished:
      return std::unexpected(TlsError::cert("服务端未发送 CertificateVerify"));
    default:
      return std::unexpected(unexpected_message(message[0]));
  }
}

std::expected<ClientState, TlsError> HandshakeState::read_server_finished(ByteView message) {
  switch (message[0]) {
    case handshake_type::kFinished: {
      const ByteView body = message.subspan(4);
      const Bytes expected = hmac(suite_.hash, server_finished_key_, transcript_->snapshot());
      // Equal length first; then every byte is visited (CRYPTO_memcmp does not stop early).
      if (body.size() != expected.size() ||
          CRYPTO_memcmp(body.data(), expected.data(), expected.size()) != 0) {
        return std::unexpected(hs("服务端 Finished 验证失败"));
      }
      append_transcript(message);
      return ClientState::SendClientFinished;
    }
    case handshake_type::kCertificateVerify:
      // After an empty Certificate there is no key to verify with.
      if (certificates_.empty()) return std::unexpected(hs("证书之前收到 CertificateVerify"));
      return std::unexpected(unexpected_message(message[0]));
    default:
      return std::unexpected(unexpected_message(message[0]));
  }
}

std::expected<HandshakeSecrets, TlsError> HandshakeState::finish() {
  auto verdict = verify_server_certificate(certificates_, policy_);
  if (!verdict) return std::unexpected(verdict.error());
  if (certificates_.empty()) return std::unexpected(TlsError::cert("服务端未提供证书"));

  HandshakeSecrets out;
  out.reality_verified = *verdict;
  const Bytes th = transcript_->snapshot();
  auto finished_key = expand_label(suite_.hash, client_handshake_secret_, "finished", suite_.hash_length);
  auto key = expand_label(suite_.hash, client_handshake_secret_, "key", suite_.key_length);
  auto iv = expand_label(suite_.hash, client_handshake_secret_, "iv", kAeadNonceLength);
  if (!finished_key) return std::unexpected(finished_key.error());
  if (!key) return std::unexpected(key.error());
  if (!iv) return std::unexpected(iv.error());
  const Bytes verify_data = hmac(suite_.hash, *finished_key, th);
  const Bytes client_finished = handshake_message(handshake_type::kFinished, verify_data);
  {
    AeadKey aead{suite_.aead, std::move(*key)};
    RecordCipher cipher(aead, *iv, AeadContext::Direction::Seal);
    seal_records(cipher, content_type::kHandshake, client_finished, out.client_finished_records);
    wipe(aead.key);
  }
  wipe(*finished_key);
  wipe(*iv);

  const Bytes zeros(suite_.hash_length, 0);
  Bytes derived = derive_secret(suite_.hash, handshake_secret_, "derived", empty_hash_);
  Bytes master = hkdf_extract(suite_.hash, derived, zeros);
  out.client_application = {suite_.aead, suite_.hash,
                            derive_secret(suite_.hash, master, "c ap traffic", th)};
  out.server_application = {suite_.aead, suite_.hash,
                            derive_secret(suite_.hash, master, "s ap traffic", th)};
  wipe(derived);
  wipe(master);
  append_transcript(client_finished);
  state_ = ClientState::Done;
  return out;
}

// ---- The driver ----

Task<std::expected<HandshakeResult, TlsError>> tls_handshake(
    asio::ip::tcp::socket socket, const ClientHelloTemplate& hello_template,
    const std::string& server_name, const CertPolicy& policy, FinishedFlight finished) {
  const ClientHelloTemplate own = hello_template.clone();
  auto hello = build_client_hello(own, HelloParams{server_name, std::nullopt, std::nullopt});
  if (!hello) co_return std::unexpected(hello.error());
  co_return co_await run_handshake(std::move(socket), std::move(*hello), policy, finished);
}

Task<std::expected<HandshakeResult, TlsError>> run_handshake(asio::ip::tcp::socket socket,
                                                             BuiltHello hello,
                                                             const CertPolicy& policy,
                                                             FinishedFlight finished) {
  HandshakeState state(std::move(hello), policy);
  HandshakeResult result;
  // Each turn does the socket's part of the current state; the state's own function decides
  // which state follows.
  for (;;) {
    switch (state.state()) {
      case ClientState::SendClientHello: {
        auto record = state.client_hello_record();
        if (!record) co_return std::unexpected(record.error());
        // The record in one write: with Nagle off a header written alone would leave as a
        // 5-byte segment of its own, which no browser sends.
        if (auto r = co_await write_all(socket, *record); !r) co_return std::unexpected(r.error());
        break;
      }
      case ClientState::ReadServerHello: {
        auto record = co_await read_record(socket, nullptr);
        if (!record) co_return std::unexpected(record.error());
        if (auto r = state.on_server_hello(record->type, record->content); !r) {
          co_return std::unexpected(r.error());
        }
        break;
      }
      case ClientState::ReadEncryptedExtensions:
      case ClientState::ReadCertificate:
      case ClientState::ReadCertificateVerify:
      case ClientState::ReadServerFinished: {
        auto record = co_await read_record(socket, &state.server_handshake_cipher());
        if (!record) co_return std::unexpected(record.error());
        if (!record->plaintext_change_cipher_spec) state.server_handshake_cipher().advance();
        auto next = state.on_encrypted_record(record->type, record->content);
        wipe(record->content);
        if (!next) co_return std::unexpected(next.error());
        break;
      }
      case ClientState::SendClientFinished: {
        auto secrets = state.finish();
        if (!secrets) co_return std::unexpected(secrets.error());
        Bytes unsent;
        if (finished == FinishedFlight::Alone) {
          if (auto r = co_await write_all(socket, secrets->client_finished_records); !r) {
            co_return std::unexpected(r.error());
          }
        } else {
          unsent = std::move(secrets->client_finished_records);
        }
        result.reality_verified = secrets->reality_verified;
        result.stream = std::make_unique<TlsStream>(std::move(socket),
                                                    std::move(secrets->server_application),
                                                    std::move(secrets->client_application), std::move(unsent));
        break;
      }
      case ClientState::Done:
        co_return result;
    }
  }
}

}  // namespace qm::tls
