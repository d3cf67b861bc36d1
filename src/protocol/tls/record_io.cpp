#include "protocol/tls/record_io.hpp"

#include <array>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace qm::tls {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

Task<std::expected<void, TlsError>> read_exact_or_eof(asio::ip::tcp::socket& socket,
                                                      std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(out.data() + got, out.size() - got), kNoThrow);
    got += n;
    if (got == out.size()) break;
    if (ec == asio::error::eof || (!ec && n == 0)) {
      co_return std::unexpected(TlsError::record("连接在对端关闭前未完成握手"));
    }
    if (ec) co_return std::unexpected(TlsError::io(ec.message()));
  }
  co_return std::expected<void, TlsError>{};
}

Task<std::expected<Record, TlsError>> read_record(asio::ip::tcp::socket& socket,
                                                  RecordCipher* cipher) {
  std::array<std::uint8_t, kRecordHeaderLength> header{};
  if (auto r = co_await read_exact_or_eof(socket, header); !r) co_return std::unexpected(r.error());
  const std::size_t n = std::size_t{header[3]} << 8 | header[4];
  if (n > kMaxRecordBody) co_return std::unexpected(TlsError::record(fmt::format("记录超长: {}", n)));
  Record record;
  record.type = header[0];
  record.content.resize(n);
  if (auto r = co_await read_exact_or_eof(socket, record.content); !r) {
    co_return std::unexpected(r.error());
  }
  if (!cipher) {
    if (n > kMaxRecordContent) co_return std::unexpected(TlsError::record(content_overflow_text(n)));
    co_return record;
  }
  if (record.type == content_type::kChangeCipherSpec && n == 1 && record.content[0] == 0x01) {
    record.plaintext_change_cipher_spec = true;
    co_return record;
  }
  if (record.type != content_type::kApplicationData) {
    co_return std::unexpected(
        TlsError::record(fmt::format("加密期收到非预期明文记录类型 {}", record.type)));
  }
  if (n < kAeadTagLength) co_return std::unexpected(TlsError::record("记录解密失败（tag 不匹配）"));
  auto data = std::span(record.content).first(n - kAeadTagLength);
  if (!cipher->open(header, data,
                    std::span<const std::uint8_t, kAeadTagLength>(record.content.data() + data.size(),
                                                                  kAeadTagLength))) {
    co_return std::unexpected(TlsError::record("记录解密失败（tag 不匹配）"));
  }
  if (data.empty()) co_return std::unexpected(TlsError::record("加密记录内层为空"));
  std::size_t end = data.size();
  while (end > 0 && data[end - 1] == 0) --end;
  if (end == 0) co_return std::unexpected(TlsError::record("加密记录全为 padding"));
  if (end - 1 > kMaxRecordContent) co_return std::unexpected(TlsError::record(content_overflow_text(end - 1)));
  record.type = data[end - 1];
  record.content.resize(end - 1);
  co_return record;
}

Task<std::expected<void, TlsError>> write_all(asio::ip::tcp::socket& socket,
                                              std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto [ec, n] = co_await socket.async_write_some(asio::buffer(bytes.data() + done, bytes.size() - done), kNoThrow);
    if (ec) co_return std::unexpected(TlsError::io(ec.message()));
    if (n == 0) co_return std::unexpected(TlsError::io("底层流写入零字节"));
    done += n;
  }
  co_return std::expected<void, TlsError>{};
}

}  // namespace qm::tls
