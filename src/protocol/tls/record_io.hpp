#pragma once
// Record reads and writes of the handshake phase, straight on the TCP socket: exact reads (a
// header, then exactly the body it announces), so nothing beyond the handshake is read.
// Errors are TlsError::Record; a socket failure is "IO 错误: {}".

#include <cstdint>
#include <expected>
#include <span>

#include <asio/ip/tcp.hpp>

#include "core/ports/ports.hpp"
#include "protocol/tls/error.hpp"
#include "protocol/tls/record.hpp"

namespace qm::tls {

struct Record {
  std::uint8_t type = 0;
  Bytes content;
  bool plaintext_change_cipher_spec = false;
};

// Exactly n bytes, "连接在对端关闭前未完成握手" at end of stream, "IO 错误: {}" otherwise.
Task<std::expected<void, TlsError>> read_exact_or_eof(asio::ip::tcp::socket& socket,
                                                      std::span<std::uint8_t> out);
// One record, opened when a cipher is given; the sequence number is left to the caller.
Task<std::expected<Record, TlsError>> read_record(asio::ip::tcp::socket& socket,
                                                  RecordCipher* cipher);
// Writes all bytes; "IO 错误: {}" on a socket error.
Task<std::expected<void, TlsError>> write_all(asio::ip::tcp::socket& socket,
                                              std::span<const std::uint8_t> bytes);

}  // namespace qm::tls
