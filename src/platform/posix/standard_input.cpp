#include "platform/standard_input.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace qm::platform {

// A pipe of our own wakes the reader: stop() writes one byte that is never read, so every
// later poll sees it too.
struct StandardInput::State {
  int wake_read = -1;
  int wake_write = -1;
  ~State() {
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
  }
};

StandardInput::StandardInput(std::unique_ptr<State> state) : state_(std::move(state)) {}
StandardInput::~StandardInput() = default;

std::expected<std::unique_ptr<StandardInput>, OsError> StandardInput::open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(last_os_error());
  auto state = std::make_unique<State>();
  state->wake_read = fds[0];
  state->wake_write = fds[1];
  return std::unique_ptr<StandardInput>(new StandardInput(std::move(state)));
}

std::expected<std::size_t, OsError> StandardInput::read(std::span<char> buffer) {
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {state_->wake_read, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (fds[1].revents != 0) return 0;
    if (fds[0].revents & POLLNVAL) return 0;  // no standard input at all
    if (fds[0].revents == 0) continue;
    // Readable, hung up or failed: the read itself tells which. Standard input stays in
    // blocking mode (its descriptor may be shared with a shell), and after poll the read
    // does not wait.
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return std::unexpected(last_os_error());
  }
}

void StandardInput::stop() {
  const char byte = 1;
  // A full pipe already holds a wake-up.
  while (::write(state_->wake_write, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace qm::platform
