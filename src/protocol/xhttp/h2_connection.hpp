#pragma once
// One HTTP/2 client connection (libnghttp2) driven over our own TLS stream: nghttp2 frames
// and parses, this class moves the bytes and decides when callers wake.
//
// Threading: the nghttp2 session and everything in this object are touched only from the
// thread running the executor the connection was opened on (one single-threaded io_context
// per worker thread owns each connection and its tunnel), so nothing here is locked.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "core/ports/ports.hpp"
#include "protocol/tls/crypto.hpp"
#include "protocol/xhttp/request.hpp"

struct nghttp2_session;

namespace qm::xhttp {

using tls::Bytes;

// A wake-up for tasks waiting on one thread: a timer that never expires, whose pending
// waits `notify` cancels. A waiter checks its condition before waiting, so nothing is lost.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor);
  void notify() { timer_.cancel(); }
  Task<void> wait();

 private:
  asio::steady_timer timer_;
};

// What an upload watcher found out: the first text the write side must fail with.
struct ErrorSlot {
  std::optional<std::string> text;
};

// One request stream and its response, as both sides of the connection see it.
struct H2Stream {
  std::int32_t id = -1;
  // Response.
  std::optional<int> status;
  bool head_done = false;
  std::deque<Bytes> chunks;  // body chunks not yet taken; their flow control not yet released
  bool body_ended = false;
  bool closed = false;
  std::optional<std::string> reset;  // the peer or the library ended the stream with this error
  // Request body: the bytes not yet out. nghttp2 takes them where they lie (no copy into its
  // own buffers): in the caller's buffer while its send() is in hand, else in `owned` (a
  // packet's body, or what a send() abandoned part-way left behind).
  std::span<const std::uint8_t> body;
  Bytes owned;
  bool end_requested = false;  // END_STREAM once `body` is out
  bool end_sent = false;
  bool deferred = false;
  bool send_body = false;  // false: a request side that stays open and silent (the GET)
  // An upload watcher: the response is drained and its status put in the slot.
  std::shared_ptr<ErrorSlot> watcher;
};

// The receive window we open for each stream and for the connection alike (RFC 9113, 6.5.2
// and 6.9.2), in place of the protocol's 65,535 bytes, which cap a download at 64 KiB per
// round trip. 6 MiB is the stream window mainstream browsers announce; at 150 ms it allows
// some 40 MB/s, beyond what one TCP connection across such a distance usually carries. A
// tunnel has a single download stream (upload answers are dropped as they arrive), so the
// connection needs no more than its stream, and one value is the bound on what a node can
// make us hold per tunnel.
inline constexpr std::int32_t kReceiveWindow = 6 * 1024 * 1024;

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  // Sets up the client session (the preface, a SETTINGS frame announcing our stream window
  // and a WINDOW_UPDATE opening the connection's to the same size) and starts the connection
  // driver on the current executor. The error text is the library's.
  static Task<std::expected<std::shared_ptr<H2Connection>, std::string>> open(
      std::unique_ptr<TunnelStream> transport);
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  // The driver's end: none while the connection runs.
  const std::optional<std::string>& failure() const { return failure_; }

  // How a request's body is given.
  enum class Body : std::uint8_t {
    Silent,   // the request side stays open and nothing is ever sent on it (the GET)
    Stream,   // bytes follow with send()
    Whole,    // `whole` is the entire body, END_STREAM after it; nothing is awaited
  };
  // Waits until the peer allows another stream, then submits the request (see submit).
  // Errors: the connection's failure, or the library's refusal.
  struct OpenError {
    enum class Kind : std::uint8_t { Connection, Submit };
    Kind kind = Kind::Connection;
    std::string text;  // the connection's failure, or the library's refusal

    static OpenError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
    static OpenError submit(std::string text) { return {Kind::Submit, std::move(text)}; }
  };
  using Opened = std::expected<std::shared_ptr<H2Stream>, OpenError>;
  Task<Opened> open_stream(const XhttpRequestHead& head, Body body, std::shared_ptr<ErrorSlot> watcher = nullptr);
  // Opens a request without END_STREAM on its HEADERS, at once; the caller has made sure
  // the peer allows another stream. Never waits, so bytes moved in are never lost to a
  // cancelled await.
  Opened submit(const XhttpRequestHead& head, Body body, Bytes whole = {}, std::shared_ptr<ErrorSlot> watcher = nullptr);
  // True while the peer allows no further stream (packet-up waits then).
  bool at_stream_limit() const;
  // The number of streams the peer allows at a time (its SETTINGS_MAX_CONCURRENT_STREAMS).
  std::uint32_t peer_stream_limit() const;
  // Completes at the next change on the connection: frames in, frames out, or its end.
  Task<void> changed();
  // The response status, once its head arrived.
  Task<std::expected<int, std::string>> response_status(H2Stream& stream);
  // The next body chunk (its flow control is released now, as it is taken); none at the end.
  Task<std::expected<std::optional<Bytes>, std::string>> next_chunk(H2Stream& stream);
  // Takes whole chunks from the front into `room` while they fit, releasing each one's flow
  // control as it is taken; returns the bytes copied. Never waits.
  std::size_t take_chunks(H2Stream& stream, std::span<std::uint8_t> room);
  // After chunks were taken: lets the window updates they caused go out at once.
  Task<void> send_window_updates();
  // Completes once next_chunk would not wait: a chunk is here, the body ended, the stream
  // closed or the connection failed. Takes nothing.
  Task<void> chunk_ready(H2Stream& stream);
  // Hands the bytes to nghttp2 as DATA (as far as flow control allows, waiting for the
  // rest); with `end`, the last of them carries END_STREAM (an empty DATA frame when there
  // are none). Completes when nghttp2 has taken them all. nghttp2 reads them from `bytes`
  // itself; a call abandoned part-way keeps a copy of the rest, and while that is pending
  // the next call carries on with it instead of taking its own bytes (a caller repeats an
  // abandoned write with the same bytes).
  struct SendError {
    enum class Kind : std::uint8_t { Reset, Failed };
    Kind kind = Kind::Failed;
    std::string text;  // why the stream closed, or the connection's or the library's failure

    // The peer or the library closed the request stream.
    static SendError reset(std::string text) { return {Kind::Reset, std::move(text)}; }
    static SendError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  };
  Task<std::expected<void, SendError>> send(H2Stream& stream, std::span<const std::uint8_t> bytes, bool end);
  // True while a send() abandoned part-way left bytes (or END_STREAM) to carry on with.
  static bool send_pending(const H2Stream& stream) {
    return !stream.body.empty() || (stream.end_requested && !stream.end_sent);
  }
  // Waits until a Whole body is all out (END_STREAM handed to nghttp2).
  Task<std::expected<void, SendError>> body_sent(H2Stream& stream);
  // Waits until every frame produced so far has been written to the transport.
  Task<std::expected<void, std::string>> drain();
  // Ends the connection: the socket is closed and every waiter fails. Safe to call twice.
  void close(std::string why);

  // The driver's read buffer: room for the plaintext of as many records as the TLS stream
  // holds at once (two, each a body of at most 2^14 + 256 bytes less its tag, RFC 8446,
  // 5.2), so that each is opened straight into it and one nghttp2_session_mem_recv takes
  // them all. Taken at the first read and kept for the connection's life.
  static constexpr std::size_t kReadBuffer = 2 * (16384 + 256 - tls::kAeadTagLength);

 private:
  explicit H2Connection(std::unique_ptr<TunnelStream> transport, const asio::any_io_executor& executor);
  // The connection driver: two tasks, each holding the connection until it ends.
  Task<void> read_loop(std::shared_ptr<H2Connection> self);
  Task<void> write_loop(std::shared_ptr<H2Connection> self);
  void fail(std::string why);
  void consume(H2Stream& stream, std::size_t size);
  // Something may have become sendable.
  void kick() {
    idle_ = false;
    want_write_.notify();
  }
  std::size_t open_streams() const { return streams_.size(); }

  friend struct H2Callbacks;

  std::unique_ptr<TunnelStream> transport_;  // the TLS or REALITY stream to the node
  std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)> session_;
  Signal events_;      // streams made progress, or the connection failed
  Signal want_write_;  // nghttp2 may have frames to send
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::optional<std::string> failure_;
  // The write loop's batch: frames gathered for one transport write, DATA payloads copied
  // straight from the request bodies by the library's send_data callback.
  Bytes out_;
  // The write loop has written everything nghttp2 produced and found nothing more.
  bool idle_ = false;
  // A taken chunk left a WINDOW_UPDATE for the write loop to send.
  bool update_due_ = false;
};

}  // namespace qm::xhttp
