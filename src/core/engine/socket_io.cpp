#include "core/engine/socket_io.hpp"

#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace qm {
namespace {
// Delivers the wait's error as a value to unpack; plain use_awaitable would throw it.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

bool make_non_blocking(asio::ip::tcp::socket& socket, std::error_code& ec) {
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  return !ec;
}
}  // namespace

Task<std::tuple<std::error_code, std::size_t>> read_some_now(asio::ip::tcp::socket& socket,
                                                             std::span<std::uint8_t> buffer) {
  std::error_code ec;
  if (make_non_blocking(socket, ec)) {
    const std::size_t n = socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (ec != asio::error::would_block) co_return std::tuple{ec, n};
  }
  co_return co_await socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAsTuple);
}

Task<std::tuple<std::error_code, std::size_t>> write_some_now(asio::ip::tcp::socket& socket,
                                                              std::span<const std::uint8_t> data) {
  std::error_code ec;
  if (make_non_blocking(socket, ec)) {
    const std::size_t n = socket.write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec != asio::error::would_block) co_return std::tuple{ec, n};
  }
  co_return co_await socket.async_write_some(asio::buffer(data.data(), data.size()), kAsTuple);
}

Task<std::error_code> write_all_now(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> data) {
  // Partial writes shrink the span: 10 bytes with 4 accepted leave 6. Empty data succeeds without
  // touching the socket.
  while (!data.empty()) {
    auto [ec, n] = co_await write_some_now(socket, data);
    if (ec) co_return ec;
    data = data.subspan(n);
  }
  co_return std::error_code{};
}

}  // namespace qm
