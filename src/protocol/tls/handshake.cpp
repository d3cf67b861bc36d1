#include "protocol/tls/handshake.hpp"

#include <algorithm>
#include <cstring>

#include <brotli/decode.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "protocol/tls/wire.hpp"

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

constexpr SuiteParams kSuites[] = {
    {0x1301, "TLS_AES_128_GCM_SHA256", AeadKind::Aes128Gcm, HashKind::Sha256, 16, 32},
    {0x1302, "TLS_AES_256_GCM_SHA384", AeadKind::Aes256Gcm, HashKind::Sha384, 32, 48},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", AeadKind::ChaCha20Poly1305, HashKind::Sha256, 32, 32},
};

TlsError hs(std::string text) { return TlsError::handshake(std::move(text)); }

std::uint32_t u24_at(ByteView b, std::size_t at) {
  return std::uint32_t{b[at]} << 16 | std::uint32_t{b[at + 1]} << 8 | b[at + 2];
}

// RFC 8446, 4.4.3: what a server signs: 64 spaces, the context string, a zero byte, then
// the transcript hash.
constexpr auto kServerVerifyPrefix = [] {
  constexpr std::string_view context = "TLS 1.3, server CertificateVerify";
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

std::optional<SuiteParams> suite_params(std::uint16_t code) {
  for (const auto& s : kSuites) {
    if (s.code == code) return s;
  }
  return std::nullopt;
}

std::expected<ServerHelloInfo, TlsError> parse_server_hello(ByteView m) {
  const std::size_t n = m.size();
  if (n < 4 || m[0] != handshake_type::kServerHello) return std::unexpected(hs("ServerHello 消息头非法"));
  if (n != 4 + std::size_t{u24_at(m, 1)}) return std::unexpected(hs("ServerHello 长度不自洽"));
  if (n < 38) return std::unexpected(hs("ServerHello 截断"));
  if (m[4] != 0x03 || m[5] != 0x03) return std::unexpected(hs("ServerHello legacy_version 非法"));
  if (std::equal(m.begin() + 6, m.begin() + 38, std::begin(kHelloRetryRandom))) {
    return std::unexpected(
        hs("HelloRetryRequest 不支持（chrome 模板已预置 X25519 share，服务端不应 HRR）"));
  }
  if (n < 39 || n - 38 < 1 + std::size_t{m[38]} + 2 + 1) {
    return std::unexpected(hs("ServerHello session_id 截断"));
  }
  const std::size_t sid_len = m[38];
  ServerHelloInfo info;
  info.session_id.assign(m.begin() + 39, m.begin() + 39 + static_cast<std::ptrdiff_t>(sid_len));
  std::size_t pos = 39 + sid_len;
  info.cipher_suite = static_cast<std::uint16_t>(m[pos] << 8 | m[pos + 1]);
  if (m[pos + 2] != 0) return std::unexpected(hs("ServerHello 压缩方法非法"));
  pos += 3;
  if (n - pos < 2 || n - pos - 2 != (std::size_t{m[pos]} << 8 | m[pos + 1])) {
    return std::unexpected(hs("ServerHello 扩展长度不自洽"));
  }
  WireReader exts(m.subspan(pos + 2));
  if (exts.empty()) return std::unexpected(hs("服务端未确认 TLS 1.3"));
  bool tls13 = false;
  while (!exts.empty()) {
    if (exts.remaining() < 4) return std::unexpected(hs("ServerHello 扩展头截断"));
    const std::uint16_t type = *exts.u16();
    const std::uint16_t len = *exts.u16();
    auto body = exts.bytes(len);
    if (!body) return std::unexpected(hs("ServerHello 扩展体截断"));
    if (type == kExtSupportedVersions && len == 2) {
      if ((*body)[0] == 0x03 && (*body)[1] == 0x04) tls13 = true;
    } else if (type == kExtKeyShare && len != 0) {
      WireReader entries(*body);
      while (!entries.empty()) {
        if (entries.remaining() < 4) return std::unexpected(hs("key_share 截断"));
        const std::uint16_t group = *entries.u16();
        const std::uint16_t key_len = *entries.u16();
        auto key = entries.bytes(key_len);
        if (!key) return std::unexpected(hs("key_share 数据截断"));
        if (group == kGroupX25519 && key_len == kX25519Length) {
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
  const std::size_t context_len = b[0];
  if (context_len >= b.size()) return std::unexpected(hs("request_context 截断"));
  WireReader r(b.subspan(1 + context_len));
  auto list_len = r.u24();
  if (!list_len) return std::unexpected(hs("cert_list 截断"));
  if (*list_len != r.remaining()) return std::unexpected(hs("cert_list 长度不自洽"));
  std::vector<Der> out;
  while (!r.empty()) {
    auto len = r.u24();
    if (!len) return std::unexpected(hs("cert_entry 截断"));
    auto data = r.bytes(*len);
    if (!data) return std::unexpected(hs("cert_entry 内容截断"));
    auto ext_len = r.u16();
    if (!ext_len || !r.bytes(*ext_len)) return std::unexpected(hs("cert_entry 扩展头截断"));
    out.emplace_back(data->begin(), data->end());
  }
  return out;
}

std::expected<Bytes, TlsError> decompress_certificate_message(ByteView body) {
  WireReader r(body);
  auto algorithm = r.u16();
  auto uncompressed_len = r.u24();
  auto compressed_len = r.u24();
  if (!algorithm || !uncompressed_len || !compressed_len || *compressed_len != r.remaining() ||
      *compressed_len == 0) {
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
  const auto result = BrotliDecoderDecompress(r.rest().size(), r.rest().data(), &out_len, out.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_len != out.size()) {
    return std::unexpected(hs("CompressedCertificate 解压失败"));
  }
  return out;
}

TlsError parse_alert(ByteView content) {
  if (content.size() < 2) return hs("空告警记录");
  return hs(fmt::format("服务端告警: level={} desc={}", content[0], content[1]));
}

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

HandshakeState::~HandshakeState() {
  wipe(handshake_secret_);
  wipe(client_handshake_secret_);
  wipe(server_handshake_secret_);
  wipe(server_finished_key_);
}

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
  step_ = Step::AwaitServerHello;
  return record;
}

std::expected<void, TlsError> HandshakeState::on_server_hello(std::uint8_t type, ByteView content) {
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
  step_ = Step::EncryptedHandshake;
  return {};
}

std::expected<bool, TlsError> HandshakeState::on_encrypted_record(std::uint8_t type,
                                                                  ByteView content) {
  switch (type) {
    case content_type::kChangeCipherSpec:
      if (content.size() == 1 && content[0] == 0x01) return false;
      return std::unexpected(hs(fmt::format("加密期非预期记录类型 {}", type)));
    case content_type::kAlert:
      return std::unexpected(parse_alert(content));
    case content_type::kApplicationData:
      if (content.empty()) return false;
      return std::unexpected(hs(fmt::format("加密期非预期记录类型 {}", type)));
    case content_type::kHandshake:
      break;
    default:
      return std::unexpected(hs(fmt::format("加密期非预期记录类型 {}", type)));
  }
  pending_.insert(pending_.end(), content.begin(), content.end());
  std::size_t pos = 0;
  while (pending_.size() - pos >= 4) {
    const std::size_t len = u24_at(pending_, pos + 1);
    if (len > kMaxHandshakeMessage) return std::unexpected(TlsError::record(fmt::format("握手消息超长: {}", len)));
    if (pending_.size() - pos - 4 < len) break;
    const auto message = ByteView(pending_).subspan(pos, 4 + len);
    pos += 4 + len;
    if (auto r = on_message(message[0], message); !r) return std::unexpected(r.error());
    if (finished_) {
      pending_.clear();  // anything after the Finished is not ours to read
      step_ = Step::SendClientFinished;
      return true;
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  return false;
}

std::expected<void, TlsError> HandshakeState::on_message(std::uint8_t type, ByteView message) {
  const ByteView body = message.subspan(4);
  switch (type) {
    case handshake_type::kEncryptedExtensions:
      append_transcript(message);
      encrypted_extensions_seen_ = true;
      return {};
    case handshake_type::kCertificate:
    case handshake_type::kCompressedCertificate: {
      if (!encrypted_extensions_seen_) return std::unexpected(hs("EE 之前收到 Certificate"));
      // A compressed certificate stands in the transcript as it was sent (RFC 8879, 4).
      if (type == handshake_type::kCertificate) {
        if (auto r = on_certificate(body); !r) return r;
      } else {
        auto inflated = decompress_certificate_message(body);
        if (!inflated) return std::unexpected(inflated.error());
        if (auto r = on_certificate(*inflated); !r) return r;
      }
      append_transcript(message);
      return {};
    }
    case handshake_type::kCertificateVerify:
      if (certificates_.empty()) return std::unexpected(hs("证书之前收到 CertificateVerify"));
      if (auto r = on_certificate_verify(body); !r) return r;
      append_transcript(message);
      certificate_verified_ = true;
      return {};
    case handshake_type::kFinished:
      if (!certificates_.empty() && !certificate_verified_) {
        return std::unexpected(TlsError::cert("服务端未发送 CertificateVerify"));
      }
      if (auto r = on_finished(body); !r) return r;
      append_transcript(message);
      finished_ = true;
      return {};
    default:
      return std::unexpected(hs(fmt::format("握手期非预期消息类型 {}", type)));
  }
}

std::expected<void, TlsError> HandshakeState::on_certificate(ByteView body) {
  auto list = parse_certificate_message(body);
  if (!list) return std::unexpected(list.error());
  certificates_ = std::move(*list);
  certificate_verified_ = false;
  return {};
}

std::expected<void, TlsError> HandshakeState::on_certificate_verify(ByteView body) {
  WireReader r(body);
  auto scheme = r.u16();
  auto len = r.u16();
  auto signature = len ? r.bytes(*len) : std::nullopt;
  if (!scheme || !signature || !r.empty()) {
    return std::unexpected(TlsError::cert("CertificateVerify 格式非法"));
  }
  const Bytes content = certificate_verify_content(transcript_->snapshot());
  auto verified = verify_certificate_signature(certificates_.front(), *scheme, content, *signature);
  if (!verified) return std::unexpected(TlsError::cert(verified.error()));
  return {};
}

std::expected<void, TlsError> HandshakeState::on_finished(ByteView body) {
  const Bytes expected = hmac(suite_.hash, server_finished_key_, transcript_->snapshot());
  // Equal length first; then every byte is visited (CRYPTO_memcmp does not stop early).
  if (body.size() != expected.size() ||
      CRYPTO_memcmp(body.data(), expected.data(), expected.size()) != 0) {
    return std::unexpected(hs("服务端 Finished 验证失败"));
  }
  return {};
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
  step_ = Step::Done;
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

  auto client_hello = state.client_hello_record();
  if (!client_hello) co_return std::unexpected(client_hello.error());
  // Header, then message, each written in full.
  if (auto r = co_await write_all(socket, ByteView(*client_hello).first(kRecordHeaderLength)); !r) {
    co_return std::unexpected(r.error());
  }
  if (auto r = co_await write_all(socket, ByteView(*client_hello).subspan(kRecordHeaderLength)); !r) {
    co_return std::unexpected(r.error());
  }

  auto server_hello = co_await read_record(socket, nullptr);
  if (!server_hello) co_return std::unexpected(server_hello.error());
  if (auto r = state.on_server_hello(server_hello->type, server_hello->content); !r) {
    co_return std::unexpected(r.error());
  }

  for (;;) {
    auto record = co_await read_record(socket, &state.server_handshake_cipher());
    if (!record) co_return std::unexpected(record.error());
    if (!record->plaintext_change_cipher_spec) state.server_handshake_cipher().advance();
    auto done = state.on_encrypted_record(record->type, record->content);
    wipe(record->content);
    if (!done) co_return std::unexpected(done.error());
    if (*done) break;
  }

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
  HandshakeResult result;
  result.reality_verified = secrets->reality_verified;
  result.stream = std::make_unique<TlsStream>(std::move(socket),
                                              std::move(secrets->server_application),
                                              std::move(secrets->client_application), std::move(unsent));
  co_return result;
}

}  // namespace qm::tls
