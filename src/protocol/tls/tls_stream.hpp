#pragma once
// TlsStream: an established TLS 1.3 client connection (RFC 8446, 5 and 4.6), read and
// written like a socket over the TCP socket it owns. Records are framed, sealed and opened
// by the record layer (record.hpp); this is its I/O and its post-handshake messages.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <asio/ip/tcp.hpp>

#include "core/ports/ports.hpp"
#include "protocol/tls/crypto.hpp"
#include "protocol/tls/error.hpp"
#include "protocol/tls/record.hpp"

namespace qm::tls {

// Room for two records of the largest size in the receive buffer.
inline constexpr std::size_t kReceiveBuffer = 2 * (kRecordHeaderLength + kMaxRecordBody);
// The largest post-handshake message body: a NewSessionTicket with every field at its
// largest (RFC 8446, 4.6.1: lifetime 4, age_add 4, nonce 1+255, ticket 2+65535, extensions
// 2+65534). A longer one is refused instead of being buffered.
inline constexpr std::size_t kMaxPostHandshakeMessage = 4 + 4 + (1 + 255) + (2 + 65535) + (2 + 65534);

// The texts a record-layer failure and a socket failure carry.
IoError record_layer_error(std::string text);

// An established TLS 1.3 client connection over an owned TCP socket.
//
// Contract: at most one read and at most one write-side operation (write, flush or shutdown)
// pending at a time; a read and a write-side operation may be pending together. The read
// side and the write side keep separate state; the only thing they share is the request
// for a KeyUpdate reply, an atomic flag, and the end-of-stream flag, also atomic.
// An operation abandoned part-way (a cancelled await) keeps its progress; the next call of
// the same kind continues it. After an error the stream must not be used again, only dropped.
class TlsStream final : public TunnelStream {
 public:
  // `unsent`: sealed records of the handshake (the client Finished) that go out in front of
  // the first write-side operation.
  TlsStream(asio::ip::tcp::socket socket, TrafficSecret read_secret, TrafficSecret write_secret,
            Bytes unsent = {});
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Fills part of the buffer; 0 bytes means end of stream (clean close or close_notify).
  Task<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) override;
  // Seals all the bytes at once and hands them to the socket; returns their count.
  Task<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  // Hands sealed bytes still waiting to the socket.
  Task<IoResult<void>> flush() override;
  // One close_notify (unless bytes are waiting or the peer already ended), then the socket's
  // sending side.
  Task<IoResult<void>> shutdown() override;
  // Ready when plaintext or a whole record is here (small records, such as session tickets,
  // are opened on the way, so they never leave a reader waiting), else waits on the socket.
  // While nothing at all is held the receive buffer is given back.
  Task<IoResult<void>> wait_readable() override;
  // Closes the socket: no close_notify.
  void close() override;

  // For a peer that may stop protecting what it sends after any record (XTLS Vision's direct
  // mode, where the node writes on unsealed once its frames end): while on, a read hands over
  // the content of one record at most, so the caller sees where the record it acts on ends.
  void set_one_record_per_read(bool on) { one_record_per_read_ = on; }
  // Ends the protection of the read side: returns what is left of the record last opened,
  // then every byte received beyond it, unopened. From then on the socket's incoming bytes
  // are the caller's to read from socket(), up to the peer's FIN; read and wait_readable must
  // not be called again. The write side goes on as before.
  Bytes release_read_side();

  asio::ip::tcp::socket& socket() { return socket_; }
  std::uint64_t read_sequence() const { return read_cipher_.sequence(); }
  std::uint64_t write_sequence() const { return write_cipher_.sequence(); }

 private:
  Task<IoResult<void>> drain();
  // Opens a whole record where it lies in the receive buffer and acts on it.
  std::expected<void, IoError> open_in_place(std::span<const std::uint8_t> header, std::span<std::uint8_t> body);
  std::expected<void, IoError> dispatch(std::uint8_t type, std::span<std::uint8_t> content);
  std::expected<void, IoError> post_handshake(std::span<const std::uint8_t> content);
  std::expected<void, IoError> handle_post_handshake_message(std::uint8_t type,
                                                             std::span<const std::uint8_t> body,
                                                             bool last_in_record);
  void reply_to_key_update();

  asio::ip::tcp::socket socket_;

  // Read side.
  TrafficSecret read_secret_;
  RecordCipher read_cipher_;
  // Received bytes not yet taken as records lie in in_[in_start_, in_end_): one receive takes
  // as much as there is room for, often the rest of one record and the next ones. A record
  // that the caller's buffer cannot hold is opened in place there, its unread plaintext then
  // in in_[plain_pos_, plain_end_). Allocated at the first read.
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t in_start_ = 0;
  std::size_t in_end_ = 0;
  std::size_t plain_pos_ = 0;
  std::size_t plain_end_ = 0;
  bool in_plaintext_ = false;  // records were opened in place there: wiped before it goes
  std::size_t in_used_ = 0;    // how far receives have filled it since it was taken
  bool one_record_per_read_ = false;
  Bytes handshake_pending_;  // a post-handshake message not yet complete

  // Write side.
  TrafficSecret write_secret_;
  RecordCipher write_cipher_;
  Bytes out_;
  std::size_t out_pos_ = 0;
  bool write_in_progress_ = false;
  std::size_t accepted_ = 0;
  bool close_notify_queued_ = false;
  bool only_handshake_unsent_ = false;  // out_ holds the handshake's records and nothing else

  std::atomic<bool> end_of_stream_{false};
  std::atomic<bool> key_update_requested_{false};
};

}  // namespace qm::tls
