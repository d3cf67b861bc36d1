#include "support/node/tls13_server.hpp"

#include <sys/socket.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <mutex>

namespace qm::test::node {

namespace {

// RFC 8446, 5.1 and 4 (content and handshake types), 4.2 (extensions).
constexpr std::uint8_t kChangeCipherSpec = 20;
constexpr std::uint8_t kAlert = 21;
constexpr std::uint8_t kHandshake = 22;
constexpr std::uint8_t kApplicationData = 23;
constexpr std::uint8_t kServerHello = 2;
constexpr std::uint8_t kEncryptedExtensions = 8;
constexpr std::uint8_t kCertificate = 11;
constexpr std::uint8_t kCertificateVerify = 15;
constexpr std::uint8_t kFinished = 20;
constexpr std::uint8_t kKeyUpdate = 24;
constexpr std::size_t kMaxPlaintext = 16384;
// The tag is 16 bytes for all three ciphers in kSuites, so record sizes can be worked out without
// asking the cipher.
constexpr std::size_t kTagLength = 16;

// The hash sets the length of the traffic secrets and Finished values, while key_length applies to
// the record key alone. Functions are stored instead of their results because the EVP objects
// exist only at run time and the table is constexpr.
struct Suite {
  std::uint16_t code;
  const EVP_MD* (*md)();
  const EVP_CIPHER* (*cipher)();
  std::size_t key_length;
};
constexpr Suite kSuites[] = {
    {0x1301, EVP_sha256, EVP_aes_128_gcm, 16},
    {0x1302, EVP_sha384, EVP_aes_256_gcm, 32},
    {0x1303, EVP_sha256, EVP_chacha20_poly1305, 32},
};

void put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
// put16 drops the bits above its 16, so 0x012345 becomes 01, then 23 45.
void put24(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 16));
  put16(b, v);
}
void append(Bytes& b, std::span<const std::uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
// Adds the four-byte header, a type and a 24-bit length. Messages enter the transcript in this
// form, without any record header.
Bytes handshake_message(std::uint8_t type, const Bytes& body) {
  Bytes m = {type};
  put24(m, body.size());
  append(m, body);
  return m;
}

// A reader over bytes whose every read is checked (RFC 8446 vectors, 3.4).
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}
  // Reads big-endian, so 01 02 gives 258. At most four bytes fit the result, and a failed read
  // leaves the position where it was.
  std::optional<std::uint32_t> number(int bytes) {
    if (d_.size() < static_cast<std::size_t>(bytes)) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | d_[static_cast<std::size_t>(i)];
    d_ = d_.subspan(static_cast<std::size_t>(bytes));
    return v;
  }
  // The result is a view, valid only as long as the bytes the Reader was built over.
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (d_.size() < n) return std::nullopt;
    auto out = d_.first(n);
    d_ = d_.subspan(n);
    return out;
  }
  // For length_bytes 2, the input 00 03 61 62 63 yields the last three bytes. A length larger than
  // what remains gives none, so a nested vector cannot reach past the one that holds it.
  std::optional<std::span<const std::uint8_t>> prefixed(int length_bytes) {
    const auto n = number(length_bytes);
    if (!n) return std::nullopt;
    return take(*n);
  }
  bool empty() const { return d_.empty(); }

 private:
  std::span<const std::uint8_t> d_;
};

Bytes digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, md, nullptr);
  return out;
}

// Builds the HkdfLabel structure and expands it. For label "key" and length 16 with no context,
// info is 00 10, 09 (6 + 3), "tls13 key", 00. The label and context lengths must each fit in one
// byte.
Bytes expand_label(const EVP_MD* md, std::span<const std::uint8_t> secret, std::string_view label,
                   std::span<const std::uint8_t> context, std::size_t length) {
  Bytes info;
  put16(info, length);
  info.push_back(static_cast<std::uint8_t>(6 + label.size()));
  const std::string_view prefix = "tls13 ";
  info.insert(info.end(), prefix.begin(), prefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<std::uint8_t>(context.size()));
  append(info, context);
  return hkdf_expand(md, secret, info, length);
}

// One direction's record protection (RFC 8446, 5.2 and 5.3).
class RecordKeys {
 public:
  // Only a pointer to the suite is kept, so it must outlive this object; entries of kSuites have
  // static storage. The sealing flag fixes whether the cipher context encrypts or decrypts.
  RecordKeys(const Suite& suite, Bytes secret, bool sealing)
      : suite_(&suite), secret_(std::move(secret)), sealing_(sealing) {
    install();
  }
  ~RecordKeys() { OPENSSL_cleanse(secret_.data(), secret_.size()); }
  // Declaring the destructor suppresses the implicit moves, so they are asked for here. A
  // moved-from object has an empty secret and wipes nothing.
  RecordKeys(RecordKeys&&) = default;
  RecordKeys& operator=(RecordKeys&&) = default;

  // Appends one record carrying `content` of the inner type.
  void seal(std::uint8_t type, std::span<const std::uint8_t> content, Bytes& out) {
    // The length field counts the inner type byte and the tag as well: 5 bytes of content give 22,
    // and 27 bytes on the wire with the header.
    const std::size_t length = content.size() + 1 + kTagLength;
    const std::size_t start = out.size();
    out.insert(out.end(), {kApplicationData, 0x03, 0x03, static_cast<std::uint8_t>(length >> 8),
                           static_cast<std::uint8_t>(length)});
    Bytes inner(content.begin(), content.end());
    inner.push_back(type);
    out.resize(start + 5 + length);
    // Taking the nonce advances the counter, so a sealed record must be sent, and before any
    // record sealed after it.
    auto nonce = next_nonce();
    int n = 0;
    // A null cipher and key keep the ones set by install() and change the nonce alone.
    EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data());
    // With no output buffer the five header bytes are authenticated but not encrypted. They must
    // be complete by now, including the final length.
    EVP_EncryptUpdate(ctx_.get(), nullptr, &n, out.data() + start, 5);
    EVP_EncryptUpdate(ctx_.get(), out.data() + start + 5, &n, inner.data(), static_cast<int>(inner.size()));
    // These ciphers have no block padding, so the final call writes nothing and the tag can go to
    // the same position.
    EVP_EncryptFinal_ex(ctx_.get(), out.data() + start + 5 + inner.size(), &n);
    EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTagLength,
                        out.data() + start + 5 + inner.size());
  }

  // The inner type and content of a protected record, or none when it does not open.
  std::optional<std::pair<std::uint8_t, Bytes>> open(std::span<const std::uint8_t> header,
                                                     std::span<const std::uint8_t> body) {
    // The smallest valid record is a tag and one encrypted type byte, even when its content is
    // empty.
    if (body.size() < kTagLength + 1) return std::nullopt;
    Bytes plain(body.size() - kTagLength);
    auto nonce = next_nonce();
    int n = 0;
    EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data());
    EVP_DecryptUpdate(ctx_.get(), nullptr, &n, header.data(), static_cast<int>(header.size()));
    EVP_DecryptUpdate(ctx_.get(), plain.data(), &n, body.data(), static_cast<int>(plain.size()));
    // The control call takes a non-const pointer but only reads the tag, which follows the
    // ciphertext in body.
    EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTagLength,
                        const_cast<std::uint8_t*>(body.data() + plain.size()));
    // The plaintext is unauthenticated until this call succeeds, so nothing above may act on it.
    // The zero padding behind the inner type is then stripped.
    if (EVP_DecryptFinal_ex(ctx_.get(), plain.data() + plain.size(), &n) != 1) return std::nullopt;
    while (!plain.empty() && plain.back() == 0) plain.pop_back();
    // Content that was nothing but zeros has no type byte, so it is refused.
    if (plain.empty()) return std::nullopt;
    // The last non-zero byte is the type: 68 69 17 00 00 gives type 23 and the content 68 69.
    const auto type = plain.back();
    plain.pop_back();
    return std::pair{type, std::move(plain)};
  }

  // The next generation of keys (RFC 8446, 7.2).
  void update() {
    // The new secret replaces the one it is derived from, at the same length, so earlier
    // generations cannot be reached again from this object.
    secret_ = expand_label(suite_->md(), secret_, "traffic upd", {}, secret_.size());
    install();
  }

 private:
  void install() {
    const auto md = suite_->md();
    auto key = expand_label(md, secret_, "key", {}, suite_->key_length);
    iv_ = expand_label(md, secret_, "iv", {}, 12);
    // Each generation of keys counts from zero. Keeping the old count would make the nonces differ
    // from the peer's.
    sequence_ = 0;
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (sealing_) {
      EVP_EncryptInit_ex(ctx_.get(), suite_->cipher(), nullptr, key.data(), nullptr);
    } else {
      EVP_DecryptInit_ex(ctx_.get(), suite_->cipher(), nullptr, key.data(), nullptr);
    }
    OPENSSL_cleanse(key.data(), key.size());
  }
  std::array<std::uint8_t, 12> next_nonce() {
    std::array<std::uint8_t, 12> nonce{};
    std::copy(iv_.begin(), iv_.end(), nonce.begin());
    // The counter is XORed big-endian into the last eight bytes: sequence 1 flips the lowest bit
    // of nonce[11], and sequence 256 that of nonce[10].
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
    ++sequence_;
    return nonce;
  }

  const Suite* suite_;
  // Kept after install() because update() derives the following generation from it.
  Bytes secret_;
  bool sealing_;
  Bytes iv_;
  std::uint64_t sequence_ = 0;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx_;
};

// Whole records from a socket, with the bytes read past the last one kept for the next.
class RecordReader {
 public:
  // early holds bytes already taken off the socket, and they are consumed before the first recv.
  RecordReader(int fd, Bytes early) : fd_(fd), buffer_(std::move(early)) {}
  struct Record {
    std::array<std::uint8_t, 5> header;
    Bytes body;
  };
  // The next record; none at end of stream or on a socket error (`eof` tells which).
  std::optional<Record> next() {
    // Each round tries to cut a record from the buffer and receives more only when none is
    // complete, so several records from one recv are returned without touching the socket.
    for (;;) {
      if (buffer_.size() - start_ >= 5) {
        // Bytes 3 and 4 of the header hold the body length: 01 02 means 258, so the record is
        // complete at 263 bytes.
        const std::size_t length = buffer_[start_ + 3] << 8 | buffer_[start_ + 4];
        if (buffer_.size() - start_ >= 5 + length) {
          // The record gets its own copy, since the buffer is shifted and resized by later calls.
          Record r;
          std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), 5, r.header.begin());
          r.body.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + 5),
                        buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + 5 + length));
          start_ += 5 + length;
          return r;
        }
      }
      // Used bytes are dropped only when more must be received, which spares a shift of the buffer
      // for every record.
      if (start_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
      }
      const auto old = buffer_.size();
      buffer_.resize(old + 64 * 1024);
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_.data() + old, 64 * 1024, 0);
      } while (n < 0 && errno == EINTR);
      buffer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0) {
        // End of stream counts as orderly only on a record boundary; a connection cut inside a
        // record leaves bytes behind and is reported as an error.
        eof = n == 0 && buffer_.empty();
        return std::nullopt;
      }
    }
  }
  bool eof = false;

 private:
  int fd_;
  Bytes buffer_;
  std::size_t start_ = 0;
};

class Tls13Stream final : public NodeStream {
 public:
  // The secrets are named from the server's side: read_secret protects what the client sends,
  // write_secret what this end sends.
  Tls13Stream(int fd, const Suite& suite, RecordReader reader, Bytes read_secret, Bytes write_secret)
      : fd_(fd),
        reader_(std::move(reader)),
        read_keys_(suite, std::move(read_secret), false),
        write_keys_(suite, std::move(write_secret), true) {}

  std::ptrdiff_t read(std::uint8_t* data, std::size_t size) override {
    // Loops until there is content to hand out, so records that carry none, such as a KeyUpdate or
    // empty application data, do not look like end of stream.
    while (pending_.size() == taken_) {
      if (ended_) return 0;
      auto record = reader_.next();
      if (!record) return reader_.eof ? 0 : -1;
      // A change_cipher_spec is not encrypted and takes no sequence number, so it is skipped
      // without calling open().
      if (record->header[0] == kChangeCipherSpec) continue;
      if (record->header[0] != kApplicationData) return -1;
      auto inner = read_keys_.open(record->header, record->body);
      if (!inner) return -1;
      auto& [type, content] = *inner;
      if (type == kApplicationData) {
        pending_ = std::move(content);
        taken_ = 0;
      } else if (type == kAlert) {
        // close_notify ends the stream; any other alert is an error (RFC 8446, 6).
        if (content.size() == 2 && content[1] == 0) {
          // Remembered, so later reads also return 0 instead of waiting on the socket.
          ended_ = true;
          return 0;
        }
        return -1;
      } else if (type == kHandshake) {
        if (!post_handshake(content)) return -1;
      } else {
        return -1;
      }
    }
    // A record may be handed out over several reads: 10 bytes read 4 at a time give 4, 4 and 2.
    const auto n = std::min(size, pending_.size() - taken_);
    std::memcpy(data, pending_.data() + taken_, n);
    taken_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }

  bool write_all(const std::uint8_t* data, std::size_t size) override {
    // Held over sealing and sending together. If another thread sent between the two, records
    // could arrive out of sequence and the client could not open them.
    std::lock_guard lock(write_mutex_);
    Bytes out;
    // Each record adds 22 bytes: 5 of header, 1 of type and 16 of tag. For 20000 bytes this
    // reserves room for two records.
    out.reserve(size + (size / kMaxPlaintext + 1) * 22);
    std::span<const std::uint8_t> rest(data, size);
    while (!rest.empty()) {
      const auto n = std::min(rest.size(), kMaxPlaintext);
      write_keys_.seal(kApplicationData, rest.first(n), out);
      rest = rest.subspan(n);
    }
    return send_all(fd_, out.data(), out.size());
  }

  void shutdown_write() override {
    std::lock_guard lock(write_mutex_);
    if (closed_) return;
    // Set before sending, so a second call sends no second alert even if this send fails.
    closed_ = true;
    Bytes out;
    // Level 1 is a warning and description 0 is close_notify. The socket itself stays open, so
    // reading can go on.
    const std::uint8_t close_notify[] = {1, 0};
    write_keys_.seal(kAlert, close_notify, out);
    send_all(fd_, out.data(), out.size());
  }

  void abort() override { ::shutdown(fd_, SHUT_RDWR); }
  int raw_fd() const override { return fd_; }

 private:
  // KeyUpdate (RFC 8446, 4.6.3); other post-handshake messages are not expected from a client.
  bool post_handshake(const Bytes& content) {
    Reader r(content);
    // Messages are not joined across records here: one that is incomplete in its record fails the
    // stream.
    while (!r.empty()) {
      const auto type = r.number(1);
      const auto body = r.prefixed(3);
      if (!type || !body) return false;
      if (*type != kKeyUpdate || body->size() != 1) return false;
      // The client's next record already uses its new keys, so the read side moves on before
      // anything else is opened.
      read_keys_.update();
      // A value of 1 asks this side to update too. The answer carries 0, since asking back would
      // make the two ends answer each other without end.
      if ((*body)[0] == 1) {
        std::lock_guard lock(write_mutex_);
        Bytes out;
        write_keys_.seal(kHandshake, handshake_message(kKeyUpdate, {0}), out);
        if (!send_all(fd_, out.data(), out.size())) return false;
        // The answer must go out under the old keys, because the client switches only after
        // reading it.
        write_keys_.update();
      }
    }
    return true;
  }

  // Not owned: this class never closes it, so the descriptor must stay open as long as the stream
  // is used.
  int fd_;
  RecordReader reader_;
  RecordKeys read_keys_;
  std::mutex write_mutex_;  // the writer and a KeyUpdate answer from the reader
  RecordKeys write_keys_;
  Bytes pending_;
  std::size_t taken_ = 0;
  bool ended_ = false;
  bool closed_ = false;
};

// Wipes the secrets it names when the handshake ends, on every path out of it.
class SecretsWiper {
 public:
  // Keeps pointers, so the named buffers must be declared before the wiper and outlive it.
  explicit SecretsWiper(std::initializer_list<Bytes*> secrets) : secrets_(secrets) {}
  ~SecretsWiper() {
    // Data and size are read at destruction, so a buffer that has been moved out is empty and is
    // passed over.
    for (auto* s : secrets_) OPENSSL_cleanse(s->data(), s->size());
  }
  SecretsWiper(const SecretsWiper&) = delete;
  SecretsWiper& operator=(const SecretsWiper&) = delete;

 private:
  std::vector<Bytes*> secrets_;
};

using PkeyCtxFree = tls::OpensslFree<EVP_PKEY_CTX_free>;
using MdCtxFree = tls::OpensslFree<EVP_MD_CTX_free>;

// The client's first suite that the node has.
const Suite* choose_suite(const HelloView& hello) {
  for (const auto code : hello.cipher_suites) {
    for (const auto& s : kSuites) {
      if (s.code == code) return &s;
    }
  }
  return nullptr;
}

// RFC 8446, 4.1.3: the random that marks a ServerHello as a HelloRetryRequest.
constexpr std::uint8_t kHelloRetryRandom[32] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
constexpr std::uint8_t kCompatChangeCipherSpec[] = {kChangeCipherSpec, 0x03, 0x03, 0x00, 0x01, 0x01};
constexpr std::uint8_t kMessageHash = 254;

// The HelloRetryRequest's body (RFC 8446, 4.1.4): the suite chosen, supported_versions and a
// key_share that names X25519 alone.
Bytes hello_retry_request(const HelloView& hello, const Suite& suite) {
  Bytes body = {0x03, 0x03};
  body.insert(body.end(), std::begin(kHelloRetryRandom), std::end(kHelloRetryRandom));
  body.push_back(static_cast<std::uint8_t>(hello.session_id.size()));
  append(body, hello.session_id);
  put16(body, suite.code);
  body.push_back(0);
  const Bytes extensions = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04, 0x00, 0x33, 0x00, 0x02, 0x00, 0x1d};
  put16(body, extensions.size());
  append(body, extensions);
  return body;
}

// What stands for the first ClientHello in the transcript after a retry (RFC 8446, 4.4.1).
Bytes message_hash(const EVP_MD* md, std::span<const std::uint8_t> first_hello) {
  const Bytes hash = digest(md, first_hello);
  Bytes out = {kMessageHash, 0, 0, static_cast<std::uint8_t>(hash.size())};
  append(out, hash);
  return out;
}

void append_plain_record(Bytes& out, const Bytes& message) {
  out.insert(out.end(), {kHandshake, 0x03, 0x03});
  put16(out, message.size());
  append(out, message);
}

// One whole handshake message from plaintext records, past any change_cipher_spec.
std::optional<Bytes> read_plain_handshake(RecordReader& reader) {
  Bytes message;
  for (;;) {
    if (message.size() >= 4) {
      const std::size_t length = std::size_t{message[1]} << 16 | std::size_t{message[2]} << 8 | message[3];
      if (message.size() == 4 + length) return message;
      if (message.size() > 4 + length) return std::nullopt;  // a second message in the flight
    }
    auto record = reader.next();
    if (!record) return std::nullopt;
    if (record->header[0] == kChangeCipherSpec) continue;
    if (record->header[0] != kHandshake) return std::nullopt;
    append(message, record->body);
  }
}

}  // namespace

Bytes hmac(const EVP_MD* md, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  // Sized for the largest digest, then cut to the length HMAC reports.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

Bytes hkdf_expand(const EVP_MD* md, std::span<const std::uint8_t> prk,
                  std::span<const std::uint8_t> info, std::size_t length) {
  Bytes out;
  Bytes t;
  // Each block is the HMAC of the previous block, info and a counter starting at 1. With SHA-256,
  // a length of 48 takes two rounds and the last 16 bytes are cut off.
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    Bytes input = t;
    append(input, info);
    input.push_back(i);
    t = hmac(md, prk, input);
    append(out, t);
  }
  out.resize(length);
  return out;
}

std::optional<std::array<std::uint8_t, 32>> x25519(std::span<const std::uint8_t> private_key,
                                                   std::span<const std::uint8_t> public_key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
  // A key of the wrong length makes OpenSSL return null here, so the spans need no length check
  // beforehand.
  if (!own || !peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  std::array<std::uint8_t, 32> shared{};
  std::size_t length = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != 32) {
    return std::nullopt;
  }
  return shared;
}

std::optional<std::span<const std::uint8_t>> read_hello_record(int fd, Bytes& read) {
  for (;;) {
    // The buffer is examined before receiving, so a record that read already holds is returned
    // without blocking.
    if (read.size() >= 5) {
      if (read[0] != 0x16) return std::nullopt;
      const std::size_t length = read[3] << 8 | read[4];
      // The result points into read and is invalid once that vector grows. The record and anything
      // received after it stay in read, for the caller to separate.
      if (read.size() >= 5 + length) return std::span(read).subspan(5, length);
    }
    std::uint8_t buffer[4096];
    ssize_t n;
    do {
      n = ::recv(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    // A socket error and a client that closes before a full record are treated alike.
    if (n <= 0) return std::nullopt;
    read.insert(read.end(), buffer, buffer + n);
  }
}

std::optional<HelloView> parse_client_hello(std::span<const std::uint8_t> message) {
  HelloView h;
  h.message = message;
  Reader m(message);
  if (m.number(1) != 1u) return std::nullopt;
  const auto body_bytes = m.prefixed(3);
  if (!body_bytes || !m.empty()) return std::nullopt;
  Reader b(*body_bytes);
  const auto version = b.number(2);
  const auto random = b.take(32);
  const auto session_id = b.prefixed(1);
  const auto suites = b.prefixed(2);
  const auto compression = b.prefixed(1);
  if (!version || !random || !session_id || !suites || !compression) return std::nullopt;
  h.random = *random;
  h.session_id = *session_id;
  h.session_id_offset = 39;
  Reader s(*suites);
  while (!s.empty()) {
    const auto suite = s.number(2);
    if (!suite) return std::nullopt;
    h.cipher_suites.push_back(static_cast<std::uint16_t>(*suite));
  }
  if (b.empty()) return h;
  const auto extensions = b.prefixed(2);
  if (!extensions || !b.empty()) return std::nullopt;
  Reader e(*extensions);
  while (!e.empty()) {
    const auto type = e.number(2);
    const auto data = e.prefixed(2);
    if (!type || !data) return std::nullopt;
    Reader x(*data);
    if (*type == 0x002b) {  // supported_versions
      const auto list = x.prefixed(1);
      if (!list) return std::nullopt;
      Reader v(*list);
      while (const auto ver = v.number(2)) h.offers_tls13 |= *ver == 0x0304;
    } else if (*type == 0x0033) {  // key_share
      const auto list = x.prefixed(2);
      if (!list) return std::nullopt;
      Reader k(*list);
      while (!k.empty()) {
        const auto group = k.number(2);
        const auto key = k.prefixed(2);
        if (!group || !key) return std::nullopt;
        if (*group == 0x001d && key->size() == 32) {
          std::array<std::uint8_t, 32> share{};
          std::copy(key->begin(), key->end(), share.begin());
          h.x25519_share = share;
        }
      }
    } else if (*type == 0x000a) {  // supported_groups
      const auto list = x.prefixed(2);
      if (!list) return std::nullopt;
      Reader g(*list);
      while (const auto group = g.number(2)) h.offers_x25519 |= *group == 0x001d;
    } else if (*type == 0x0010) {  // application_layer_protocol_negotiation
      const auto list = x.prefixed(2);
      if (!list) return std::nullopt;
      Reader a(*list);
      while (const auto name = a.prefixed(1)) h.alpn.emplace_back(name->begin(), name->end());
    } else if (*type == 0x0000) {  // server_name
      const auto list = x.prefixed(2);
      Reader n(list.value_or(std::span<const std::uint8_t>{}));
      const auto kind = n.number(1);
      const auto name = n.prefixed(2);
      if (kind == 0u && name) h.server_name.assign(name->begin(), name->end());
    }
  }
  return h;
}

std::unique_ptr<NodeStream> tls13_accept(int fd, const HelloView& hello, Bytes early,
                                         const Bytes& leaf_der, EVP_PKEY* leaf_key,
                                         const std::string& alpn) {
  const Suite* suite = choose_suite(hello);
  if (!suite || !hello.offers_tls13) return nullptr;
  const auto md = suite->md();
  const auto hash_length = static_cast<std::size_t>(EVP_MD_get_size(md));

  RecordReader reader(fd, std::move(early));
  Bytes out;
  Bytes transcript;
  // A hello without an X25519 share (libssl sends one share only, for the first group its
  // configuration lists) is asked again for one, as any TLS 1.3 server does.
  Bytes retried_message;
  std::optional<HelloView> retried;
  const HelloView* answered = &hello;
  if (!hello.x25519_share) {
    if (!hello.offers_x25519) return nullptr;
    const auto retry = handshake_message(kServerHello, hello_retry_request(hello, *suite));
    transcript = message_hash(md, hello.message);
    append(transcript, retry);
    append_plain_record(out, retry);
    out.insert(out.end(), std::begin(kCompatChangeCipherSpec), std::end(kCompatChangeCipherSpec));
    if (!send_all(fd, out.data(), out.size())) return nullptr;
    out.clear();
    auto second = read_plain_handshake(reader);
    if (!second) return nullptr;
    retried_message = std::move(*second);
    retried = parse_client_hello(retried_message);
    // The second hello must answer the request: the X25519 share, and the suite chosen.
    if (!retried || !retried->x25519_share || !retried->offers_tls13 || choose_suite(*retried) != suite) {
      return nullptr;
    }
    append(transcript, retried_message);
    answered = &*retried;
  } else {
    transcript.assign(hello.message.begin(), hello.message.end());
  }

  std::array<std::uint8_t, 32> own_private{};
  std::array<std::uint8_t, 32> own_public{};
  Bytes server_random(32);
  if (RAND_bytes(own_private.data(), 32) != 1 || RAND_bytes(server_random.data(), 32) != 1) return nullptr;
  {
    std::unique_ptr<EVP_PKEY, PkeyFree> k(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, own_private.data(), 32));
    std::size_t n = 32;
    if (!k || EVP_PKEY_get_raw_public_key(k.get(), own_public.data(), &n) != 1) return nullptr;
  }
  auto shared = x25519(own_private, *answered->x25519_share);
  OPENSSL_cleanse(own_private.data(), own_private.size());
  if (!shared) return nullptr;

  // ServerHello (RFC 8446, 4.1.3), echoing the session id, with supported_versions and the
  // key share.
  Bytes sh = {0x03, 0x03};
  append(sh, server_random);
  sh.push_back(static_cast<std::uint8_t>(answered->session_id.size()));
  append(sh, answered->session_id);
  put16(sh, suite->code);
  sh.push_back(0);
  Bytes extensions = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04, 0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20};
  append(extensions, own_public);
  put16(sh, extensions.size());
  append(sh, extensions);
  const auto server_hello = handshake_message(kServerHello, sh);
  append(transcript, server_hello);

  // The key schedule (RFC 8446, 7.1).
  const Bytes zeros(hash_length, 0);
  const auto empty_hash = digest(md, {});
  const auto early_secret = hmac(md, zeros, zeros);
  const auto derived = expand_label(md, early_secret, "derived", empty_hash, hash_length);
  auto handshake_secret = hmac(md, derived, *shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  const auto hello_hash = digest(md, transcript);
  auto client_hs = expand_label(md, handshake_secret, "c hs traffic", hello_hash, hash_length);
  auto server_hs = expand_label(md, handshake_secret, "s hs traffic", hello_hash, hash_length);
  const auto derived2 = expand_label(md, handshake_secret, "derived", empty_hash, hash_length);
  auto master = hmac(md, derived2, zeros);
  OPENSSL_cleanse(handshake_secret.data(), handshake_secret.size());
  const SecretsWiper wiper{&client_hs, &server_hs, &master};

  append_plain_record(out, server_hello);
  // A change_cipher_spec for middleboxes after the first message, as a server answering a
  // non-empty session id does (RFC 8446, D.4); after a retry request it went with that.
  if (!retried) out.insert(out.end(), std::begin(kCompatChangeCipherSpec), std::end(kCompatChangeCipherSpec));

  Bytes ee_body;
  if (!alpn.empty()) {
    Bytes list = {static_cast<std::uint8_t>(alpn.size())};
    list.insert(list.end(), alpn.begin(), alpn.end());
    Bytes ext = {0x00, 0x10};
    put16(ext, list.size() + 2);
    put16(ext, list.size());
    append(ext, list);
    put16(ee_body, ext.size());
    append(ee_body, ext);
  } else {
    put16(ee_body, 0);
  }
  Bytes flight = handshake_message(kEncryptedExtensions, ee_body);

  Bytes cert_body = {0x00};
  put24(cert_body, leaf_der.size() + 5);
  put24(cert_body, leaf_der.size());
  append(cert_body, leaf_der);
  put16(cert_body, 0);
  append(flight, handshake_message(kCertificate, cert_body));

  // CertificateVerify (RFC 8446, 4.4.3) with ed25519.
  Bytes signed_content(64, 0x20);
  const std::string_view context = "TLS 1.3, server CertificateVerify";
  signed_content.insert(signed_content.end(), context.begin(), context.end());
  signed_content.push_back(0);
  {
    Bytes so_far = transcript;
    append(so_far, flight);
    append(signed_content, digest(md, so_far));
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> sign(EVP_MD_CTX_new());
  Bytes signature(64);
  std::size_t signature_length = signature.size();
  if (!sign || EVP_DigestSignInit(sign.get(), nullptr, nullptr, nullptr, leaf_key) != 1 ||
      EVP_DigestSign(sign.get(), signature.data(), &signature_length, signed_content.data(),
                     signed_content.size()) != 1) {
    return nullptr;
  }
  signature.resize(signature_length);
  Bytes cv_body = {0x08, 0x07};
  put16(cv_body, signature.size());
  append(cv_body, signature);
  append(flight, handshake_message(kCertificateVerify, cv_body));

  append(transcript, flight);
  auto server_finished_key = expand_label(md, server_hs, "finished", {}, hash_length);
  append(flight, handshake_message(kFinished, hmac(md, server_finished_key, digest(md, transcript))));
  OPENSSL_cleanse(server_finished_key.data(), server_finished_key.size());
  append(transcript, std::span(flight).last(4 + hash_length));

  RecordKeys server_handshake(*suite, server_hs, true);
  server_handshake.seal(kHandshake, flight, out);
  if (!send_all(fd, out.data(), out.size())) return nullptr;

  const auto server_done_hash = digest(md, transcript);
  auto client_ap = expand_label(md, master, "c ap traffic", server_done_hash, hash_length);
  auto server_ap = expand_label(md, master, "s ap traffic", server_done_hash, hash_length);
  const SecretsWiper wiper_ap{&client_ap, &server_ap};  // both are moved out on success

  // The client's Finished, possibly after a change_cipher_spec.
  RecordKeys client_handshake(*suite, client_hs, false);
  Bytes messages;
  for (;;) {
    auto record = reader.next();
    if (!record) return nullptr;
    if (record->header[0] == kChangeCipherSpec) continue;
    if (record->header[0] != kApplicationData) return nullptr;
    auto inner = client_handshake.open(record->header, record->body);
    if (!inner || inner->first != kHandshake) return nullptr;
    append(messages, inner->second);
    if (messages.size() >= 4 + hash_length) break;
  }
  auto client_finished_key = expand_label(md, client_hs, "finished", {}, hash_length);
  const auto expected = hmac(md, client_finished_key, server_done_hash);
  OPENSSL_cleanse(client_finished_key.data(), client_finished_key.size());
  if (messages.size() != 4 + hash_length || messages[0] != kFinished ||
      CRYPTO_memcmp(messages.data() + 4, expected.data(), hash_length) != 0) {
    return nullptr;
  }
  return std::make_unique<Tls13Stream>(fd, *suite, std::move(reader), std::move(client_ap),
                                       std::move(server_ap));
}

}  // namespace qm::test::node
