#pragma once
// Socket reads and writes that try the socket first and wait through the reactor only when
// it has no data (or no room). Under load most calls then finish without a trip through the
// scheduler, which on a multi-threaded run time costs a thread hand-off per operation.
// The socket is put into non-blocking mode on first use.

#include <cstdint>
#include <span>
#include <system_error>
#include <tuple>

#include <asio/ip/tcp.hpp>

#include "core/ports.hpp"

namespace qm {

// Some bytes, or eof with none.
Task<std::tuple<std::error_code, std::size_t>> read_some_now(asio::ip::tcp::socket& socket,
                                                             std::span<std::uint8_t> buffer);
// Some bytes accepted.
Task<std::tuple<std::error_code, std::size_t>> write_some_now(asio::ip::tcp::socket& socket,
                                                              std::span<const std::uint8_t> data);
// Every byte, or the error that stopped it.
Task<std::error_code> write_all_now(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> data);

}  // namespace qm
