#pragma once
// An XHTTP session over an established TLS or REALITY stream: one HTTP/2 connection whose
// requests carry the tunnel, turned into one byte stream.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "core/ports/ports.hpp"
#include "protocol/tls/crypto.hpp"
#include "protocol/xhttp/h2_connection.hpp"
#include "protocol/xhttp/request.hpp"

namespace qm::xhttp {

// The tunnel's byte stream: writes go out in request bodies, reads come from one response
// body. Used by one task at a time, on the thread that owns its connection (see
// H2Connection); dropping it ends the session.
class XhttpStream final : public TunnelStream {
 public:
  XhttpStream(std::shared_ptr<H2Connection> connection, std::shared_ptr<H2Stream> download, XhttpMode mode,
              XhttpSession session, std::shared_ptr<H2Stream> upload, std::shared_ptr<ErrorSlot> slot);
  ~XhttpStream() override;
  XhttpStream(const XhttpStream&) = delete;
  XhttpStream& operator=(const XhttpStream&) = delete;

  // From the download body; 0 at its end. Does not look at the error slot.
  Task<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) override;
  // Ready when a chunk (or the download's end, or a failure) is here; takes nothing, so the
  // chunk's flow control is still released only when a read takes it.
  Task<IoResult<void>> wait_readable() override;
  // Stream modes: completes once nghttp2 has taken all the bytes (flow control permitting);
  // nghttp2 reads them from `data` meanwhile. Abandoned part-way, it keeps a copy of the
  // rest, and the repeated call (with the same bytes) carries on with that.
  // Packet-up: due packets go out first, waiting while a few packets are handed to nghttp2
  // and not yet out; then all the bytes are buffered. Abandoned while it waits, it keeps the
  // packet in hand, with its number, for the next call.
  Task<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  // Everything held back goes out and is written to the transport; a failure of it is
  // reported here.
  Task<IoResult<void>> flush() override;
  // As flush, then the upload is closed (END_STREAM, or for packet-up no further POST).
  Task<IoResult<void>> shutdown() override;
  // Ends the session: the connection and its transport close, and every waiter wakes to fail.
  void close() override;


 private:
  Task<IoResult<void>> send_upload(std::span<const std::uint8_t> data, bool end);
  Task<IoResult<void>> send_packets(bool force);
  Task<IoResult<void>> finish_packets();
  Task<IoResult<void>> drain_upload();

  std::shared_ptr<H2Connection> connection_;
  std::shared_ptr<ErrorSlot> slot_;
  // Download.
  std::shared_ptr<H2Stream> download_;
  Bytes leftover_;
  std::size_t leftover_pos_ = 0;
  bool download_ended_ = false;
  // Upload.
  XhttpMode mode_;
  bool closed_ = false;
  std::shared_ptr<H2Stream> upload_;  // stream-up and stream-one
  XhttpSession session_;              // packet-up builds a URL for every POST
  Bytes buffer_;
  std::size_t buffer_pos_ = 0;
  std::optional<std::pair<std::uint64_t, Bytes>> pending_packet_;
  std::uint64_t next_sequence_ = 0;
  std::size_t limit_ = 0;
  std::vector<std::shared_ptr<H2Stream>> in_flight_;  // POSTs whose bodies are not all out yet
};

// Opens the session in the given mode (never Auto): the HTTP/2 handshake, then the
// requests of the mode with their status checks. Errors are XhttpError::Session.
Task<std::expected<std::unique_ptr<XhttpStream>, XhttpError>> xhttp_connect(
    XhttpSession session, XhttpMode mode, std::unique_ptr<TunnelStream> transport);

}  // namespace qm::xhttp
