#pragma once
// One tunnel over TLS or REALITY: VLESS around a TlsStream. The request header leaves with
// the first write, in front of its payload; the node's response header is gathered across
// reads and dropped; Vision pads and unpads the first pieces when the flow asks for it.
//
// A destination that speaks first (SMTP, SSH) would otherwise never hear of the request
// while the local client waits for its greeting: when nothing has been written
// kServerFirstWait after the tunnel opened, a pending read sends the header alone, still
// exactly once and in front of all payload.
//
// Nodes end their Vision frames with command 02 ("direct") once the destination's TLS 1.3
// application data begins, and from there write the destination's bytes straight onto the
// TCP connection, no longer sealed in the outer TLS, ending with a plain FIN. After such a
// frame the read side takes what is left of the record that carried it, then the bytes
// already received beyond that record, unopened, then reads the socket itself. Our own
// writes stay inside TLS (we end our frames with 01), so the write side never changes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "core/ports/ports.hpp"
#include "core/run/notification.hpp"
#include "protocol/tls/tls_stream.hpp"
#include "protocol/vless/vision.hpp"
#include "protocol/vless/vless.hpp"

namespace qm::transport {

// A client-first application (HTTP, TLS) writes within a few milliseconds of the proxy's
// reply on the same machine, so its request still carries the header in the same record;
// a greeting the destination sends first waits no longer than people notice.
inline constexpr std::chrono::milliseconds kServerFirstWait{100};

class VlessTlsStream final : public TunnelStream {
 public:
  // With Vision on, the padder and unpadder start in their first state.
  VlessTlsStream(std::unique_ptr<tls::TlsStream> tls, vless::Bytes request_header,
                 const vless::Uuid& uuid, bool vision, vless::RandomSource random = {});
  // The same VLESS over another transport (an XHTTP session), whose tasks run on `executor`.
  VlessTlsStream(std::unique_ptr<TunnelStream> transport, const asio::any_io_executor& executor,
                 vless::Bytes request_header, const vless::Uuid& uuid, bool vision,
                 vless::RandomSource random = {});
  ~VlessTlsStream() override;

  // Payload from the node; 0 bytes at its end of stream. While the request header has not
  // gone out, first waits (at most kServerFirstWait from the opening) for a write to take it,
  // then sends it alone.
  Task<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) override;
  // Encodes once (header in front on the first write, Vision frames while padding lasts) and
  // writes it all; a write that is abandoned keeps its encoded bytes, and the next write
  // sends those instead of encoding again. Reports the caller's whole length.
  Task<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  // The TLS stream's own flush: sealed bytes still waiting go to the socket.
  Task<IoResult<void>> flush() override;
  // Sends the request header first if nothing has taken it, then ends the TLS stream.
  Task<IoResult<void>> shutdown() override;
  // Ready when decoded payload is held or the transport is readable; while the request header
  // has not gone out it first waits as a read does, then sends the header alone.
  Task<IoResult<void>> wait_readable() override;
  // The first non-empty slice through write; with none, a write of zero bytes, which still
  // sends a pending request header.
  Task<IoResult<std::size_t>> write_vectored(std::span<const std::span<const std::uint8_t>> slices) override;
  // Closes the transport; a read waiting to send the header alone fails once its wait ends.
  void close() override;

  bool vision() const { return padder_.mode == vless::VisionMode::On; }

 private:
  enum HeaderState : std::uint8_t { kHeaderPending, kHeaderSending, kHeaderGone };

  // The write side's claim on the header: true when this write must carry it. Waits while
  // the read side is sending it alone.
  Task<IoResult<bool>> claim_header_for_write();
  Task<IoResult<void>> send_header_alone();
  std::expected<vless::Bytes, IoError> encode(std::span<const std::uint8_t> data, bool with_header);

  // The node's payload: unpadded, with the switch to reading the socket after a direct frame.
  void take(std::span<const std::uint8_t> received);
  Task<IoResult<std::size_t>> read_direct(std::span<std::uint8_t> buffer);

  std::unique_ptr<TunnelStream> tls_;  // the TLS stream, or the XHTTP stream over one
  tls::TlsStream* tls_stream_ = nullptr;  // tls_ when it is a TLS stream (direct needs its socket)
  asio::any_io_executor executor_;

  // Write side.
  vless::Bytes request_header_;
  vless::VisionPadder padder_;
  std::optional<vless::Bytes> pending_;
  bool header_write_unfinished_ = false;  // the header sent alone was abandoned part-way

  // Read side.
  vless::ResponseReader reader_;
  vless::Bytes decoded_;
  std::size_t decoded_pos_ = 0;
  bool direct_ = false;  // the node writes unsealed: the socket is read straight

  // Shared by both sides: who sends the header, and the moment the tunnel opened.
  std::atomic<std::uint8_t> header_state_{kHeaderPending};
  std::chrono::steady_clock::time_point opened_;
  // Raised by whichever side moved the header out of the pending state.
  std::unique_ptr<Notification> header_moved_;
};

}  // namespace qm::transport
