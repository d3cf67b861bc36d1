#include "protocol/vless/vless_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/vless/random.hpp"

namespace qm::transport {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

bool abandoned(const IoError& error) { return error.code == asio::error::operation_aborted; }

}  // namespace

// The one hand-over between the two sides: the header leaves the pending state exactly once,
// and whichever side moved it tells the other, which may be waiting (the reader for a write
// to take it, the writer for the reader's header to go out). The two sides may run on
// different threads and the reader's wait is raced against a timer, so the signal is the
// Notification, which a cancelled wait leaves usable (a channel's would not be).
VlessTlsStream::VlessTlsStream(std::unique_ptr<tls::TlsStream> tls, vless::Bytes request_header,
                               const vless::Uuid& uuid, bool vision, vless::RandomSource random)
    : VlessTlsStream(nullptr, tls->socket().get_executor(), std::move(request_header), uuid, vision,
                     std::move(random)) {
  tls_stream_ = tls.get();
  // Until the frames end, each read stops at a record's end: a direct frame's record is the
  // last one to open.
  if (vision) tls_stream_->set_one_record_per_read(true);
  tls_ = std::move(tls);
}

VlessTlsStream::VlessTlsStream(std::unique_ptr<TunnelStream> transport, const asio::any_io_executor& executor,
                               vless::Bytes request_header, const vless::Uuid& uuid, bool vision,
                               vless::RandomSource random)
    : tls_(std::move(transport)),
      executor_(executor),
      request_header_(std::move(request_header)),
      padder_(uuid, vision ? vless::VisionMode::On : vless::VisionMode::Off, std::move(random)),
      reader_(vision ? std::optional<vless::VisionUnpadder>(vless::VisionUnpadder(uuid)) : std::nullopt),
      opened_(std::chrono::steady_clock::now()),
      header_moved_(std::make_unique<Notification>(executor)) {}

VlessTlsStream::~VlessTlsStream() = default;

std::expected<vless::Bytes, IoError> VlessTlsStream::encode(std::span<const std::uint8_t> data,
                                                            bool with_header) {
  vless::Bytes out;
  if (with_header) {
    out = std::move(request_header_);
    request_header_ = {};
  }
  // Room for the header and the first payload in one TLS write.
  out.reserve(out.size() + data.size() + 64);
  if (padder_.mode == vless::VisionMode::Off) {
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
  try {
    vless::vision_pad(padder_, data, out);
  } catch (const vless::RandomUnavailable&) {
    return std::unexpected(IoError{std::make_error_code(std::errc::io_error), vless::kRandomUnavailable});
  }
  return out;
}

Task<IoResult<bool>> VlessTlsStream::claim_header_for_write() {
  std::uint8_t state = kHeaderPending;
  if (header_state_.compare_exchange_strong(state, kHeaderGone)) {
    header_moved_->notify_one();
    co_return true;
  }
  if (state == kHeaderSending) {
    if (!co_await header_moved_->wait()) {
      const std::error_code ec = asio::error::operation_aborted;
      co_return std::unexpected(IoError{ec, ec.message()});
    }
  }
  if (header_write_unfinished_) {
    // The header sent alone by the read side was abandoned part-way; the TLS stream keeps its
    // progress and finishes it on the next write, before anything of ours.
    auto r = co_await tls_->write({});
    if (!r) {
      if (!abandoned(r.error())) header_write_unfinished_ = false;
      co_return std::unexpected(r.error());
    }
    header_write_unfinished_ = false;
  }
  co_return false;
}

Task<IoResult<void>> VlessTlsStream::send_header_alone() {
  using namespace asio::experimental::awaitable_operators;
  const auto left = opened_ + kServerFirstWait - std::chrono::steady_clock::now();
  if (left > std::chrono::steady_clock::duration::zero() && header_state_.load() == kHeaderPending) {
    asio::steady_timer timer(executor_, left);
    co_await (header_moved_->wait() || timer.async_wait(kNoThrow));
  }
  std::uint8_t state = kHeaderPending;
  if (!header_state_.compare_exchange_strong(state, kHeaderSending)) co_return IoResult<void>{};
  IoResult<void> outcome;
  if (auto encoded = encode({}, true); !encoded) {
    outcome = std::unexpected(encoded.error());
  } else if (auto written = co_await tls_->write(*encoded); !written) {
    if (abandoned(written.error())) header_write_unfinished_ = true;
    outcome = std::unexpected(written.error());
  } else if (auto flushed = co_await tls_->flush(); !flushed) {
    // A transport that holds writes back (XHTTP's packets) must let the header go now.
    outcome = std::unexpected(flushed.error());
  }
  header_state_.store(kHeaderGone);
  header_moved_->notify_one();
  co_return outcome;
}

void VlessTlsStream::take(std::span<const std::uint8_t> received) {
  reader_.on_bytes(received, decoded_);
  if (!tls_stream_ || direct_ || !reader_.plain()) return;
  if (!reader_.direct()) {
    // Over with 01, or never framed: the node goes on sealing, and reads need no bound.
    tls_stream_->set_one_record_per_read(false);
    return;
  }
  // What was read so far came from one record; the rest of it, and all that came behind it,
  // is the node's payload as it stands.
  const vless::Bytes rest = tls_stream_->release_read_side();
  decoded_.insert(decoded_.end(), rest.begin(), rest.end());
  direct_ = true;
}

Task<IoResult<std::size_t>> VlessTlsStream::read_direct(std::span<std::uint8_t> buffer) {
  auto [ec, n] = co_await tls_stream_->socket().async_read_some(asio::buffer(buffer.data(), buffer.size()), kNoThrow);
  // The node ends a direct direction with its FIN; there is no close_notify to wait for.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(IoError{ec, ec.message()});
  co_return n;
}

Task<IoResult<std::size_t>> VlessTlsStream::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    if (decoded_pos_ < decoded_.size()) {
      const std::size_t n = std::min(buffer.size(), decoded_.size() - decoded_pos_);
      std::memcpy(buffer.data(), decoded_.data() + decoded_pos_, n);
      decoded_pos_ += n;
      if (decoded_pos_ == decoded_.size()) {
        // Once the response is plain this buffer is never needed again.
        if (reader_.plain()) {
          vless::Bytes().swap(decoded_);
        } else {
          decoded_.clear();
        }
        decoded_pos_ = 0;
      }
      co_return n;
    }
    if (header_state_.load() == kHeaderPending) {
      if (auto r = co_await send_header_alone(); !r) co_return std::unexpected(r.error());
    }
    if (direct_) co_return co_await read_direct(buffer);
    // The transport reads straight into the caller's buffer: once nothing is left to decode
    // that is all, and until then the reader takes the bytes from there into the decoded
    // buffer, so an idle tunnel holds no read buffer of its own. Records that fit are opened
    // straight into it, without a copy.
    auto n = co_await tls_->read(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (reader_.plain()) co_return *n;
    if (*n == 0) {
      reader_.on_end(decoded_);
      if (decoded_.empty()) co_return std::size_t{0};
      continue;
    }
    take(buffer.first(*n));
  }
}

Task<IoResult<void>> VlessTlsStream::wait_readable() {
  if (header_state_.load() == kHeaderPending && decoded_pos_ == decoded_.size()) {
    if (auto r = co_await send_header_alone(); !r) co_return std::unexpected(r.error());
  }
  for (;;) {
    if (decoded_pos_ < decoded_.size()) co_return IoResult<void>{};
    if (direct_) {
      auto [ec] = co_await tls_stream_->socket().async_wait(asio::ip::tcp::socket::wait_read, kNoThrow);
      if (ec) co_return std::unexpected(IoError{ec, ec.message()});
      co_return IoResult<void>{};
    }
    auto ready = co_await tls_->wait_readable();
    if (!ready || reader_.header_consumed()) co_return ready;
    // A node answers with its response header as soon as it reaches the destination, which
    // may then stay silent (a greeting not yet sent). The header is taken here, in a small
    // buffer of our own, so that a caller holds none of its own while only that has come.
    std::array<std::uint8_t, 256> small;
    auto n = co_await tls_->read(small);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return IoResult<void>{};  // the read sees the end too, and reports it
    take(std::span(small).first(*n));
  }
}

Task<IoResult<std::size_t>> VlessTlsStream::write(std::span<const std::uint8_t> data) {
  if (!pending_) {
    auto with_header = co_await claim_header_for_write();
    if (!with_header) co_return std::unexpected(with_header.error());
    auto encoded = encode(data, *with_header);
    if (!encoded) co_return std::unexpected(encoded.error());
    pending_ = std::move(*encoded);
  }
  auto written = co_await tls_->write(*pending_);
  if (!written) {
    if (!abandoned(written.error())) pending_.reset();
    co_return std::unexpected(written.error());
  }
  pending_.reset();
  co_return data.size();
}

Task<IoResult<std::size_t>> VlessTlsStream::write_vectored(
    std::span<const std::span<const std::uint8_t>> slices) {
  for (auto slice : slices) {
    if (!slice.empty()) co_return co_await write(slice);
  }
  co_return co_await write({});
}

Task<IoResult<void>> VlessTlsStream::flush() { co_return co_await tls_->flush(); }

void VlessTlsStream::close() { tls_->close(); }

Task<IoResult<void>> VlessTlsStream::shutdown() {
  // A client that ends without sending still opens the tunnel, so the destination sees a
  // request and then the end of it.
  if (header_state_.load() != kHeaderGone || pending_ || header_write_unfinished_) {
    if (auto r = co_await write({}); !r) co_return std::unexpected(r.error());
  }
  co_return co_await tls_->shutdown();
}

}  // namespace qm::transport
