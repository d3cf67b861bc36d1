// The handshake's states with byte fixtures: ServerHello and Certificate parsing, and whole
// server flights, in order and out of it, fed to HandshakeState by a synthetic server that
// runs the same key schedule.

#include "protocol/tls/handshake.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "core/model/wire.hpp"
#include "support/peers.hpp"

namespace qm::tls {
namespace {

Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes u16(std::uint16_t v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }

Bytes extension(std::uint16_t type, ByteView body) {
  return cat({u16(type), u16(static_cast<std::uint16_t>(body.size())), body});
}

Bytes supported_versions_ext() { return extension(0x002b, Bytes{0x03, 0x04}); }
Bytes key_share_ext(std::uint16_t group, ByteView key) {
  return extension(0x0033, cat({u16(group), u16(static_cast<std::uint16_t>(key.size())), key}));
}

// A ServerHello message (with its header) from its parts.
Bytes server_hello(ByteView session_id, std::uint16_t suite, ByteView extensions,
                   std::uint8_t random_byte = 0x11) {
  Bytes body = cat({Bytes{0x03, 0x03}, Bytes(32, random_byte),
                    Bytes{static_cast<std::uint8_t>(session_id.size())}, session_id, u16(suite),
                    Bytes{0x00}, u16(static_cast<std::uint16_t>(extensions.size())), extensions});
  return handshake_message(handshake_type::kServerHello, body);
}

TEST(ParseServerHello, TestsRunInOrder) {
  const Bytes sid(32, 0xAA);
  const Bytes key(32, 0x09);
  const Bytes good = server_hello(sid, 0x1301, cat({supported_versions_ext(), key_share_ext(0x001d, key)}));
  struct Case {
    const char* what;
    Bytes message;
    const char* text;
  };
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes m = good;
    m[at] = value;
    return m;
  };
  Bytes hrr = good;
  const std::uint8_t hrr_random[] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                     0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                     0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
  std::copy(std::begin(hrr_random), std::end(hrr_random), hrr.begin() + 6);
  hrr[4] = 0x03;
  Bytes hrr_bad_version = hrr;
  hrr_bad_version[5] = 0x01;
  auto truncated_to = [&](std::size_t n) {
    Bytes m(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    const std::size_t len = n - 4;
    m[1] = std::uint8_t(len >> 16);
    m[2] = std::uint8_t(len >> 8);
    m[3] = std::uint8_t(len);
    return m;
  };
  const Case cases[] = {
      {"wrong type", with(0, 1), "ServerHello 消息头非法"},
      {"three bytes", Bytes{2, 0, 0}, "ServerHello 消息头非法"},
      {"length", with(3, good[3] + 1), "ServerHello 长度不自洽"},
      {"short", truncated_to(30), "ServerHello 截断"},
      {"version", with(5, 0x04), "ServerHello legacy_version 非法"},
      {"version before HRR", hrr_bad_version, "ServerHello legacy_version 非法"},
      {"HRR", hrr, "HelloRetryRequest 不支持（chrome 模板已预置 X25519 share，服务端不应 HRR）"},
      {"no session id byte", truncated_to(38), "ServerHello session_id 截断"},
      {"session id past end", truncated_to(40), "ServerHello session_id 截断"},
      {"compression", with(39 + 32 + 2, 1), "ServerHello 压缩方法非法"},
      {"ends after compression", truncated_to(39 + 32 + 3), "ServerHello 扩展长度不自洽"},
      {"one byte of extensions length", truncated_to(39 + 32 + 4), "ServerHello 扩展长度不自洽"},
      {"no extensions", server_hello(sid, 0x1301, {}), "服务端未确认 TLS 1.3"},
      {"extension header", server_hello(sid, 0x1301, Bytes{0x00, 0x2b, 0x00}), "ServerHello 扩展头截断"},
      {"extension body", server_hello(sid, 0x1301, Bytes{0x00, 0x2b, 0x00, 0x05, 0x03}),
       "ServerHello 扩展体截断"},
      {"key share header", server_hello(sid, 0x1301, extension(0x0033, Bytes{0x00, 0x1d})), "key_share 截断"},
      {"key share data", server_hello(sid, 0x1301, extension(0x0033, Bytes{0x00, 0x1d, 0x00, 0x20, 0x01})),
       "key_share 数据截断"},
      {"TLS 1.2 only", server_hello(sid, 0x1301, extension(0x002b, Bytes{0x03, 0x03})), "服务端未确认 TLS 1.3"},
      {"versions of wrong length skipped", server_hello(sid, 0x1301, extension(0x002b, Bytes{0x03, 0x04, 0x00})),
       "服务端未确认 TLS 1.3"},
  };
  for (const auto& c : cases) {
    auto r = parse_server_hello(c.message);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), TlsError::handshake(c.text)) << c.what;
  }

  auto ok = parse_server_hello(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->session_id, sid);
  EXPECT_EQ(ok->cipher_suite, 0x1301);
  ASSERT_TRUE(ok->x25519_share);
  EXPECT_EQ(Bytes(ok->x25519_share->begin(), ok->x25519_share->end()), key);

  // Without a key share, or with only a secp256r1 one, parsing succeeds but no share is taken.
  for (const Bytes& exts : {supported_versions_ext(),
                            cat({supported_versions_ext(), key_share_ext(0x0017, Bytes(65, 4))})}) {
    auto r = parse_server_hello(server_hello(sid, 0x1301, exts));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->x25519_share);
    EXPECT_EQ(require_x25519_share(*r).error(), TlsError::handshake("ServerHello 无 X25519 key_share"));
  }
  // With an X25519 entry among others, the X25519 key is used.
  auto mixed = parse_server_hello(server_hello(
      sid, 0x1301,
      cat({supported_versions_ext(),
           extension(0x0033, cat({u16(0x0017), u16(2), Bytes{4, 4}, u16(0x001d), u16(32), key}))})));
  ASSERT_TRUE(mixed && mixed->x25519_share);
  EXPECT_EQ(Bytes(mixed->x25519_share->begin(), mixed->x25519_share->end()), key);
}

Bytes certificate_body(const std::vector<Bytes>& certs) {
  Bytes list;
  for (const auto& c : certs) {
    list.push_back(std::uint8_t(c.size() >> 16));
    list.push_back(std::uint8_t(c.size() >> 8));
    list.push_back(std::uint8_t(c.size()));
    list.insert(list.end(), c.begin(), c.end());
    list.insert(list.end(), {0x00, 0x00});
  }
  return cat({Bytes{0x00, std::uint8_t(list.size() >> 16), std::uint8_t(list.size() >> 8),
                    std::uint8_t(list.size())},
              list});
}

TEST(ParseCertificateMessage, ReadsEntriesAndRefusesTruncation) {
  const Bytes two = certificate_body({Bytes{1, 2, 3}, Bytes{4}});
  auto ok = parse_certificate_message(two);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<Der>{Der{1, 2, 3}, Der{4}}));
  auto empty = parse_certificate_message(Bytes{0x00, 0x00, 0x00, 0x00});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Case {
    Bytes body;
    const char* text;
  };
  const Case cases[] = {
      {{}, "Certificate 消息为空"},
      {{0x01}, "request_context 截断"},
      {{0x00, 0x00, 0x00}, "cert_list 截断"},
      {{0x00, 0x00, 0x00, 0x02, 0x00}, "cert_list 长度不自洽"},
      {{0x00, 0x00, 0x00, 0x02, 0x00, 0x00}, "cert_entry 截断"},
      {{0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x02, 0x01}, "cert_entry 内容截断"},
      {{0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x01, 0x01, 0x00}, "cert_entry 扩展头截断"},
      {{0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x01, 0x01, 0x00, 0x05, 0xEE}, "cert_entry 扩展头截断"},
  };
  for (const auto& c : cases) {
    auto r = parse_certificate_message(c.body);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), TlsError::handshake(c.text));
  }
}

TEST(ParseAlert, AlwaysAFailure) {
  EXPECT_EQ(parse_alert(Bytes{2, 40}), TlsError::handshake("服务端告警: level=2 desc=40"));
  EXPECT_EQ(parse_alert(Bytes{1, 0}), TlsError::handshake("服务端告警: level=1 desc=0"));
  EXPECT_EQ(parse_alert(Bytes{2}), TlsError::handshake("空告警记录"));
}

Bytes brotli(ByteView data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  Bytes out(size);
  EXPECT_EQ(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                  data.size(), data.data(), &size, out.data()),
            BROTLI_TRUE);
  out.resize(size);
  return out;
}

Bytes compressed_certificate(std::uint16_t algorithm, std::uint32_t uncompressed, ByteView data) {
  Bytes out = u16(algorithm);
  WireWriter w(out);
  w.u24(uncompressed);
  w.u24(static_cast<std::uint32_t>(data.size()));
  w.bytes(data);
  return out;
}

TEST(CompressedCertificate, InflatesWithinItsBound) {
  const Bytes body = certificate_body({Bytes(3000, 0x30), Bytes(2000, 0x31)});
  const Bytes packed = brotli(body);
  auto ok = decompress_certificate_message(compressed_certificate(2, static_cast<std::uint32_t>(body.size()), packed));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, body);

  // A bomb: far more output than the bound allows, refused before inflating.
  const Bytes zeros(kMaxUncompressedCertificate + 1, 0);
  const Bytes bomb = brotli(zeros);
  struct Case {
    Bytes message;
    const char* text;
  };
  const Case cases[] = {
      {compressed_certificate(1, 10, packed), "CompressedCertificate 算法不支持 1"},
      {compressed_certificate(2, static_cast<std::uint32_t>(zeros.size()), bomb),
       "CompressedCertificate 解压后超长: 1048577"},
      {compressed_certificate(2, static_cast<std::uint32_t>(body.size() - 1), packed), "CompressedCertificate 解压失败"},
      {compressed_certificate(2, static_cast<std::uint32_t>(body.size() + 1), packed), "CompressedCertificate 解压失败"},
      {compressed_certificate(2, 10, Bytes{1, 2, 3}), "CompressedCertificate 解压失败"},
      {Bytes{0x00, 0x02, 0x00}, "CompressedCertificate 格式非法"},
  };
  for (const auto& c : cases) {
    auto r = decompress_certificate_message(c.message);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), TlsError::handshake(c.text));
  }
}

// ---- Whole server flights ----

struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };

struct ServerIdentity {
  Bytes der;
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
};

ServerIdentity load_identity(const test::TestIdentity& id) {
  ServerIdentity out;
  FILE* f = std::fopen(id.cert.string().c_str(), "r");
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  out.der.assign(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  f = std::fopen(id.key.string().c_str(), "r");
  out.key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return out;
}

// The server side of the key schedule, kept alongside the client's state.
class SyntheticServer {
 public:
  SyntheticServer(const BuiltHello& hello, const SuiteParams& suite) : suite_(suite) {
    private_key_.fill(0x5A);
    transcript_ = hello.message;
  }

  X25519Key public_key() const { return x25519_public_key(private_key_); }

  Bytes hello(const BuiltHello& client) {
    Bytes message = server_hello(ByteView(client.message).subspan(kHelloSessionIdOffset, 32), suite_.code,
                                 cat({supported_versions_ext(), key_share_ext(0x001d, public_key())}));
    transcript_.insert(transcript_.end(), message.begin(), message.end());
    const X25519Key shared = x25519_shared(private_key_, client.public_key);
    const Bytes zeros(suite_.hash_length, 0);
    const Bytes early = hkdf_extract(suite_.hash, zeros, zeros);
    const Bytes derived = derive_secret(suite_.hash, early, "derived", digest(suite_.hash, {}));
    const Bytes hs = hkdf_extract(suite_.hash, derived, shared);
    const Bytes server_hs = derive_secret(suite_.hash, hs, "s hs traffic", digest(suite_.hash, transcript_));
    finished_key_ = hkdf_expand_label(suite_.hash, server_hs, "finished", {}, suite_.hash_length);
    return message;
  }

  // A message the server sends, joined to the transcript.
  Bytes send(std::uint8_t type, ByteView body) {
    Bytes message = handshake_message(type, body);
    transcript_.insert(transcript_.end(), message.begin(), message.end());
    return message;
  }

  Bytes certificate_verify(EVP_PKEY* key, std::uint16_t scheme) {
    std::string text(64, ' ');
    text += "TLS 1.3, server CertificateVerify";
    text.push_back('\0');
    const Bytes th = digest(suite_.hash, transcript_);
    Bytes content = cat({ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), th});
    const EVP_MD* md = scheme == 0x0807 ? nullptr
                       : (scheme == 0x0503 || scheme == 0x0805 || scheme == 0x0501) ? EVP_sha384()
                       : (scheme == 0x0806 || scheme == 0x0601) ? EVP_sha512() : EVP_sha256();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, md, nullptr, key);
    if (scheme >= 0x0804 && scheme <= 0x0806) {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    std::size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, content.data(), content.size());
    Bytes sig(len);
    EVP_DigestSign(ctx, sig.data(), &len, content.data(), content.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return send(handshake_type::kCertificateVerify,
                cat({u16(scheme), u16(static_cast<std::uint16_t>(sig.size())), sig}));
  }

  Bytes finished(int tamper_last = 0, bool short_by_one = false) {
    Bytes verify = hmac(suite_.hash, finished_key_, digest(suite_.hash, transcript_));
    verify.back() ^= static_cast<std::uint8_t>(tamper_last);
    if (short_by_one) verify.pop_back();
    return send(handshake_type::kFinished, verify);
  }

 private:
  SuiteParams suite_;
  X25519Key private_key_{};
  Bytes transcript_;
  Bytes finished_key_;
};

class HandshakeFlight : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempFolder();
    test::TestPki pki(dir_->path());
    for (auto kind : {test::KeyKind::Rsa, test::KeyKind::EcdsaP256, test::KeyKind::EcdsaP384,
                      test::KeyKind::Ed25519}) {
      identities_[static_cast<int>(kind)] = new ServerIdentity(load_identity(pki.identity(kind)));
    }
  }
  static void TearDownTestSuite() {
    for (auto* id : identities_) delete id;
    delete dir_;
  }
  static const ServerIdentity& identity(test::KeyKind kind) { return *identities_[static_cast<int>(kind)]; }

  BuiltHello hello() {
    auto built = build_client_hello(chrome_template(), HelloParams{"localhost", {}, {}});
    EXPECT_TRUE(built);
    return *built;
  }

  static test::TempFolder* dir_;
  static ServerIdentity* identities_[4];
};
test::TempFolder* HandshakeFlight::dir_ = nullptr;
ServerIdentity* HandshakeFlight::identities_[4] = {};

TEST_F(HandshakeFlight, FullFlightsForEverySuiteAndKey) {
  struct KeyCase {
    test::KeyKind kind;
    std::uint16_t scheme;
  };
  const KeyCase keys[] = {{test::KeyKind::Rsa, 0x0804}, {test::KeyKind::Rsa, 0x0806},
                          {test::KeyKind::EcdsaP256, 0x0403}, {test::KeyKind::EcdsaP384, 0x0503},
                          {test::KeyKind::Ed25519, 0x0807}};
  const auto policy = CertPolicy::insecure("localhost");
  for (std::uint16_t code : {0x1301, 0x1302, 0x1303}) {
    for (const auto& key : keys) {
      SCOPED_TRACE(testing::Message() << std::hex << code << " " << key.scheme);
      const auto suite = *suite_params(code);
      BuiltHello client = hello();
      SyntheticServer server(client, suite);
      HandshakeState state(client, policy);
      ASSERT_TRUE(state.client_hello_record());
      ASSERT_TRUE(state.on_server_hello(content_type::kHandshake, server.hello(client)));
      EXPECT_EQ(state.suite().hash_length, code == 0x1302 ? 48u : 32u);
      const Bytes flight = cat({server.send(handshake_type::kEncryptedExtensions, Bytes{0, 0}),
                                server.send(handshake_type::kCertificate, certificate_body({identity(key.kind).der})),
                                server.certificate_verify(identity(key.kind).key.get(), key.scheme),
                                server.finished()});
      // One record for the whole flight, with a change_cipher_spec before it.
      ASSERT_EQ(state.on_encrypted_record(content_type::kChangeCipherSpec, Bytes{1}),
                ClientState::ReadEncryptedExtensions);
      auto done = state.on_encrypted_record(content_type::kHandshake, flight);
      ASSERT_TRUE(done) << done.error().display();
      EXPECT_EQ(*done, ClientState::SendClientFinished);
      auto secrets = state.finish();
      ASSERT_TRUE(secrets) << secrets.error().display();
      EXPECT_EQ(secrets->client_application.secret.size(), suite.hash_length);
      // One sealed record: header, Finished (4 + L), type byte, tag.
      EXPECT_EQ(secrets->client_finished_records.size(), 5 + 4 + suite.hash_length + 1 + 16);
    }
  }
}

// Feeds the records (inner type 22 unless given) to the state; on a completed flight also
// runs finish(). The first failure, or the finish outcome.
struct FlightRecord {
  Bytes content;
  std::uint8_t type = content_type::kHandshake;
};

std::expected<HandshakeSecrets, TlsError> feed(HandshakeState& state,
                                               const std::vector<FlightRecord>& records) {
  for (const auto& r : records) {
    auto next = state.on_encrypted_record(r.type, r.content);
    if (!next) return std::unexpected(next.error());
    if (*next == ClientState::SendClientFinished) return state.finish();
  }
  return std::unexpected(TlsError::handshake("flight incomplete"));
}

TEST_F(HandshakeFlight, SplitMessagesAndCompressedCertificates) {
  const auto policy = CertPolicy::insecure("localhost");
  const auto& id = identity(test::KeyKind::EcdsaP256);
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    BuiltHello client = hello();
    SyntheticServer server(client, *suite_params(0x1301));
    HandshakeState state(client, policy);
    ASSERT_TRUE(state.on_server_hello(content_type::kHandshake, server.hello(client)));
    const Bytes ee = server.send(handshake_type::kEncryptedExtensions, Bytes{0, 0});
    const Bytes cert_body = certificate_body({id.der, Bytes{0x30, 0x00}});
    const Bytes cert =
        compressed ? server.send(handshake_type::kCompressedCertificate,
                                 compressed_certificate(2, static_cast<std::uint32_t>(cert_body.size()),
                                                        brotli(cert_body)))
                   : server.send(handshake_type::kCertificate, cert_body);
    const Bytes rest = cat({server.certificate_verify(id.key.get(), 0x0403), server.finished()});
    // The certificate message split over three records, the first joined to the EE.
    const std::size_t third = cert.size() / 3;
    std::vector<FlightRecord> records = {
        {cat({ee, ByteView(cert).first(third)})},
        {Bytes(cert.begin() + static_cast<std::ptrdiff_t>(third), cert.begin() + static_cast<std::ptrdiff_t>(2 * third))},
        {Bytes{}, content_type::kApplicationData},  // empty application data is ignored
        {Bytes(cert.begin() + static_cast<std::ptrdiff_t>(2 * third), cert.end())},
        {cat({rest, Bytes{0x04, 0x00, 0x00, 0x00}})},  // bytes after the Finished are dropped
    };
    auto secrets = feed(state, records);
    ASSERT_TRUE(secrets) << secrets.error().display();
    ASSERT_EQ(state.certificates().size(), 2u);
    EXPECT_EQ(state.certificates()[0], id.der);
  }
}

TEST_F(HandshakeFlight, ServerHelloRecordFailures) {
  const auto policy = CertPolicy::insecure("localhost");
  BuiltHello client = hello();
  const Bytes sid(client.message.begin() + kHelloSessionIdOffset, client.message.begin() + kHelloSessionIdOffset + 32);
  Bytes other_sid = sid;
  other_sid[31] ^= 1;
  const Bytes key(32, 9);
  const Bytes exts = cat({supported_versions_ext(), key_share_ext(0x001d, key)});
  struct Case {
    const char* what;
    std::uint8_t type;
    Bytes content;
    TlsError error;
  };
  const Case cases[] = {
      {"alert", content_type::kAlert, Bytes{2, 40}, TlsError::handshake("服务端告警: level=2 desc=40")},
      {"short alert", content_type::kAlert, Bytes{2}, TlsError::handshake("空告警记录")},
      {"change cipher spec first", content_type::kChangeCipherSpec, Bytes{1},
       TlsError::handshake("期望 ServerHello，收到类型 20")},
      {"session id differs", content_type::kHandshake, server_hello(other_sid, 0x1301, exts),
       TlsError::handshake("session_id 回显不一致")},
      {"session id empty", content_type::kHandshake, server_hello({}, 0x1301, exts),
       TlsError::handshake("session_id 回显不一致")},
      {"suite", content_type::kHandshake, server_hello(sid, 0x1304, exts),
       TlsError::handshake("服务端选择了不支持的套件 0x1304")},
      {"TLS 1.2 suite", content_type::kHandshake, server_hello(sid, 0xc02b, exts),
       TlsError::handshake("服务端选择了不支持的套件 0xc02b")},
      {"no share", content_type::kHandshake, server_hello(sid, 0x1301, supported_versions_ext()),
       TlsError::handshake("ServerHello 无 X25519 key_share")},
      {"zero share", content_type::kHandshake,
       server_hello(sid, 0x1301, cat({supported_versions_ext(), key_share_ext(0x001d, Bytes(32, 0))})),
       TlsError::handshake("ECDH 共享秘密不合规格")},
      {"two messages in the record", content_type::kHandshake,
       cat({server_hello(sid, 0x1301, exts), Bytes{8, 0, 0, 2, 0, 0}}),
       TlsError::handshake("ServerHello 长度不自洽")},
  };
  for (const auto& c : cases) {
    HandshakeState state(client, policy);
    auto r = state.on_server_hello(c.type, c.content);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST_F(HandshakeFlight, EncryptedPhaseFailures) {
  const auto policy = CertPolicy::insecure("localhost");
  const auto& ec = identity(test::KeyKind::EcdsaP256);
  const auto& rsa = identity(test::KeyKind::Rsa);
  using Flight = std::function<std::vector<FlightRecord>(SyntheticServer&)>;
  auto ee = [](SyntheticServer& s) { return s.send(handshake_type::kEncryptedExtensions, Bytes{0, 0}); };
  auto cert = [](SyntheticServer& s, const ServerIdentity& id) {
    return s.send(handshake_type::kCertificate, certificate_body({id.der}));
  };
  struct Case {
    const char* what;
    Flight flight;
    TlsError error;
  };
  const Case cases[] = {
      {"certificate before EE", [&](SyntheticServer& s) { return std::vector<FlightRecord>{{cert(s, ec)}}; },
       TlsError::handshake("EE 之前收到 Certificate")},
      {"verify before certificate",
       [&](SyntheticServer& s) {
         return std::vector<FlightRecord>{{ee(s)}, {s.certificate_verify(ec.key.get(), 0x0403)}};
       },
       TlsError::handshake("证书之前收到 CertificateVerify")},
      {"verify after an empty certificate",
       [&](SyntheticServer& s) {
         return std::vector<FlightRecord>{{cat({ee(s), s.send(handshake_type::kCertificate, certificate_body({})),
                                                s.certificate_verify(ec.key.get(), 0x0403)})}};
       },
       TlsError::handshake("证书之前收到 CertificateVerify")},
      {"finished without verify",
       [&](SyntheticServer& s) { return std::vector<FlightRecord>{{cat({ee(s), cert(s, ec), s.finished()})}}; },
       TlsError::cert("服务端未发送 CertificateVerify")},
      {"PKCS#1 signature",
       [&](SyntheticServer& s) {
         return std::vector<FlightRecord>{{cat({ee(s), cert(s, rsa), s.certificate_verify(rsa.key.get(), 0x0401)})}};
       },
       TlsError::cert("不支持的签名算法 0x0401")},
      {"scheme for another curve",
       [&](SyntheticServer& s) {
         return std::vector<FlightRecord>{{cat({ee(s), cert(s, ec), s.certificate_verify(ec.key.get(), 0x0503)})}};
       },
       TlsError::cert("签名算法与叶子公钥类型不符")},
      {"signature by another key",
       [&](SyntheticServer& s) {
         return std::vector<FlightRecord>{
             {cat({ee(s), cert(s, ec), s.certificate_verify(identity(test::KeyKind::EcdsaP384).key.get(), 0x0403)})}};
       },
       TlsError::cert("CertificateVerify 签名无效")},
      {"finished differs in its last byte",
       [&](SyntheticServer& s) {
         return std::vector<FlightRecord>{
             {cat({ee(s), cert(s, ec), s.certificate_verify(ec.key.get(), 0x0403), s.finished(1)})}};
       },
       TlsError::handshake("服务端 Finished 验证失败")},
      {"finished one byte short",
       [&](SyntheticServer& s) {
         return std::vector<FlightRecord>{
             {cat({ee(s), cert(s, ec), s.certificate_verify(ec.key.get(), 0x0403), s.finished(0, true)})}};
       },
       TlsError::handshake("服务端 Finished 验证失败")},
      {"no certificate at all",
       [&](SyntheticServer& s) { return std::vector<FlightRecord>{{cat({ee(s), s.finished()})}}; },
       TlsError::cert("服务端未提供证书")},
      {"certificate request",
       [&](SyntheticServer& s) {
         return std::vector<FlightRecord>{{cat({ee(s), s.send(handshake_type::kCertificateRequest, Bytes{0, 0, 0})})}};
       },
       TlsError::handshake("握手期非预期消息类型 13")},
      {"session ticket in the handshake",
       [&](SyntheticServer& s) {
         return std::vector<FlightRecord>{{cat({ee(s), s.send(handshake_type::kNewSessionTicket, Bytes{0})})}};
       },
       TlsError::handshake("握手期非预期消息类型 4")},
      {"application data", [&](SyntheticServer&) { return std::vector<FlightRecord>{{Bytes{1}, 23}}; },
       TlsError::handshake("加密期非预期记录类型 23")},
      {"inner change_cipher_spec 02", [&](SyntheticServer&) { return std::vector<FlightRecord>{{Bytes{2}, 20}}; },
       TlsError::handshake("加密期非预期记录类型 20")},
      {"unknown inner type", [&](SyntheticServer&) { return std::vector<FlightRecord>{{Bytes{1}, 99}}; },
       TlsError::handshake("加密期非预期记录类型 99")},
      {"alert", [&](SyntheticServer&) { return std::vector<FlightRecord>{{Bytes{2, 42}, 21}}; },
       TlsError::handshake("服务端告警: level=2 desc=42")},
  };
  for (const auto& c : cases) {
    BuiltHello client = hello();
    SyntheticServer server(client, *suite_params(0x1301));
    HandshakeState state(client, policy);
    ASSERT_TRUE(state.on_server_hello(content_type::kHandshake, server.hello(client))) << c.what;
    auto r = feed(state, c.flight(server));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what << ": " << r.error().display();
  }
}

TEST_F(HandshakeFlight, EachServerMessageMovesTheStateOn) {
  const auto& id = identity(test::KeyKind::EcdsaP256);
  BuiltHello client = hello();
  SyntheticServer server(client, *suite_params(0x1301));
  const auto policy = CertPolicy::insecure("localhost");
  HandshakeState state(client, policy);
  EXPECT_EQ(state.state(), ClientState::SendClientHello);
  ASSERT_TRUE(state.client_hello_record());
  EXPECT_EQ(state.state(), ClientState::ReadServerHello);
  EXPECT_EQ(state.on_server_hello(content_type::kHandshake, server.hello(client)),
            ClientState::ReadEncryptedExtensions);

  const Bytes ee = server.send(handshake_type::kEncryptedExtensions, Bytes{0, 0});
  const Bytes cert = server.send(handshake_type::kCertificate, certificate_body({id.der}));
  const Bytes verify = server.certificate_verify(id.key.get(), 0x0403);
  const Bytes finished = server.finished();
  const auto half = static_cast<std::ptrdiff_t>(cert.size() / 2);
  struct Step {
    Bytes record;
    ClientState after;
  };
  // One record each, the certificate cut in two: its first half leaves the state as it was.
  const Step steps[] = {
      {ee, ClientState::ReadCertificate},
      {Bytes(cert.begin(), cert.begin() + half), ClientState::ReadCertificate},
      {Bytes(cert.begin() + half, cert.end()), ClientState::ReadCertificateVerify},
      {verify, ClientState::ReadServerFinished},
      {finished, ClientState::SendClientFinished},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    auto next = state.on_encrypted_record(content_type::kHandshake, steps[i].record);
    ASSERT_TRUE(next) << i << ": " << next.error().display();
    EXPECT_EQ(*next, steps[i].after) << i;
    EXPECT_EQ(state.state(), steps[i].after) << i;
  }
  ASSERT_TRUE(state.finish());
  EXPECT_EQ(state.state(), ClientState::Done);
}

// RFC 8446 fixes the order of the server's flight; a message out of its place is refused as
// unexpected_message even where the flight around it is otherwise sound (each message after
// the refused one would have been accepted: signatures and Finished cover every message sent).
TEST_F(HandshakeFlight, OutOfOrderMessagesAreUnexpected) {
  const auto policy = CertPolicy::insecure("localhost");
  const auto& id = identity(test::KeyKind::EcdsaP256);
  using Flight = std::function<std::vector<Bytes>(SyntheticServer&)>;
  auto ee = [](SyntheticServer& s) { return s.send(handshake_type::kEncryptedExtensions, Bytes{0, 0}); };
  auto cert = [&](SyntheticServer& s) { return s.send(handshake_type::kCertificate, certificate_body({id.der})); };
  auto compressed_cert = [&](SyntheticServer& s) {
    const Bytes body = certificate_body({id.der});
    return s.send(handshake_type::kCompressedCertificate,
                  compressed_certificate(2, static_cast<std::uint32_t>(body.size()), brotli(body)));
  };
  auto verify = [&](SyntheticServer& s) { return s.certificate_verify(id.key.get(), 0x0403); };
  auto finished = [](SyntheticServer& s) { return s.finished(); };
  struct Case {
    const char* what;
    Flight flight;
    std::size_t refused_at;  // index of the message that is refused
    std::uint8_t type;
  };
  const Case cases[] = {
      {"EncryptedExtensions twice",
       [&](SyntheticServer& s) { return std::vector<Bytes>{ee(s), ee(s), cert(s), verify(s), finished(s)}; }, 1, 8},
      {"EncryptedExtensions after Certificate",
       [&](SyntheticServer& s) { return std::vector<Bytes>{ee(s), cert(s), ee(s), verify(s), finished(s)}; }, 2, 8},
      {"EncryptedExtensions after CertificateVerify",
       [&](SyntheticServer& s) { return std::vector<Bytes>{ee(s), cert(s), verify(s), ee(s), finished(s)}; }, 3, 8},
      {"Certificate twice",
       [&](SyntheticServer& s) { return std::vector<Bytes>{ee(s), cert(s), cert(s), verify(s), finished(s)}; }, 2, 11},
      {"CompressedCertificate after Certificate",
       [&](SyntheticServer& s) { return std::vector<Bytes>{ee(s), cert(s), compressed_cert(s), verify(s), finished(s)}; },
       2, 25},
      {"Certificate after CompressedCertificate",
       [&](SyntheticServer& s) { return std::vector<Bytes>{ee(s), compressed_cert(s), cert(s), verify(s), finished(s)}; },
       2, 11},
      {"Certificate after an empty Certificate",
       [&](SyntheticServer& s) {
         return std::vector<Bytes>{ee(s), s.send(handshake_type::kCertificate, certificate_body({})), cert(s), verify(s),
                            finished(s)};
       },
       2, 11},
      {"Certificate after CertificateVerify",
       [&](SyntheticServer& s) {
         return std::vector<Bytes>{ee(s), cert(s), verify(s), cert(s), verify(s), finished(s)};
       },
       3, 11},
      {"CertificateVerify twice",
       [&](SyntheticServer& s) { return std::vector<Bytes>{ee(s), cert(s), verify(s), verify(s), finished(s)}; }, 3, 15},
      {"Finished before EncryptedExtensions", [&](SyntheticServer& s) { return std::vector<Bytes>{finished(s)}; }, 0, 20},
      {"ServerHello again",
       [&](SyntheticServer& s) {
         return std::vector<Bytes>{ee(s), s.send(handshake_type::kServerHello, Bytes(40, 0)), cert(s), verify(s),
                            finished(s)};
       },
       1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BuiltHello client = hello();
    SyntheticServer server(client, *suite_params(0x1301));
    HandshakeState state(client, policy);
    ASSERT_TRUE(state.on_server_hello(content_type::kHandshake, server.hello(client)));
    const std::vector<Bytes> messages = c.flight(server);
    // One record per message, so the refusal shows which message it is.
    for (std::size_t i = 0; i < messages.size(); ++i) {
      auto next = state.on_encrypted_record(content_type::kHandshake, messages[i]);
      if (i < c.refused_at) {
        ASSERT_TRUE(next) << "message " << i << ": " << next.error().display();
        continue;
      }
      ASSERT_FALSE(next) << "message " << i;
      EXPECT_EQ(next.error(), TlsError::handshake(fmt::format("握手期非预期消息类型 {}", c.type)));
      break;
    }
  }
}

// A message is refused as soon as its header announces more than the bound, before the rest
// is gathered; one of exactly the bound is still waited for.
TEST_F(HandshakeFlight, AHandshakeMessageOverOneMiBIsRefusedAtItsHeader) {
  struct Case {
    std::size_t announced;
    bool refused;
  };
  for (const Case c : {Case{kMaxHandshakeMessage + 1, true}, Case{(std::size_t{1} << 24) - 1, true},
                       Case{kMaxHandshakeMessage, false}}) {
    BuiltHello client = hello();
    SyntheticServer server(client, *suite_params(0x1301));
    HandshakeState state(client, CertPolicy::insecure("localhost"));
    ASSERT_TRUE(state.on_server_hello(content_type::kHandshake, server.hello(client)));
    ASSERT_EQ(state.on_encrypted_record(content_type::kHandshake, server.send(handshake_type::kEncryptedExtensions, Bytes{0, 0})),
              ClientState::ReadCertificate);
    const auto n = static_cast<std::uint32_t>(c.announced);
    Bytes start = {handshake_type::kCertificate, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                   static_cast<std::uint8_t>(n)};
    start.resize(16384, 0);
    auto r = state.on_encrypted_record(content_type::kHandshake, start);
    if (c.refused) {
      ASSERT_FALSE(r) << c.announced;
      EXPECT_EQ(r.error(), TlsError::record(fmt::format("握手消息超长: {}", c.announced)));
    } else {
      ASSERT_TRUE(r) << c.announced << ": " << r.error().display();
      EXPECT_EQ(*r, ClientState::ReadCertificate);
    }
  }
}

TEST_F(HandshakeFlight, OversizedClientHelloIsRefusedBeforeSending) {
  BuiltHello client = hello();
  client.message.resize(kMaxClientHello + 1);
  HandshakeState state(client, CertPolicy::insecure("localhost"));
  auto r = state.client_hello_record();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TlsError::record("记录超长"));
  client.message.resize(kMaxClientHello);
  HandshakeState fits(client, CertPolicy::insecure("localhost"));
  EXPECT_TRUE(fits.client_hello_record());
}

}  // namespace
}  // namespace qm::tls
