#include "platform/standard_input.hpp"

#include <algorithm>

#include <windows.h>

#include "platform/win/handle.hpp"

namespace qm::platform {

namespace {

// How often a reader waiting on an empty pipe looks again. An anonymous pipe cannot be
// waited on, and a blocking read on it could not be ended; a command arrives at most this
// much later.
constexpr DWORD kPipeLookMs = 10;

}  // namespace

struct StandardInput::State {
  HANDLE input = nullptr;  // not ours to close
  DWORD type = FILE_TYPE_UNKNOWN;
  // wine answers PeekNamedPipe with ERROR_NOT_SUPPORTED for a pipe of the host system; such
  // a pipe is then read with a read that blocks, which stop() cannot end.
  bool can_peek = true;
  win::UniqueHandle stopped;  // a manual-reset event, set by stop()
};

StandardInput::StandardInput(std::unique_ptr<State> state) : state_(std::move(state)) {}
StandardInput::~StandardInput() = default;

std::expected<std::unique_ptr<StandardInput>, OsError> StandardInput::open() {
  auto state = std::make_unique<State>();
  state->stopped.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!win::valid(state->stopped)) return std::unexpected(last_os_error());
  state->input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (state->input != nullptr && state->input != INVALID_HANDLE_VALUE) state->type = ::GetFileType(state->input);
  return std::unique_ptr<StandardInput>(new StandardInput(std::move(state)));
}

std::expected<std::size_t, OsError> StandardInput::read(std::span<char> buffer) {
  State& s = *state_;
  if (s.input == nullptr || s.input == INVALID_HANDLE_VALUE) return 0;
  if (::WaitForSingleObject(s.stopped.get(), 0) == WAIT_OBJECT_0) return 0;
  DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 20));
  if (s.type == FILE_TYPE_PIPE && s.can_peek) {
    for (;;) {
      DWORD available = 0;
      if (!::PeekNamedPipe(s.input, nullptr, 0, nullptr, &available, nullptr)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_BROKEN_PIPE) return 0;  // the writer is gone and nothing is left
        if (error != ERROR_NOT_SUPPORTED) return std::unexpected(os_error(error));
        s.can_peek = false;
        break;
      }
      if (available > 0) {
        wanted = std::min(wanted, available);
        break;
      }
      if (::WaitForSingleObject(s.stopped.get(), kPipeLookMs) == WAIT_OBJECT_0) return 0;
    }
  } else if (s.type == FILE_TYPE_CHAR) {
    // A console is signalled when it has input events; the read then takes a typed line.
    const HANDLE both[] = {s.stopped.get(), s.input};
    if (::WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) return 0;
  }
  DWORD got = 0;
  if (!::ReadFile(s.input, buffer.data(), wanted, &got, nullptr)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(os_error(error));
  }
  return got;
}

void StandardInput::stop() { ::SetEvent(state_->stopped.get()); }

}  // namespace qm::platform
