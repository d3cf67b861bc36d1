#include "protocol/tls/record.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

namespace qm::tls {
namespace {

// Writes the 5-byte header: type, the fixed legacy version 0x0303, then the length as 16 bits
// big-endian. A length of 300 becomes 01 2C; anything above 65535 would lose its upper bits.
void write_header(std::uint8_t* at, std::uint8_t type, std::size_t length) {
  at[0] = type;
  at[1] = 0x03;
  at[2] = 0x03;
  at[3] = static_cast<std::uint8_t>(length >> 8);
  at[4] = static_cast<std::uint8_t>(length);
}

}  // namespace

// The chunks are views into the given bytes, which must outlive them. Ten bytes with max_size 4
// give chunks of 4, 4 and 2; empty input gives none.
std::vector<std::span<const std::uint8_t>> split_chunks(std::span<const std::uint8_t> bytes,
                                                        std::size_t max_size) {
  std::vector<std::span<const std::uint8_t>> out;
  // A step of zero would keep the loop below from ever advancing.
  if (max_size == 0) return out;
  for (std::size_t at = 0; at < bytes.size(); at += max_size) {
    out.push_back(bytes.subspan(at, std::min(max_size, bytes.size() - at)));
  }
  return out;
}

// Asking for more than the buffer holds takes all of it. The remaining bytes move to the front, so
// the cost grows with what is left behind.
Bytes take_front(Bytes& buffer, std::size_t n) {
  n = std::min(n, buffer.size());
  Bytes front(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  return front;
}

// ---- RecordCipher ----

RecordCipher::RecordCipher(const AeadKey& key, std::span<const std::uint8_t> iv,
                           AeadContext::Direction direction)
    : aead_(key, direction) {
  // The nonce is built by XOR over the whole IV, so an IV of another length is a programming error
  // and not something a peer can cause.
  if (iv.size() != iv_.size()) {
    std::fputs("quillmarten: broken invariant: iv len 12\n", stderr);
    throw std::logic_error("iv len 12");
  }
  std::copy(iv.begin(), iv.end(), iv_.begin());
}

// Uses the current sequence number without moving it on. The caller must call advance() after each
// sealed record: a second record under the same key and nonce would break the AEAD's protection.
void RecordCipher::seal(std::span<const std::uint8_t> header, std::span<const ByteView> inputs,
                        std::span<std::uint8_t> out, std::span<std::uint8_t, kAeadTagLength> tag) {
  const auto n = nonce();
  aead_.seal(n, header, inputs, out, tag);
}

// Opens from one buffer into another, which lets TlsStream::read decrypt directly into the
// caller's memory. The sequence number stays put; the caller advances it after success.
bool RecordCipher::open(std::span<const std::uint8_t> header, ByteView in,
                        std::span<std::uint8_t> out,
                        std::span<const std::uint8_t, kAeadTagLength> tag) {
  const auto n = nonce();
  return aead_.open(n, header, in, out, tag);
}

// XORs the sequence number, big-endian, into the last eight bytes of the IV (RFC 8446, 5.3). For
// sequence 258 (0x0102) the last byte is XORed with 0x02 and the one before it with 0x01.
std::array<std::uint8_t, kAeadNonceLength> RecordCipher::nonce() const {
  auto n = iv_;
  for (int i = 0; i < 8; ++i) n[kAeadNonceLength - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
  return n;
}

void RecordCipher::seal(std::span<const std::uint8_t> header, std::span<std::uint8_t> data,
                        std::span<std::uint8_t, kAeadTagLength> tag) {
  const auto n = nonce();
  aead_.seal(n, header, data, tag);
}

bool RecordCipher::open(std::span<const std::uint8_t> header, std::span<std::uint8_t> data,
                        std::span<const std::uint8_t, kAeadTagLength> tag) {
  const auto n = nonce();
  return aead_.open(n, header, data, tag);
}

// Both the key and the IV come from the traffic secret, so a key change needs only a new secret
// and a new cipher, whose record count starts afresh.
RecordCipher make_record_cipher(const TrafficSecret& secret, AeadContext::Direction direction) {
  AeadKey key{secret.aead, hkdf_expand_label(secret.hash, secret.secret, "key", {},
                                             key_length(secret.aead))};
  Bytes iv = hkdf_expand_label(secret.hash, secret.secret, "iv", {}, kAeadNonceLength);
  RecordCipher cipher(key, iv, direction);
  // The local copies are wiped only once the cipher has been built from them.
  wipe(key.key);
  wipe(iv);
  return cipher;
}

// Replaces the secret with its successor (RFC 8446, 7.2). Ciphers already made keep the old key,
// so the caller must follow this with make_record_cipher.
void update_traffic_secret(TrafficSecret& secret) {
  Bytes next = hkdf_expand_label(secret.hash, secret.secret, "traffic upd", {},
                                 hash_length(secret.hash));
  wipe(secret.secret);
  secret.secret = std::move(next);
}

// Appends to out and leaves earlier bytes there alone. With a 16384-byte limit, a payload of 20000
// bytes becomes records of 16384 and 3616 bytes.
void seal_records(RecordCipher& cipher, std::uint8_t type, std::span<const std::uint8_t> payload,
                  Bytes& out) {
  std::size_t offset = 0;
  // The body runs at least once, so an empty payload still produces one record that holds just the
  // type byte.
  do {
    const std::size_t piece = std::min(kMaxRecordContent, payload.size() - offset);
    // Content, one byte for the inner type, and the tag; no padding is added.
    const std::size_t body = piece + 1 + kAeadTagLength;
    const std::size_t at = out.size();
    out.resize(at + kRecordHeaderLength + body);
    // Taken after the resize, which may have moved the buffer.
    std::uint8_t* record = out.data() + at;
    write_header(record, content_type::kApplicationData, body);
    // The content is sealed straight from the payload, the type byte after it.
    const ByteView inputs[] = {payload.subspan(offset, piece), ByteView(&type, 1)};
    cipher.seal(std::span<const std::uint8_t>(record, kRecordHeaderLength), inputs,
                std::span<std::uint8_t>(record + kRecordHeaderLength, piece + 1),
                std::span<std::uint8_t, kAeadTagLength>(record + kRecordHeaderLength + piece + 1,
                                                        kAeadTagLength));
    cipher.advance();
    offset += piece;
  } while (offset < payload.size());
}

// Opens in place; the returned content is a view into body and lives no longer than it. The result
// is empty for a body shorter than the tag, a failed tag, or a plaintext of zeros only. Advancing
// the cipher is left to the caller.
std::optional<OpenedRecord> open_record(RecordCipher& cipher, std::span<const std::uint8_t> header,
                                        std::span<std::uint8_t> body) {
  if (body.size() < kAeadTagLength) return std::nullopt;
  const std::size_t n = body.size() - kAeadTagLength;
  auto data = body.first(n);
  if (!cipher.open(header, data, std::span<const std::uint8_t, kAeadTagLength>(body.data() + n, kAeadTagLength))) {
    return std::nullopt;
  }
  // Padding is zeros after the type byte, so the last non-zero byte is the type. The plaintext 68
  // 69 17 00 00 gives end = 3, type 0x17 and the content 68 69. Zeros inside the content survive
  // because the type stops the scan.
  std::size_t end = n;
  while (end > 0 && data[end - 1] == 0) --end;
  if (end == 0) return std::nullopt;
  return OpenedRecord{data[end - 1], data.first(end - 1)};
}

std::string content_overflow_text(std::size_t length) { return fmt::format("记录明文超长: {}", length); }

std::optional<std::uint32_t> announced_message_length(WireReader reader) {
  if (!reader.u8()) return std::nullopt;
  return reader.u24();
}

std::optional<ByteView> take_handshake_message(WireReader& reader) {
  WireReader ahead = reader;
  if (!ahead.u8() || !ahead.u24_prefixed()) return std::nullopt;
  return reader.bytes(ahead.position() - reader.position());
}

}  // namespace qm::tls
