#include "protocol/xhttp/session.hpp"

#include <algorithm>
#include <cstring>

#include <asio/post.hpp>
#include <fmt/format.h>

namespace qm::xhttp {

namespace {

IoError stream_error(std::string text) { return IoError{std::make_error_code(std::errc::io_error), std::move(text)}; }

std::unexpected<IoError> fail(std::string text) { return std::unexpected(stream_error(std::move(text))); }

std::unexpected<XhttpError> session_error(std::string text) {
  return std::unexpected(XhttpError::session(std::move(text)));
}

// Packet bodies handed to nghttp2 and not yet all out, at most. A few keep the connection
// busy while the next packet is cut; a node that opens no window then holds up the writer
// after those, instead of making us take every write into memory.
constexpr std::size_t kMaxUnsentPackets = 4;

// Packet-up and stream-up hold the download GET open while a POST runs beside it.
constexpr std::uint32_t kStreamsBesideDownload = 2;

std::string stream_limit_text(std::uint32_t limit, XhttpMode mode) {
  return fmt::format("节点只允许 {} 个并发流（SETTINGS_MAX_CONCURRENT_STREAMS），{} 模式至少需要 {} 个", limit,
                     to_text(mode), kStreamsBesideDownload);
}

// Opens one request of the set-up and, unless it is the stream-up upload, awaits a 200 head.
Task<std::expected<std::shared_ptr<H2Stream>, XhttpError>> open_request(
    H2Connection& connection, const XhttpSession& session, std::string_view method, const std::string& url,
    H2Connection::Body body, std::shared_ptr<ErrorSlot> watcher, bool await_head) {
  auto head = build_xhttp_request(session, method, url);
  if (!head) co_return std::unexpected(head.error());
  auto stream = co_await connection.open_stream(*head, body, std::move(watcher));
  if (!stream) co_return session_error(fmt::format("HTTP/2: {}", stream.error().text));
  if (await_head) {
    auto status = co_await connection.response_status(**stream);
    if (!status) co_return session_error(fmt::format("HTTP/2: {}", status.error()));
    if (*status != 200) co_return session_error(fmt::format("下载通道状态码非 200: {}", *status));
  }
  co_return *stream;
}

// Until a stream takes the connection over, every way out of the set-up ends it: a failure,
// and a set-up its caller gave up on (a time limit cancels the await and the frame unwinds
// through here), which would otherwise leave the driver's two loops holding the socket for
// as long as the node keeps it open.
struct CloseUnlessHandedOver {
  std::shared_ptr<H2Connection>& connection;
  ~CloseUnlessHandedOver() {
    if (connection) connection->close("会话建立未完成");
  }
};

}  // namespace

Task<std::expected<std::unique_ptr<XhttpStream>, XhttpError>> xhttp_connect(
    XhttpSession session, XhttpMode mode, std::unique_ptr<TunnelStream> transport) {
  auto opened_connection = co_await H2Connection::open(std::move(transport));
  if (!opened_connection) co_return session_error(fmt::format("HTTP/2 握手失败: {}", opened_connection.error()));
  std::shared_ptr<H2Connection> connection = std::move(*opened_connection);
  CloseUnlessHandedOver guard{connection};
  auto& h2 = *connection;
  auto slot = std::make_shared<ErrorSlot>();
  std::shared_ptr<H2Stream> download;
  std::shared_ptr<H2Stream> upload;
  std::expected<std::shared_ptr<H2Stream>, XhttpError> opened;
  if (mode == XhttpMode::Auto) mode = XhttpMode::StreamUp;  // resolved by the connector; taken as stream-up if it slips through
  switch (mode) {
    case XhttpMode::PacketUp:
    case XhttpMode::StreamUp:
    case XhttpMode::Auto:
      opened = co_await open_request(h2, session, "GET", session_url(session), H2Connection::Body::Silent,
                                     nullptr, true);
      if (!opened) break;
      download = *opened;
      // The node's SETTINGS came before its answer (RFC 9113, 3.4). A node that allows one
      // stream would leave every POST waiting behind the GET for ever.
      if (const auto limit = h2.peer_stream_limit(); limit < kStreamsBesideDownload) {
        opened = session_error(stream_limit_text(limit, mode));
        break;
      }
      if (mode == XhttpMode::PacketUp) break;
      // The upload POST's answer goes to its watcher; nothing waits for it here.
      opened = co_await open_request(h2, session, "POST", session_url(session), H2Connection::Body::Stream,
                                     slot, false);
      if (!opened) break;
      upload = *opened;
      // Its HEADERS leave now, so the node knows the upload before the first byte of it.
      if (auto sent = co_await h2.drain(); !sent) opened = session_error(fmt::format("HTTP/2: {}", sent.error()));
      break;
    case XhttpMode::StreamOne:
      opened = co_await open_request(h2, session, "POST", stream_one_url(session), H2Connection::Body::Stream,
                                     nullptr, true);
      if (opened) download = upload = *opened;
      break;
  }
  if (!opened) co_return std::unexpected(opened.error());
  co_return std::make_unique<XhttpStream>(std::move(connection), std::move(download), mode, std::move(session),
                                          std::move(upload), std::move(slot));
}

// Only the `to` end sets the packet size: a range of 1 to 5000 gives packets of up to 5000 bytes.
// It is at least 1 because a limit of 0 would make send_packets cut empty packets forever. limit_
// reads session_, so the class has to declare session_ first.
XhttpStream::XhttpStream(std::shared_ptr<H2Connection> connection, std::shared_ptr<H2Stream> download,
                         XhttpMode mode, XhttpSession session, std::shared_ptr<H2Stream> upload,
                         std::shared_ptr<ErrorSlot> slot)
    : connection_(std::move(connection)),
      slot_(std::move(slot)),
      download_(std::move(download)),
      mode_(mode),
      upload_(std::move(upload)),
      session_(std::move(session)),
      limit_(std::max<std::size_t>(1, session_.options.sc_max_each_post_bytes.to)) {}

// The session ends with its stream; the driver then lets go of the connection.
XhttpStream::~XhttpStream() { close(); }

void XhttpStream::close() { connection_->close("会话已关闭"); }

// Bytes left from an earlier chunk go out first, then whole chunks that fit, and only when both
// yield nothing does the call wait. A 16384-byte chunk read through a 4096-byte buffer is too big
// for take_chunks, so next_chunk fetches it into leftover_ and it is served in four reads.
Task<IoResult<std::size_t>> XhttpStream::read(std::span<std::uint8_t> buffer) {
  while (true) {
    std::size_t n = 0;
    if (leftover_pos_ < leftover_.size()) {
      n = std::min(buffer.size(), leftover_.size() - leftover_pos_);
      std::memcpy(buffer.data(), leftover_.data() + leftover_pos_, n);
      leftover_pos_ += n;
      // The buffer is full while older bytes remain, so no newer chunk may be taken yet; that
      // would break the byte order.
      if (leftover_pos_ < leftover_.size()) co_return n;
      // A chunk is never refilled: an idle stream holds none of it.
      Bytes().swap(leftover_);
      leftover_pos_ = 0;
    }
    // Every further chunk already here that fits goes along in the same read.
    if (!download_ended_) n += connection_->take_chunks(*download_, buffer.subspan(n));
    // Whatever was copied is returned before any waiting, so an end or a failure of the download
    // is reported by a later read and no bytes are lost with it.
    if (n > 0) {
      co_await connection_->send_window_updates();
      co_return n;
    }
    if (download_ended_) co_return std::size_t{0};
    auto chunk = co_await connection_->next_chunk(*download_);
    if (!chunk) co_return fail(fmt::format("下载通道失败: {}", chunk.error()));
    if (!*chunk) {
      // Remembered so that later reads return 0 at once without asking the connection again.
      download_ended_ = true;
      co_return std::size_t{0};
    }
    // The chunk's flow control went back when it was taken; what does not fit waits here.
    leftover_ = std::move(**chunk);
    leftover_pos_ = 0;
  }
}

// Completion does not promise data: it also comes when the download has ended or failed, and the
// next read() tells which.
Task<IoResult<void>> XhttpStream::wait_readable() {
  if (leftover_pos_ < leftover_.size() || download_ended_) co_return IoResult<void>{};
  co_await connection_->chunk_ready(*download_);
  co_return IoResult<void>{};
}

Task<IoResult<std::size_t>> XhttpStream::write(std::span<const std::uint8_t> data) {
  if (slot_->text) co_return fail(*slot_->text);
  if (closed_) co_return fail("上传通道已关闭");
  if (mode_ == XhttpMode::PacketUp) {
    // Bytes would only be buffered for a connection that is gone.
    if (connection_->failure()) co_return fail(fmt::format("HTTP/2 连接失败: {}", *connection_->failure()));
    if (auto sent = co_await send_packets(false); !sent) co_return std::unexpected(sent.error());
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    co_return data.size();
  }
  // A write repeated after it was abandoned carries on with the bytes still pending.
  if (auto sent = co_await send_upload(data, false); !sent) co_return std::unexpected(sent.error());
  co_return data.size();
}

Task<IoResult<void>> XhttpStream::send_upload(std::span<const std::uint8_t> data, bool end) {
  auto sent = co_await connection_->send(*upload_, data, end);
  if (sent) co_return IoResult<void>{};
  if (end) co_return fail(fmt::format("上传通道关闭失败: {}", sent.error().text));
  if (sent.error().kind == H2Connection::SendError::Kind::Reset) co_return fail("上传通道已被服务端重置");
  co_return fail(fmt::format("上传通道失败: {}", sent.error().text));
}

Task<IoResult<void>> XhttpStream::send_packets(bool force) {
  while (true) {
    // Bodies handed over earlier: the ones all out are done with, and a POST the node ended
    // before its body was out failed.
    std::erase_if(in_flight_, [](const auto& s) { return s->end_sent; });
    for (const auto& stream : in_flight_) {
      if (stream->closed) co_return fail(fmt::format("上传 POST 发送失败: {}", stream->reset.value_or("流已关闭")));
    }
    if (!pending_packet_) {
      const std::size_t held = buffer_.size() - buffer_pos_;
      if (held == 0 || (!force && held < limit_)) break;
      const std::size_t n = std::min(held, limit_);
      Bytes packet(buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_pos_),
                   buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_pos_ + n));
      buffer_pos_ += n;
      if (buffer_pos_ == buffer_.size()) {
        buffer_.clear();
        buffer_pos_ = 0;
      }
      pending_packet_.emplace(next_sequence_++, std::move(packet));
    }
    if (connection_->failure()) co_return fail(fmt::format("HTTP/2 连接失败: {}", *connection_->failure()));
    if (const auto limit = connection_->peer_stream_limit(); limit < kStreamsBesideDownload) {
      co_return fail(fmt::format("HTTP/2 连接失败: {}", stream_limit_text(limit, mode_)));
    }
    // The packet waits here, with its number, for a stream the node allows and for room
    // among the unsent bodies; an abandoned call leaves it here for the next one.
    if (in_flight_.size() >= kMaxUnsentPackets || connection_->at_stream_limit()) {
      co_await connection_->changed();
      continue;
    }
    auto head = build_xhttp_request(session_, "POST", packet_url(session_, pending_packet_->first));
    if (!head) co_return fail(head.error().display());
    auto stream = connection_->submit(*head, H2Connection::Body::Whole, std::move(pending_packet_->second), slot_);
    pending_packet_.reset();
    if (!stream) {
      if (stream.error().kind == H2Connection::OpenError::Kind::Connection) {
        co_return fail(fmt::format("HTTP/2 连接失败: {}", stream.error().text));
      }
      co_return fail(fmt::format("上传 POST 失败: {}", stream.error().text));
    }
    in_flight_.push_back(std::move(*stream));
  }
  co_return IoResult<void>{};
}

Task<IoResult<void>> XhttpStream::finish_packets() {
  if (auto sent = co_await send_packets(true); !sent) co_return sent;
  for (const auto& stream : in_flight_) {
    auto out = co_await connection_->body_sent(*stream);
    if (!out) co_return fail(fmt::format("上传 POST 发送失败: {}", out.error().text));
  }
  in_flight_.clear();
  co_return IoResult<void>{};
}

// Waits until the frames are written to the transport, and reports what went wrong on the
// way, a watcher's finding included: a failure after the last write is not lost.
Task<IoResult<void>> XhttpStream::drain_upload() {
  auto drained = co_await connection_->drain();
  if (!drained) co_return fail(fmt::format("上传通道失败: {}", drained.error()));
  if (slot_->text) co_return fail(*slot_->text);
  co_return IoResult<void>{};
}

Task<IoResult<void>> XhttpStream::flush() {
  if (slot_->text) co_return fail(*slot_->text);
  if (mode_ == XhttpMode::PacketUp) {
    if (auto sent = co_await finish_packets(); !sent) co_return sent;
  } else if (H2Connection::send_pending(*upload_)) {
    if (auto sent = co_await send_upload({}, false); !sent) co_return sent;
  }
  co_return co_await drain_upload();
}

Task<IoResult<void>> XhttpStream::shutdown() {
  if (slot_->text) co_return fail(*slot_->text);
  if (closed_) co_return IoResult<void>{};
  if (mode_ == XhttpMode::PacketUp) {
    auto sent = co_await finish_packets();
    closed_ = true;
    if (!sent) co_return sent;
    co_return co_await drain_upload();
  }
  // Bytes an abandoned write left pending go first, END_STREAM with them.
  auto sent = co_await send_upload({}, true);
  closed_ = true;
  if (!sent) co_return sent;
  auto drained = co_await connection_->drain();
  if (!drained) co_return fail(fmt::format("上传通道关闭失败: {}", drained.error()));
  if (slot_->text) co_return fail(*slot_->text);
  co_return IoResult<void>{};
}

}  // namespace qm::xhttp
