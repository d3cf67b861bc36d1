#include "protocol/xhttp/h2_connection.hpp"

#include <charconv>
#include <chrono>
#include <functional>
#include <iterator>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

namespace qm::xhttp {

namespace {

// Frames are gathered up to this many bytes before one transport write: several records
// per write, few enough that the first bytes do not wait long.
constexpr std::size_t kWriteBatch = 64 * 1024;

constexpr std::string_view kPeerClosed = "对端关闭了连接";
constexpr std::string_view kStreamClosed = "流已关闭";

std::string h2_error(int code) { return nghttp2_strerror(code); }

}  // namespace

Signal::Signal(const asio::any_io_executor& executor) : timer_(executor) {
  timer_.expires_at(asio::steady_timer::time_point::max());
}

Task<void> Signal::wait() {
  (void)co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// nghttp2 calls these from inside mem_recv and mem_send, on the connection's thread; they
// only record what happened. The waiters are woken once the library call returns.
struct H2Callbacks {
  static H2Stream* stream_of(nghttp2_session* session, std::int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_len, const std::uint8_t* value, std::size_t value_len,
                       std::uint8_t /*flags*/, void* /*user*/) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* stream = stream_of(session, frame->hd.stream_id);
    if (!stream || stream->head_done) return 0;  // trailers are not looked at
    const std::string_view n(reinterpret_cast<const char*>(name), name_len);
    if (n == ":status") {
      int status = 0;
      const auto* v = reinterpret_cast<const char*>(value);
      std::from_chars(v, v + value_len, status);
      stream->status = status;
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* /*user*/) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto* stream = stream_of(session, frame->hd.stream_id);
    if (!stream) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !stream->head_done && stream->status && *stream->status >= 200) {
      // An informational (1xx) head is followed by the real one.
      stream->head_done = true;
      if (stream->watcher && *stream->status != 200) {
        stream->watcher->text = fmt::format("上传通道状态码非 200: {}", *stream->status);
      }
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) stream->body_ended = true;
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t /*flags*/, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* /*user*/) {
    auto* stream = stream_of(session, id);
    if (!stream || stream->watcher) {
      // An upload response body is dropped as it arrives, its window handed back at once.
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    stream->chunks.emplace_back(data, data + len);
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t error_code, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    auto* stream = stream_of(session, id);
    if (!stream) return 0;
    stream->closed = true;
    if (error_code != NGHTTP2_NO_ERROR) {
      stream->reset = nghttp2_http2_strerror(error_code);
    } else if (!stream->body_ended) {
      stream->reset = std::string(kStreamClosed);
    }
    if (stream->watcher && !stream->head_done) {
      stream->watcher->text = fmt::format("上传通道失败: {}", stream->reset.value_or(std::string(kStreamClosed)));
    }
    self->streams_.erase(id);  // nghttp2 no longer refers to it; callers may still hold it
    return 0;
  }

  // Says how much of the body the next DATA frame carries; the bytes themselves are copied
  // by send_data, straight into the write batch (NGHTTP2_DATA_FLAG_NO_COPY).
  static ssize_t read_body(nghttp2_session* /*session*/, std::int32_t /*id*/, std::uint8_t* /*buf*/,
                           std::size_t length, std::uint32_t* data_flags, nghttp2_data_source* source,
                           void* /*user*/) {
    auto* stream = static_cast<H2Stream*>(source->ptr);
    if (!stream->send_body) return NGHTTP2_ERR_DEFERRED;  // the GET's request side stays silent
    const std::size_t n = std::min(length, stream->body.size());
    if (n == stream->body.size()) {
      if (stream->end_requested) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        stream->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(n);
  }

  static int send_data(nghttp2_session* /*session*/, nghttp2_frame* frame, const std::uint8_t* framehd,
                       std::size_t length, nghttp2_data_source* source, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    auto* stream = static_cast<H2Stream*>(source->ptr);
    // No padding is ever asked for (no select_padding callback), so the frame is its header
    // and the payload.
    Bytes& out = self->out_;
    out.insert(out.end(), framehd, framehd + 9);
    out.insert(out.end(), stream->body.begin(), stream->body.begin() + static_cast<std::ptrdiff_t>(length));
    stream->body = stream->body.subspan(length);
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      stream->end_sent = true;
      // Nothing more goes out on this stream: its body goes now, not when the node answers.
      stream->body = {};
      Bytes().swap(stream->owned);
    }
    // A full batch goes to the transport before nghttp2 packs the next frame.
    return out.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
  }
};

H2Connection::H2Connection(std::unique_ptr<TunnelStream> transport, const asio::any_io_executor& executor)
    : transport_(std::move(transport)),
      session_(nullptr, nghttp2_session_del),
      events_(executor),
      want_write_(executor) {}

H2Connection::~H2Connection() = default;

Task<std::expected<std::shared_ptr<H2Connection>, std::string>> H2Connection::open(
    std::unique_ptr<TunnelStream> transport) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<H2Connection> self(new H2Connection(std::move(transport), executor));

  nghttp2_session_callbacks* callbacks = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&callbacks); rv != 0) co_return std::unexpected(h2_error(rv));
  std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)> callbacks_owner(
      callbacks, nghttp2_session_callbacks_del);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, H2Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, H2Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, H2Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, H2Callbacks::on_stream_close);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, H2Callbacks::send_data);

  nghttp2_option* option = nullptr;
  if (int rv = nghttp2_option_new(&option); rv != 0) co_return std::unexpected(h2_error(rv));
  std::unique_ptr<nghttp2_option, void (*)(nghttp2_option*)> option_owner(option, nghttp2_option_del);
  // Flow control is handed back by us, a whole chunk when the reader takes it.
  nghttp2_option_set_no_auto_window_update(option, 1);

  nghttp2_session* session = nullptr;
  if (int rv = nghttp2_session_client_new2(&session, callbacks, self.get(), option); rv != 0) {
    co_return std::unexpected(h2_error(rv));
  }
  self->session_.reset(session);
  // Our receive windows, in the first flight: the stream window in SETTINGS, the
  // connection's raised by a WINDOW_UPDATE (SETTINGS cannot change it, RFC 9113, 6.9.2).
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kReceiveWindow)}};
  if (int rv = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings)); rv != 0) {
    co_return std::unexpected(h2_error(rv));
  }
  if (int rv = nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kReceiveWindow); rv != 0) {
    co_return std::unexpected(h2_error(rv));
  }
  asio::co_spawn(executor, self->read_loop(self), asio::detached);
  asio::co_spawn(executor, self->write_loop(self), asio::detached);
  co_return self;
}

// The connection driver, reading side: every byte from the node goes into nghttp2.
Task<void> H2Connection::read_loop(std::shared_ptr<H2Connection> /*self*/) {
  std::unique_ptr<std::uint8_t[]> buffer;
  try {
    while (!failure_) {
      auto ready = co_await transport_->wait_readable();
      if (failure_) break;
      if (!ready) {
        fail(ready.error().text);
        break;
      }
      // Taken once the node has sent something, then kept: nghttp2 copies what it keeps, so
      // the same buffer serves every pass.
      if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBuffer);
      auto got = co_await transport_->read(std::span(buffer.get(), kReadBuffer));
      if (failure_) break;
      if (!got) {
        fail(got.error().text);
        break;
      }
      if (*got == 0) {
        fail(std::string(kPeerClosed));
        break;
      }
      const auto rv = nghttp2_session_mem_recv(session_.get(), buffer.get(), *got);
      if (rv < 0) {
        fail(h2_error(static_cast<int>(rv)));
        break;
      }
      events_.notify();
      if (nghttp2_session_want_write(session_.get())) kick();  // SETTINGS or PING acks
      if (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get())) {
        fail("连接已结束 (GOAWAY)");
        break;
      }
    }
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

// The connection driver, writing side: what nghttp2 produces goes to the transport, in
// batches, one write at a time.
Task<void> H2Connection::write_loop(std::shared_ptr<H2Connection> /*self*/) {
  try {
    while (!failure_) {
      out_.clear();
      out_.reserve(kWriteBatch + 16 * 1024);
      while (out_.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        // DATA frames land in out_ through send_data; the other frames come back here.
        const auto n = nghttp2_session_mem_send(session_.get(), &data);
        if (n < 0) {
          fail(h2_error(static_cast<int>(n)));
          co_return;
        }
        if (n == 0) break;  // nothing more, or send_data paused on a full batch
        out_.insert(out_.end(), data, data + n);
      }
      if (out_.empty()) {
        idle_ = true;
        Bytes().swap(out_);  // an idle connection keeps no batch
        events_.notify();
        co_await want_write_.wait();
        continue;
      }
      events_.notify();  // bodies handed to nghttp2 by now
      auto wrote = co_await transport_->write(out_);
      if (failure_) break;
      if (!wrote) {
        fail(wrote.error().text);
        break;
      }
    }
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

void H2Connection::fail(std::string why) {
  if (failure_) return;
  failure_ = std::move(why);
  for (auto& [id, stream] : streams_) {
    if (stream->watcher && !stream->head_done) stream->watcher->text = fmt::format("上传通道失败: {}", *failure_);
  }
  transport_->close();  // ends the transport operation in hand
  events_.notify();
  want_write_.notify();
}

std::uint32_t H2Connection::peer_stream_limit() const {
  return nghttp2_session_get_remote_settings(session_.get(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

bool H2Connection::at_stream_limit() const { return open_streams() >= peer_stream_limit(); }

Task<void> H2Connection::changed() {
  auto self = shared_from_this();
  co_await events_.wait();
}

void H2Connection::close(std::string why) { fail(std::move(why)); }

void H2Connection::consume(H2Stream& stream, std::size_t size) {
  if (failure_) return;
  if (stream.closed) {
    nghttp2_session_consume_connection(session_.get(), size);
  } else {
    nghttp2_session_consume(session_.get(), stream.id, size);
  }
  if (nghttp2_session_want_write(session_.get())) {
    kick();
    update_due_ = true;
  }
}

std::size_t H2Connection::take_chunks(H2Stream& stream, std::span<std::uint8_t> room) {
  std::size_t taken = 0;
  while (!stream.chunks.empty() && stream.chunks.front().size() <= room.size() - taken) {
    const Bytes& chunk = stream.chunks.front();
    std::copy(chunk.begin(), chunk.end(), room.begin() + static_cast<std::ptrdiff_t>(taken));
    taken += chunk.size();
    const std::size_t size = chunk.size();
    stream.chunks.pop_front();
    consume(stream, size);
  }
  return taken;
}

Task<void> H2Connection::send_window_updates() {
  if (!update_due_) co_return;
  update_due_ = false;
  // The write loop was woken when the chunk was taken; one turn of the thread lets it put
  // the WINDOW_UPDATE on the wire now, before the caller goes on to write what it read, so
  // the node's next DATA is already on its way meanwhile.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

Task<H2Connection::Opened> H2Connection::open_stream(const XhttpRequestHead& head, Body body,
                                                    std::shared_ptr<ErrorSlot> watcher) {
  auto self = shared_from_this();
  while (true) {
    if (failure_) co_return std::unexpected(OpenError::connection(*failure_));
    if (!at_stream_limit()) break;
    co_await events_.wait();
  }
  co_return submit(head, body, {}, std::move(watcher));
}

H2Connection::Opened H2Connection::submit(const XhttpRequestHead& head, Body body, Bytes whole,
                                          std::shared_ptr<ErrorSlot> watcher) {
  if (failure_) return std::unexpected(OpenError::connection(*failure_));
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  std::vector<nghttp2_nv> fields;
  fields.reserve(4 + head.headers.size());
  fields.push_back(nv(":method", head.method));
  fields.push_back(nv(":scheme", head.scheme));
  fields.push_back(nv(":authority", head.authority));
  fields.push_back(nv(":path", head.path));
  for (const auto& [name, value] : head.headers) fields.push_back(nv(name, value));

  auto stream = std::make_shared<H2Stream>();
  stream->send_body = body != Body::Silent;
  if (body == Body::Whole) {
    stream->owned = std::move(whole);
    stream->body = stream->owned;
    stream->end_requested = true;
  }
  stream->watcher = std::move(watcher);
  nghttp2_data_provider provider{};
  provider.source.ptr = stream.get();
  provider.read_callback = H2Callbacks::read_body;
  const std::int32_t id =
      nghttp2_submit_request(session_.get(), nullptr, fields.data(), fields.size(), &provider, stream.get());
  if (id < 0) return std::unexpected(OpenError::submit(h2_error(id)));
  stream->id = id;
  streams_.emplace(id, stream);
  kick();
  return stream;
}

Task<std::expected<int, std::string>> H2Connection::response_status(H2Stream& stream) {
  auto self = shared_from_this();
  while (true) {
    if (stream.head_done) co_return *stream.status;
    if (stream.closed) co_return std::unexpected(stream.reset.value_or(std::string(kStreamClosed)));
    if (failure_) co_return std::unexpected(*failure_);
    co_await events_.wait();
  }
}

Task<std::expected<std::optional<Bytes>, std::string>> H2Connection::next_chunk(H2Stream& stream) {
  auto self = shared_from_this();
  while (true) {
    if (!stream.chunks.empty()) {
      Bytes chunk = std::move(stream.chunks.front());
      stream.chunks.pop_front();
      consume(stream, chunk.size());
      co_return std::optional<Bytes>(std::move(chunk));
    }
    if (stream.body_ended) co_return std::optional<Bytes>{};
    if (stream.closed) co_return std::unexpected(stream.reset.value_or(std::string(kStreamClosed)));
    if (failure_) co_return std::unexpected(*failure_);
    co_await events_.wait();
  }
}

Task<void> H2Connection::chunk_ready(H2Stream& stream) {
  auto self = shared_from_this();
  while (stream.chunks.empty() && !stream.body_ended && !stream.closed && !failure_) co_await events_.wait();
}

namespace {

// While a send() is in hand, nghttp2 reads the caller's bytes where they lie. A send()
// abandoned part-way (its await cancelled, its frame destroyed) must not leave the stream
// pointing into a buffer the caller may let go: what is not yet out is copied, and the next
// send() carries on with that copy.
struct CallerBytes {
  H2Stream& stream;
  std::span<const std::uint8_t> caller;
  ~CallerBytes() {
    const std::less<const std::uint8_t*> before;
    const auto* at = stream.body.data();
    if (stream.body.empty() || before(at, caller.data()) || !before(at, caller.data() + caller.size())) return;
    stream.owned.assign(stream.body.begin(), stream.body.end());
    stream.body = stream.owned;
  }
};

}  // namespace

Task<std::expected<void, H2Connection::SendError>> H2Connection::send(
    H2Stream& stream, std::span<const std::uint8_t> bytes, bool end) {
  auto self = shared_from_this();
  if (failure_) co_return std::unexpected(SendError::failed(*failure_));
  if (stream.closed || stream.end_sent) co_return std::unexpected(SendError::reset(std::string(kStreamClosed)));
  if (send_pending(stream)) {
    // An earlier call was abandoned part-way: its bytes are these (the caller repeats the
    // same write), and what of them is still here goes on from where it stopped.
    bytes = {};
  } else {
    if (bytes.empty() && !end) co_return std::expected<void, SendError>{};
    stream.body = bytes;
  }
  stream.end_requested = stream.end_requested || end;
  CallerBytes keep{stream, bytes};
  if (stream.deferred) {
    stream.deferred = false;
    if (int rv = nghttp2_session_resume_data(session_.get(), stream.id); rv != 0) {
      co_return std::unexpected(SendError::failed(h2_error(rv)));
    }
  }
  kick();
  while (send_pending(stream)) {
    if (stream.closed) co_return std::unexpected(SendError::reset(stream.reset.value_or(std::string(kStreamClosed))));
    if (failure_) co_return std::unexpected(SendError::failed(*failure_));
    co_await events_.wait();
  }
  co_return std::expected<void, SendError>{};
}

Task<std::expected<void, H2Connection::SendError>> H2Connection::body_sent(H2Stream& stream) {
  auto self = shared_from_this();
  while (!stream.end_sent) {
    if (stream.closed) co_return std::unexpected(SendError::reset(stream.reset.value_or(std::string(kStreamClosed))));
    if (failure_) co_return std::unexpected(SendError::failed(*failure_));
    co_await events_.wait();
  }
  co_return std::expected<void, SendError>{};
}

Task<std::expected<void, std::string>> H2Connection::drain() {
  auto self = shared_from_this();
  while (true) {
    if (failure_) co_return std::unexpected(*failure_);
    if (idle_) co_return std::expected<void, std::string>{};
    want_write_.notify();
    co_await events_.wait();
  }
}

}  // namespace qm::xhttp
