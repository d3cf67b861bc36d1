#include "core/run/socket_io.hpp"

#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace qm {
namespace {
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

bool make_non_blocking(asio::ip::tcp::socket& socket, std::error_code& ec) {
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  return !ec;
}

// Nothing to read or no room to write yet (Windows and some descriptors say try_again).
bool not_ready(const std::error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// Waits for the socket to become ready; a wait never touches the data, so the attempt that
// follows it is the only one.
Task<std::error_code> wait_for(asio::ip::tcp::socket& socket, asio::socket_base::wait_type what) {
  auto [ec] = co_await socket.async_wait(what, kAsTuple);
  co_return ec;
}
}  // namespace

std::size_t read_some_or_block(asio::ip::tcp::socket& socket, std::span<std::uint8_t> buffer,
                               std::error_code& ec) {
  if (!make_non_blocking(socket, ec)) return 0;
  return socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
}

Task<std::tuple<std::error_code, std::size_t>> read_some_now(asio::ip::tcp::socket& socket,
                                                             std::span<std::uint8_t> buffer) {
  for (;;) {
    std::error_code ec;
    const std::size_t n = read_some_or_block(socket, buffer, ec);
    if (!not_ready(ec)) co_return std::tuple{ec, n};
    if (auto failed = co_await wait_for(socket, asio::socket_base::wait_read)) co_return std::tuple{failed, 0};
  }
}

Task<std::tuple<std::error_code, std::size_t>> write_some_now(asio::ip::tcp::socket& socket,
                                                              std::span<const std::uint8_t> data) {
  for (;;) {
    std::error_code ec;
    std::size_t n = 0;
    if (make_non_blocking(socket, ec)) n = socket.write_some(asio::buffer(data.data(), data.size()), ec);
    if (!not_ready(ec)) co_return std::tuple{ec, n};
    if (auto failed = co_await wait_for(socket, asio::socket_base::wait_write)) co_return std::tuple{failed, 0};
  }
}

Task<std::error_code> write_all_now(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto [ec, n] = co_await write_some_now(socket, data);
    if (ec) co_return ec;
    data = data.subspan(n);
  }
  co_return std::error_code{};
}

Task<std::error_code> wait_readable(asio::ip::tcp::socket& socket) {
  return wait_for(socket, asio::socket_base::wait_read);
}

}  // namespace qm
