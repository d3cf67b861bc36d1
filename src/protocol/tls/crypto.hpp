#pragma once
// A thin layer over libcrypto shaped for the TLS 1.3 key schedule and record protection,
// plus the system random source, Unix time and hex text.
//
// Every function here is a plain computation on its arguments and callable from any thread.
// Broken invariants (a key of the wrong length, a primitive failing on valid input) are
// reported on standard error and end the calling task by exception; they are never results.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/tls/error.hpp"

namespace qm::tls {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Sha512 serves HMAC only (the REALITY certificate rule).
enum class HashKind : std::uint8_t { Sha256, Sha384, Sha512 };
enum class AeadKind : std::uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

inline constexpr std::size_t kAeadNonceLength = 12;
inline constexpr std::size_t kAeadTagLength = 16;
inline constexpr std::size_t kX25519Length = 32;

using X25519Key = std::array<std::uint8_t, kX25519Length>;

std::size_t hash_length(HashKind kind);
std::size_t key_length(AeadKind kind);

// Overwrites the bytes with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes);
inline void wipe(Bytes& bytes) { wipe(std::span<std::uint8_t>(bytes)); bytes.clear(); }

// ---- Hashes, HMAC, HKDF (RFC 5869, RFC 8446 section 7.1) ----

Bytes digest(HashKind kind, ByteView data);

// A running hash: the transcript keeps one and takes snapshots of it.
class HashContext {
 public:
  explicit HashContext(HashKind kind);
  HashContext(HashContext&&) noexcept;
  HashContext& operator=(HashContext&&) noexcept;
  ~HashContext();
  void update(ByteView data);
  // The hash of everything so far; the context keeps running.
  Bytes snapshot() const;
  HashKind kind() const { return kind_; }

 private:
  struct Impl;
  HashKind kind_;
  std::unique_ptr<Impl> impl_;
};

Bytes hmac(HashKind kind, ByteView key, ByteView data);
Bytes hkdf_extract(HashKind kind, ByteView salt, ByteView ikm);
Bytes hkdf_expand(HashKind kind, ByteView prk, ByteView info, std::size_t length);
Bytes hkdf_expand_label(HashKind kind, ByteView secret, std::string_view label, ByteView context,
                        std::size_t length);
Bytes derive_secret(HashKind kind, ByteView secret, std::string_view label,
                    ByteView transcript_hash);
// hkdf_expand_label with an empty context; failure is "密钥推导失败".
std::expected<Bytes, TlsError> expand_label(HashKind kind, ByteView secret,
                                            std::string_view label, std::size_t length);

// ---- AEAD ----

struct AeadKey {
  AeadKind kind = AeadKind::Aes128Gcm;
  Bytes key;
};

// One direction's keyed AEAD: the key schedule is set up once, each record only sets its
// nonce. Not shareable between threads; one per direction of a connection.
class AeadContext {
 public:
  enum class Direction : std::uint8_t { Seal, Open };
  AeadContext(const AeadKey& key, Direction direction);
  AeadContext(AeadContext&&) noexcept;
  AeadContext& operator=(AeadContext&&) noexcept;
  ~AeadContext();

  // Encrypts the inputs, one after the other, into out (exactly as long as all of them;
  // it may be the only input itself, for sealing in place) and writes the tag.
  void seal(std::span<const std::uint8_t, kAeadNonceLength> nonce, ByteView aad,
            std::span<const ByteView> inputs, std::span<std::uint8_t> out,
            std::span<std::uint8_t, kAeadTagLength> tag);
  void seal(std::span<const std::uint8_t, kAeadNonceLength> nonce, ByteView aad,
            std::span<std::uint8_t> data, std::span<std::uint8_t, kAeadTagLength> tag) {
    const ByteView in[] = {data};
    seal(nonce, aad, in, data, tag);
  }
  // Decrypts the ciphertext (without the tag) into out (as long as it, or the same bytes for
  // opening in place); false when the tag does not match, and out is then wiped.
  bool open(std::span<const std::uint8_t, kAeadNonceLength> nonce, ByteView aad, ByteView in,
            std::span<std::uint8_t> out, std::span<const std::uint8_t, kAeadTagLength> tag);
  bool open(std::span<const std::uint8_t, kAeadNonceLength> nonce, ByteView aad,
            std::span<std::uint8_t> data, std::span<const std::uint8_t, kAeadTagLength> tag) {
    return open(nonce, aad, data, data, tag);
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Ciphertext followed by the 16-byte tag.
Bytes aead_seal(const AeadKey& key, std::span<const std::uint8_t, kAeadNonceLength> nonce,
                ByteView aad, ByteView plaintext);
// None for input shorter than the tag or a tag that does not match.
std::optional<Bytes> aead_open(const AeadKey& key,
                               std::span<const std::uint8_t, kAeadNonceLength> nonce,
                               ByteView aad, ByteView ciphertext);

// ---- X25519 (RFC 7748) ----

X25519Key x25519_public_key(const X25519Key& private_key);
// Callers refuse an all-zero result.
X25519Key x25519_shared(const X25519Key& private_key, const X25519Key& peer_public);

// ---- Signatures (RFC 8446 section 4.2.3) ----

// Verifies a signature by the public key of a DER certificate under a TLS 1.3 signature
// scheme; accepts ECDSA P-256/SHA-256, ECDSA P-384/SHA-384, RSA-PSS (rsaEncryption keys)
// with SHA-256/384/512 and Ed25519, each only with its own key type. The error text says why.
std::expected<void, std::string> verify_certificate_signature(ByteView certificate_der,
                                                              std::uint16_t scheme,
                                                              ByteView message,
                                                              ByteView signature);

// ---- System services ----

// Fills the buffer from the operating system's generator (falling back to the older one);
// false when both fail.
bool fill_random(std::span<std::uint8_t> out);
// Test seam: replaces the generator (nullptr restores the system one); returns the previous.
using RandomFill = bool (*)(std::span<std::uint8_t>);
RandomFill set_random_fill(RandomFill source);

// Whole seconds since 1970-01-01 UTC; 0 before it.
std::uint64_t unix_time_now();
std::string hex_lower(ByteView bytes);

}  // namespace qm::tls
