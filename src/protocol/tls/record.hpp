#pragma once
// The TLS 1.3 record layer's pure part (RFC 8446, 5): record framing, the per-direction
// cipher that seals and opens records, traffic secrets, and the framing of handshake
// messages inside records. No sockets here: everything takes and gives bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model/wire.hpp"
#include "protocol/tls/crypto.hpp"

namespace qm::tls {

inline constexpr std::size_t kRecordHeaderLength = 5;
// Received bodies may carry 16384 content bytes plus 256 of expansion (RFC 8446, 5.2).
inline constexpr std::size_t kMaxRecordBody = 16640;
inline constexpr std::size_t kMaxRecordContent = 16384;

namespace content_type {
inline constexpr std::uint8_t kChangeCipherSpec = 20;
inline constexpr std::uint8_t kAlert = 21;
inline constexpr std::uint8_t kHandshake = 22;
inline constexpr std::uint8_t kApplicationData = 23;
}  // namespace content_type

// The consecutive pieces of at most max_size bytes (none for an empty range).
std::vector<std::span<const std::uint8_t>> split_chunks(std::span<const std::uint8_t> bytes,
                                                        std::size_t max_size);
// The first n bytes (all when fewer) as a new buffer; the rest moves to the front of buffer.
Bytes take_front(Bytes& buffer, std::size_t n);

// One direction's protection: a keyed AEAD, the static IV and the sequence number.
class RecordCipher {
 public:
  RecordCipher(const AeadKey& key, std::span<const std::uint8_t> iv,
               AeadContext::Direction direction);
  RecordCipher(RecordCipher&&) noexcept = default;
  RecordCipher& operator=(RecordCipher&&) noexcept = default;
  ~RecordCipher() { wipe(iv_); }

  std::uint64_t sequence() const { return sequence_; }
  void advance() { ++sequence_; }

  // In place; `data` is the inner plaintext (sealing) or the ciphertext without the tag.
  void seal(std::span<const std::uint8_t> header, std::span<std::uint8_t> data,
            std::span<std::uint8_t, kAeadTagLength> tag);
  bool open(std::span<const std::uint8_t> header, std::span<std::uint8_t> data,
            std::span<const std::uint8_t, kAeadTagLength> tag);
  // Sealing from the inputs into out, and opening into out, without a copy in between.
  void seal(std::span<const std::uint8_t> header, std::span<const ByteView> inputs,
            std::span<std::uint8_t> out, std::span<std::uint8_t, kAeadTagLength> tag);
  bool open(std::span<const std::uint8_t> header, ByteView in, std::span<std::uint8_t> out,
            std::span<const std::uint8_t, kAeadTagLength> tag);

 private:
  std::array<std::uint8_t, kAeadNonceLength> nonce() const;
  AeadContext aead_;
  std::array<std::uint8_t, kAeadNonceLength> iv_{};
  std::uint64_t sequence_ = 0;
};

// A traffic secret with the suite it belongs to; keys and IVs are expanded from it
// (RFC 8446, 7.3), and a KeyUpdate moves it on (7.2).
struct TrafficSecret {
  AeadKind aead = AeadKind::Aes128Gcm;
  HashKind hash = HashKind::Sha256;
  Bytes secret;
};

RecordCipher make_record_cipher(const TrafficSecret& secret, AeadContext::Direction direction);
// The next generation of a traffic secret ("traffic upd"); wipes the old one.
void update_traffic_secret(TrafficSecret& secret);

// Appends the records carrying the payload (pieces of at most 16384 bytes, one empty record
// for an empty payload), each raising the sequence number by one.
void seal_records(RecordCipher& cipher, std::uint8_t type, std::span<const std::uint8_t> payload,
                  Bytes& out);

struct OpenedRecord {
  std::uint8_t type = 0;
  std::span<std::uint8_t> content;  // inside the body that was opened in place
};
// Opens a protected body in place; none for any failure. The sequence number is left as it
// is (the caller raises it).
std::optional<OpenedRecord> open_record(RecordCipher& cipher, std::span<const std::uint8_t> header,
                                        std::span<std::uint8_t> body);

// RFC 8446, 5.1 and 5.2: a record's content (its padding aside) is at most 2^14 bytes; a
// peer that sends more is owed record_overflow, and the connection ends with this text.
std::string content_overflow_text(std::size_t length);

// Handshake messages (type byte, 24-bit length, body) share records and span them (RFC 8446,
// 5.1). The length the message at the reader announces, once its 4-byte header is here, so
// that a bound can be judged before its body is held.
std::optional<std::uint32_t> announced_message_length(WireReader reader);
// The next whole message at the reader, or none while it is incomplete (nothing consumed).
std::optional<ByteView> take_handshake_message(WireReader& reader);

}  // namespace qm::tls
