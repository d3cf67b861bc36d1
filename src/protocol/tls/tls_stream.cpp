#include "protocol/tls/tls_stream.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/model/utf8.hpp"
#include "core/run/socket_io.hpp"

namespace qm::tls {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::uint8_t kHandshakeNewSessionTicket = 4;
constexpr std::uint8_t kHandshakeKeyUpdate = 24;
// A sealed body above this is kept only as long as it is needed.
constexpr std::size_t kOutgoingKeep = std::size_t{4} << 20;
// Records at most this long are opened while waiting for readability (see wait_readable).
constexpr std::size_t kSmallRecord = 1024;

IoError other_error(std::string text) {
  return IoError{std::make_error_code(std::errc::io_error), std::move(text)};
}

void debug_truncation(std::span<const std::uint8_t, kRecordHeaderLength> header,
                      std::size_t header_pos, std::size_t body_len, std::size_t body_parsed_len) {
  const char* flag = std::getenv("QUILLMARTEN_TLS_DEBUG");
  if (!flag || !is_valid_utf8(flag)) return;
  const std::string line =
      fmt::format("TRUNC: hdr=[{:02x}] hdr_pos={} body_len={} body_parsed_len={}\n",
                  fmt::join(header, ", "), header_pos, body_len, body_parsed_len);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

IoError record_layer_error(std::string text) {
  return other_error(TlsError::record(std::move(text)).display());
}

// ---- TlsStream ----

TlsStream::TlsStream(asio::ip::tcp::socket socket, TrafficSecret read_secret,
                     TrafficSecret write_secret, Bytes unsent)
    : socket_(std::move(socket)),
      read_secret_(std::move(read_secret)),
      read_cipher_(make_record_cipher(read_secret_, AeadContext::Direction::Open)),
      write_secret_(std::move(write_secret)),
      write_cipher_(make_record_cipher(write_secret_, AeadContext::Direction::Seal)),
      out_(std::move(unsent)),
      only_handshake_unsent_(!out_.empty()) {
  out_.reserve(out_.size() + kRecordHeaderLength + kMaxRecordBody);
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
}

TlsStream::~TlsStream() {
  wipe(read_secret_.secret);
  wipe(write_secret_.secret);
  // Only the part of the receive buffer that ever held bytes can hold a secret.
  if (in_) wipe(std::span<std::uint8_t>(in_.get(), in_used_));
  wipe(handshake_pending_);
}

Task<IoResult<std::size_t>> TlsStream::read(std::span<std::uint8_t> buffer) {
  // Application data already opened into the caller's buffer by this call: further records
  // that are already here and fit follow it, so one read can hand over several of them.
  std::size_t filled = 0;
  for (;;) {
    if (plain_pos_ < plain_end_) {
      const std::size_t n = std::min(buffer.size(), plain_end_ - plain_pos_);
      std::memcpy(buffer.data(), in_.get() + plain_pos_, n);
      plain_pos_ += n;
      co_return n;
    }
    if (end_of_stream_.load(std::memory_order_relaxed)) co_return filled;
    if (!in_) in_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBuffer);

    const std::size_t avail = in_end_ - in_start_;
    const std::uint8_t* at = in_.get() + in_start_;
    const std::size_t body_len = avail >= kRecordHeaderLength ? (std::size_t{at[3]} << 8 | at[4]) : 0;
    if (body_len > kMaxRecordBody) {
      co_return std::unexpected(record_layer_error(fmt::format("记录超长: {}", body_len)));
    }
    if (avail < kRecordHeaderLength || avail < kRecordHeaderLength + body_len) {
      if (filled > 0) co_return filled;  // nothing waits while data is in hand
      const std::size_t need = avail < kRecordHeaderLength ? kRecordHeaderLength : kRecordHeaderLength + body_len;
      if (in_start_ + need > kReceiveBuffer) {
        std::memmove(in_.get(), in_.get() + in_start_, avail);
        in_start_ = 0;
        in_end_ = avail;
      }
      auto [ec, n] = co_await read_some_now(socket_, std::span(in_.get() + in_end_, kReceiveBuffer - in_end_));
      in_end_ += n;
      in_used_ = std::max(in_used_, in_end_);
      if (n > 0) continue;
      if (ec && ec != asio::error::eof) co_return std::unexpected(record_layer_error(ec.message()));
      if (avail == 0) {
        end_of_stream_.store(true);
        co_return std::size_t{0};
      }
      if (avail >= kRecordHeaderLength) {
        debug_truncation(std::span<const std::uint8_t, kRecordHeaderLength>(at, kRecordHeaderLength),
                         kRecordHeaderLength, avail - kRecordHeaderLength, body_len);
      }
      co_return std::unexpected(record_layer_error("连接在对端关闭前被截断"));
    }

    // A whole record at in_start_.
    std::uint8_t* record = in_.get() + in_start_;
    const auto header = std::span<const std::uint8_t>(record, kRecordHeaderLength);
    std::uint8_t* body = record + kRecordHeaderLength;
    const auto room = buffer.subspan(filled);
    const bool fits = body_len > kAeadTagLength && room.size() >= body_len - kAeadTagLength;
    if (!fits && filled > 0) co_return filled;  // the record waits for the next call
    in_start_ += kRecordHeaderLength + body_len;
    if (in_start_ == in_end_) in_start_ = in_end_ = 0;  // the next receive starts at the front
    if (fits) {
      // The caller's buffer holds the whole plaintext: open straight into it, so application
      // data needs no further copy.
      const std::size_t n = body_len - kAeadTagLength;
      const auto out = room.first(n);
      const bool opened = read_cipher_.open(
          header, ByteView(body, n), out, std::span<const std::uint8_t, kAeadTagLength>(body + n, kAeadTagLength));
      std::size_t end = n;
      while (opened && end > 0 && out[end - 1] == 0) --end;
      if (!opened || end == 0) co_return std::unexpected(record_layer_error("记录解密失败（tag 不匹配）"));
      if (end - 1 > kMaxRecordContent) co_return std::unexpected(record_layer_error(content_overflow_text(end - 1)));
      read_cipher_.advance();
      const std::uint8_t type = out[end - 1];
      if (type == content_type::kApplicationData) {
        filled += end - 1;
        if (one_record_per_read_ && filled > 0) co_return filled;
        continue;
      }
      if (auto r = dispatch(type, out.first(end - 1)); !r) co_return std::unexpected(r.error());
      continue;
    }
    if (auto r = open_in_place(header, std::span(body, body_len)); !r) co_return std::unexpected(r.error());
  }
}

Bytes TlsStream::release_read_side() {
  Bytes rest;
  if (in_) {
    const std::uint8_t* at = in_.get();
    rest.reserve((plain_end_ - plain_pos_) + (in_end_ - in_start_));
    rest.insert(rest.end(), at + plain_pos_, at + plain_end_);
    rest.insert(rest.end(), at + in_start_, at + in_end_);
    wipe(std::span<std::uint8_t>(in_.get(), in_used_));
    in_.reset();
  }
  in_start_ = in_end_ = plain_pos_ = plain_end_ = in_used_ = 0;
  in_plaintext_ = false;
  wipe(handshake_pending_);
  return rest;
}

std::expected<void, IoError> TlsStream::open_in_place(std::span<const std::uint8_t> header,
                                                      std::span<std::uint8_t> body) {
  in_plaintext_ = true;
  auto opened = open_record(read_cipher_, header, body);
  if (!opened) return std::unexpected(record_layer_error("记录解密失败（tag 不匹配）"));
  if (opened->content.size() > kMaxRecordContent) {
    return std::unexpected(record_layer_error(content_overflow_text(opened->content.size())));
  }
  read_cipher_.advance();
  return dispatch(opened->type, opened->content);
}

Task<IoResult<void>> TlsStream::wait_readable() {
  for (;;) {
    if (plain_pos_ < plain_end_ || end_of_stream_.load(std::memory_order_relaxed)) co_return IoResult<void>{};
    const std::size_t avail = in_end_ - in_start_;
    if (avail >= kRecordHeaderLength) {
      std::uint8_t* record = in_.get() + in_start_;
      const std::size_t body_len = std::size_t{record[3]} << 8 | record[4];
      if (body_len > kMaxRecordBody) co_return IoResult<void>{};  // the read reports it
      if (avail >= kRecordHeaderLength + body_len) {
        // A large record is application data in all likelihood: the read opens it straight
        // into the caller's buffer. A small one may be a session ticket or a key update,
        // which would leave the read waiting on the socket with the caller's buffer in hand,
        // so it is opened here; copying its few bytes out later costs nothing.
        if (body_len > kSmallRecord) co_return IoResult<void>{};
        in_start_ += kRecordHeaderLength + body_len;
        auto r = open_in_place(std::span<const std::uint8_t>(record, kRecordHeaderLength),
                               std::span(record + kRecordHeaderLength, body_len));
        if (!r) co_return std::unexpected(r.error());
        // Keep the bytes where they are while plaintext lies among them.
        if (in_start_ == in_end_ && plain_pos_ == plain_end_) in_start_ = in_end_ = 0;
        continue;
      }
    }
    // Bytes that came while nobody waited raise no further readiness event: try first, and
    // wait only once a receive found nothing.
    if (!in_) in_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBuffer);
    if (in_start_ > 0) {
      std::memmove(in_.get(), in_.get() + in_start_, avail);
      in_start_ = 0;
      in_end_ = avail;
    }
    std::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(in_.get() + in_end_, kReceiveBuffer - in_end_), ec);
    in_end_ += n;
    in_used_ = std::max(in_used_, in_end_);
    if (n > 0) continue;
    // The end of the stream or a failure is the read's to report.
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return IoResult<void>{};
    if (avail == 0) {
      // Nothing held: an idle connection keeps no receive buffer either.
      // Only the part that ever held bytes is wiped, so pages never used stay untouched.
      if (in_plaintext_) wipe(std::span<std::uint8_t>(in_.get(), in_used_));
      in_plaintext_ = false;
      in_used_ = 0;
      in_.reset();
      in_start_ = in_end_ = plain_pos_ = plain_end_ = 0;
    }
    auto [wait_error] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kNoThrow);
    if (wait_error) co_return std::unexpected(record_layer_error(wait_error.message()));
  }
}

std::expected<void, IoError> TlsStream::dispatch(std::uint8_t type,
                                                 std::span<std::uint8_t> content) {
  switch (type) {
    case content_type::kChangeCipherSpec:
      return {};
    case content_type::kAlert:
      if (content.size() >= 2 && content[1] == 0) {
        end_of_stream_.store(true);
        return {};
      }
      return std::unexpected(other_error(fmt::format("TLS 告警: level={} desc={}",
                                                     content.size() > 0 ? content[0] : 0,
                                                     content.size() > 1 ? content[1] : 0)));
    case content_type::kHandshake:
      return post_handshake(content);
    case content_type::kApplicationData:
      plain_pos_ = static_cast<std::size_t>(content.data() - in_.get());
      plain_end_ = plain_pos_ + content.size();
      return {};
    default:
      return std::unexpected(other_error(fmt::format("加密期非预期记录 {}", type)));
  }
}

// Messages may share a record or span records (RFC 8446, 5.1); a tail that is not yet a
// whole message waits for the next record, up to a bound.
std::expected<void, IoError> TlsStream::post_handshake(std::span<const std::uint8_t> content) {
  std::span<const std::uint8_t> data = content;
  const bool joined = !handshake_pending_.empty();
  if (joined) {
    handshake_pending_.insert(handshake_pending_.end(), content.begin(), content.end());
    data = handshake_pending_;
  }
  WireReader messages(data);
  for (;;) {
    if (const auto len = announced_message_length(messages); len && *len > kMaxPostHandshakeMessage) {
      return std::unexpected(other_error(fmt::format("握手后消息超长: {}", *len)));
    }
    const auto message = take_handshake_message(messages);
    if (!message) break;
    if (auto r = handle_post_handshake_message((*message)[0], message->subspan(4), messages.empty()); !r) return r;
  }
  const std::size_t pos = messages.position();
  if (joined) {
    handshake_pending_.erase(handshake_pending_.begin(),
                             handshake_pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  } else if (pos < data.size()) {
    handshake_pending_.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
  }
  return {};
}

std::expected<void, IoError> TlsStream::handle_post_handshake_message(
    std::uint8_t type, std::span<const std::uint8_t> body, bool last_in_record) {
  if (type == kHandshakeNewSessionTicket) return {};  // no resumption: tickets are dropped
  if (type != kHandshakeKeyUpdate) {
    return std::unexpected(other_error(fmt::format("握手后非预期消息 {}", type)));
  }
  // RFC 8446, 4.6.3: one byte, update_not_requested (0) or update_requested (1); the
  // message must end its record, since what follows is protected with the next key.
  if (body.size() != 1 || body[0] > 1) return std::unexpected(other_error("KeyUpdate 内容非法"));
  if (!last_in_record) return std::unexpected(other_error("KeyUpdate 未对齐记录边界"));
  update_traffic_secret(read_secret_);
  read_cipher_ = make_record_cipher(read_secret_, AeadContext::Direction::Open);
  // Our own KeyUpdate goes out before our next application data (4.6.3), from the write side.
  if (body[0] == 1) key_update_requested_.store(true);
  return {};
}

void TlsStream::reply_to_key_update() {
  static constexpr std::uint8_t kKeyUpdateNotRequested[] = {kHandshakeKeyUpdate, 0, 0, 1, 0};
  seal_records(write_cipher_, content_type::kHandshake, kKeyUpdateNotRequested, out_);
  update_traffic_secret(write_secret_);
  write_cipher_ = make_record_cipher(write_secret_, AeadContext::Direction::Seal);
}

Task<IoResult<void>> TlsStream::drain() {
  while (out_pos_ < out_.size()) {
    auto [ec, n] = co_await write_some_now(socket_, std::span(out_).subspan(out_pos_));
    if (ec) co_return std::unexpected(IoError{ec, ec.message()});
    if (n == 0) co_return std::unexpected(other_error("底层流写入零字节"));
    out_pos_ += n;
  }
  out_.clear();
  out_pos_ = 0;
  only_handshake_unsent_ = false;
  if (out_.capacity() > kOutgoingKeep) {
    Bytes fresh;
    fresh.reserve(kRecordHeaderLength + kMaxRecordBody);
    out_.swap(fresh);
  }
  co_return IoResult<void>{};
}

Task<IoResult<std::size_t>> TlsStream::write(std::span<const std::uint8_t> data) {
  if (!write_in_progress_) {
    if (key_update_requested_.exchange(false)) reply_to_key_update();
    const std::size_t records = data.empty() ? 1 : (data.size() + kMaxRecordContent - 1) / kMaxRecordContent;
    out_.reserve(out_.size() + data.size() + records * (kRecordHeaderLength + 1 + kAeadTagLength));
    seal_records(write_cipher_, content_type::kApplicationData, data, out_);
    only_handshake_unsent_ = false;
    write_in_progress_ = true;
    accepted_ = data.size();
  }
  if (auto r = co_await drain(); !r) co_return std::unexpected(r.error());
  write_in_progress_ = false;
  co_return accepted_;
}

Task<IoResult<void>> TlsStream::flush() { co_return co_await drain(); }

void TlsStream::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

Task<IoResult<void>> TlsStream::shutdown() {
  // Bytes of an unfinished write keep the alert out; the handshake's own records do not.
  const bool nothing_of_ours_waiting = out_pos_ == out_.size() || only_handshake_unsent_;
  if (!close_notify_queued_ && nothing_of_ours_waiting && !end_of_stream_.load()) {
    static constexpr std::uint8_t kCloseNotify[] = {1, 0};
    seal_records(write_cipher_, content_type::kAlert, kCloseNotify, out_);
    close_notify_queued_ = true;
  }
  if (auto r = co_await drain(); !r) co_return std::unexpected(r.error());
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) co_return std::unexpected(IoError{ec, ec.message()});
  co_return IoResult<void>{};
}

}  // namespace qm::tls
