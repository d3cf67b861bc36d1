// The record layer's pure part with byte fixtures: sealed records checked against libcrypto's
// AEAD used directly (RFC 8446, 5.2 and 5.3: nonce, additional data, inner plaintext), the
// opening of inner plaintexts with and without padding, and handshake messages framed
// across records.

#include "protocol/tls/record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <utility>

#include <openssl/evp.h>

#include "protocol/tls/openssl_ptr.hpp"

namespace qm::tls {
namespace {

TEST(RecordHelpers, SplitChunksAndTakeFront) {
  const Bytes data(40000, 1);
  auto pieces = split_chunks(data, 16384);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 16384u);
  EXPECT_EQ(pieces[2].size(), 7232u);
  EXPECT_TRUE(split_chunks({}, 16384).empty());
  Bytes buffer = {1, 2, 3, 4, 5};
  EXPECT_EQ(take_front(buffer, 2), (Bytes{1, 2}));
  EXPECT_EQ(buffer, (Bytes{3, 4, 5}));
  EXPECT_EQ(take_front(buffer, 10), (Bytes{3, 4, 5}));
  EXPECT_TRUE(buffer.empty());
}

using Iv = std::array<std::uint8_t, kAeadNonceLength>;

const EVP_CIPHER* evp_cipher(AeadKind kind) {
  switch (kind) {
    case AeadKind::Aes128Gcm: return EVP_aes_128_gcm();
    case AeadKind::Aes256Gcm: return EVP_aes_256_gcm();
    case AeadKind::ChaCha20Poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// RFC 8446, 5.3, written out on its own: the IV with the sequence number, big-endian, XORed
// into its last 8 bytes.
Iv record_nonce(const Iv& iv, std::uint64_t sequence) {
  Iv nonce = iv;
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(sequence >> (8 * i));
  return nonce;
}

// libcrypto's AEAD on its own: the body (ciphertext, then the 16-byte tag) of the inner
// plaintext under that nonce with the header as additional data, and the way back.
Bytes evp_seal(AeadKind kind, const Bytes& key, const Iv& nonce, ByteView header, ByteView inner) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  Bytes body(inner.size() + kAeadTagLength);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), evp_cipher(kind), nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &len, header.data(), static_cast<int>(header.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), body.data(), &len, inner.data(), static_cast<int>(inner.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), body.data() + len, &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagLength, body.data() + inner.size()), 1);
  return body;
}

std::optional<Bytes> evp_open(AeadKind kind, const Bytes& key, const Iv& nonce, ByteView header, ByteView body) {
  if (body.size() < kAeadTagLength) return std::nullopt;
  const std::size_t n = body.size() - kAeadTagLength;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  Bytes inner(n);
  Bytes tag(body.begin() + static_cast<std::ptrdiff_t>(n), body.end());
  EVP_DecryptInit_ex(ctx.get(), evp_cipher(kind), nullptr, key.data(), nonce.data());
  EVP_DecryptUpdate(ctx.get(), nullptr, &len, header.data(), static_cast<int>(header.size()));
  EVP_DecryptUpdate(ctx.get(), inner.data(), &len, body.data(), static_cast<int>(n));
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagLength, tag.data());
  if (EVP_DecryptFinal_ex(ctx.get(), inner.data() + len, &len) != 1) return std::nullopt;
  return inner;
}

Bytes test_key(AeadKind kind) {
  Bytes key(key_length(kind));
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
  return key;
}

constexpr Iv kIv = {0x1f, 0x2e, 0x3d, 0x4c, 0x5b, 0x6a, 0x79, 0x88, 0x97, 0xa6, 0xb5, 0xc4};

// A sequence number with more than one byte set, so the nonce's byte order shows.
constexpr std::uint64_t kSequence = 0x0102;

RecordCipher cipher_at(AeadKind kind, AeadContext::Direction direction, std::uint64_t sequence) {
  RecordCipher cipher(AeadKey{kind, test_key(kind)}, kIv, direction);
  for (std::uint64_t i = 0; i < sequence; ++i) cipher.advance();
  return cipher;
}

TEST(RecordCipher, SealedRecordsAreTheAeadOfNonceHeaderAndInnerPlaintext) {
  for (auto kind : {AeadKind::Aes128Gcm, AeadKind::Aes256Gcm, AeadKind::ChaCha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto cipher = cipher_at(kind, AeadContext::Direction::Seal, kSequence);
    Bytes payload(kMaxRecordContent + 100);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    Bytes wire;
    seal_records(cipher, content_type::kHandshake, payload, wire);
    EXPECT_EQ(cipher.sequence(), kSequence + 2);

    ByteView rest = wire;
    std::size_t offset = 0;
    for (std::uint64_t record = 0; record < 2; ++record) {
      const std::size_t piece = std::min(kMaxRecordContent, payload.size() - offset);
      const std::size_t body_length = piece + 1 + kAeadTagLength;
      ASSERT_GE(rest.size(), kRecordHeaderLength + body_length);
      // Every protected record is outer type 23, legacy version 03 03.
      const Bytes header = {23, 0x03, 0x03, static_cast<std::uint8_t>(body_length >> 8),
                            static_cast<std::uint8_t>(body_length)};
      EXPECT_EQ(Bytes(rest.begin(), rest.begin() + kRecordHeaderLength), header);
      const auto inner = evp_open(kind, test_key(kind), record_nonce(kIv, kSequence + record), header,
                                  rest.subspan(kRecordHeaderLength, body_length));
      ASSERT_TRUE(inner) << record;
      Bytes expected(payload.begin() + static_cast<std::ptrdiff_t>(offset),
                     payload.begin() + static_cast<std::ptrdiff_t>(offset + piece));
      expected.push_back(content_type::kHandshake);  // the type after the content, no padding
      EXPECT_EQ(*inner, expected) << record;
      rest = rest.subspan(kRecordHeaderLength + body_length);
      offset += piece;
    }
    EXPECT_TRUE(rest.empty());

    // An empty payload is one record of the type byte alone.
    Bytes empty;
    seal_records(cipher, content_type::kApplicationData, {}, empty);
    ASSERT_EQ(empty.size(), kRecordHeaderLength + 1 + kAeadTagLength);
    EXPECT_EQ(evp_open(kind, test_key(kind), record_nonce(kIv, kSequence + 2), ByteView(empty).first(5),
                       ByteView(empty).subspan(5)),
              (Bytes{content_type::kApplicationData}));
  }
}

TEST(RecordCipher, OpeningTakesTheLastNonZeroByteAsTheTypeAndRefusesTheRest) {
  const AeadKind kind = AeadKind::Aes128Gcm;
  const Bytes header = {23, 0x03, 0x03, 0x00, 0x00};  // its length is not looked at
  enum class Fault { None, TagFlipped, ShorterThanATag, NextSequence, OtherHeader };
  struct Case {
    const char* what;
    Bytes inner;
    Fault fault;
    std::optional<std::pair<std::uint8_t, Bytes>> expected;
  };
  const Case cases[] = {
      {"content and type", {'a', 'b', 'c', 23}, Fault::None, std::pair{std::uint8_t{23}, Bytes{'a', 'b', 'c'}}},
      {"zeros of padding after the type", {'a', 22, 0, 0, 0}, Fault::None, std::pair{std::uint8_t{22}, Bytes{'a'}}},
      {"zeros inside the content stay", {'a', 0, 0, 23, 0}, Fault::None, std::pair{std::uint8_t{23}, Bytes{'a', 0, 0}}},
      {"the type alone", {21}, Fault::None, std::pair{std::uint8_t{21}, Bytes{}}},
      {"only padding", {0, 0, 0}, Fault::None, std::nullopt},
      {"nothing inside", {}, Fault::None, std::nullopt},
      {"tag flipped", {'a', 23}, Fault::TagFlipped, std::nullopt},
      {"shorter than a tag", {'a', 23}, Fault::ShorterThanATag, std::nullopt},
      {"sealed for the next sequence number", {'a', 23}, Fault::NextSequence, std::nullopt},
      {"sealed under another header", {'a', 23}, Fault::OtherHeader, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes sealed_header = header;
    if (c.fault == Fault::OtherHeader) sealed_header[4] = 1;
    const std::uint64_t sequence = c.fault == Fault::NextSequence ? kSequence + 1 : kSequence;
    Bytes body = evp_seal(kind, test_key(kind), record_nonce(kIv, sequence), sealed_header, c.inner);
    if (c.fault == Fault::TagFlipped) body.back() ^= 1;
    if (c.fault == Fault::ShorterThanATag) body.resize(kAeadTagLength - 1);

    auto cipher = cipher_at(kind, AeadContext::Direction::Open, kSequence);
    const auto opened = open_record(cipher, header, body);
    EXPECT_EQ(cipher.sequence(), kSequence);  // raising it is the caller's
    if (!c.expected) {
      EXPECT_FALSE(opened);
      continue;
    }
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->type, c.expected->first);
    EXPECT_EQ(Bytes(opened->content.begin(), opened->content.end()), c.expected->second);
  }
}

TEST(HandshakeFraming, MessagesAreTakenWholeAndTheirLengthReadAtTheHeader) {
  const Bytes bytes = {8, 0, 0, 2, 0, 0,            // EncryptedExtensions, 2 bytes
                       11, 0, 0, 3, 1, 2, 3,        // Certificate, 3 bytes
                       15, 0x10, 0x00, 0x00, 0xAA};  // CertificateVerify announcing 1 MiB, 1 byte of it
  auto take = [](WireReader& reader) -> std::optional<Bytes> {
    const auto message = take_handshake_message(reader);
    if (!message) return std::nullopt;
    return Bytes(message->begin(), message->end());
  };
  WireReader r(bytes);
  EXPECT_EQ(announced_message_length(r), 2u);
  EXPECT_EQ(take(r), (Bytes{8, 0, 0, 2, 0, 0}));
  EXPECT_EQ(take(r), (Bytes{11, 0, 0, 3, 1, 2, 3}));
  // The third is incomplete: none, and nothing consumed, but its length is known already.
  EXPECT_EQ(announced_message_length(r), 0x100000u);
  EXPECT_EQ(take(r), std::nullopt);
  EXPECT_EQ(r.position(), 13u);
  // Fewer than the 4 header bytes: not even a length.
  EXPECT_EQ(announced_message_length(WireReader(ByteView(bytes).subspan(13, 3))), std::nullopt);
}

}  // namespace
}  // namespace qm::tls
