#pragma once
// Socket reads and writes that try the socket first and, only when it has no data (or no
// room), wait for readiness through the reactor and try again. Under load most calls then
// finish without a trip through the scheduler, and each wait costs one failed attempt: Asio's
// own operations would try once more before they wait. The socket is put into non-blocking
// mode on first use.

#include <cstdint>
#include <span>
#include <system_error>
#include <tuple>

#include <asio/ip/tcp.hpp>

#include "core/ports/ports.hpp"

namespace qm {

// Some bytes, or eof with none.
Task<std::tuple<std::error_code, std::size_t>> read_some_now(asio::ip::tcp::socket& socket,
                                                             std::span<std::uint8_t> buffer);
// Some bytes accepted.
Task<std::tuple<std::error_code, std::size_t>> write_some_now(asio::ip::tcp::socket& socket,
                                                              std::span<const std::uint8_t> data);
// Every byte, or the error that stopped it.
Task<std::error_code> write_all_now(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> data);

// One read that never waits: would_block when the socket has nothing yet.
std::size_t read_some_or_block(asio::ip::tcp::socket& socket, std::span<std::uint8_t> buffer,
                               std::error_code& ec);
// Completes once the socket has data or its end to read (or an error), without reading it:
// the caller needs no buffer while it waits. Meant for after a read found nothing.
Task<std::error_code> wait_readable(asio::ip::tcp::socket& socket);

}  // namespace qm
