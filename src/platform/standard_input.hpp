#pragma once
// Standard input read in pieces by one thread while another may end the reading at any
// moment. A program must join its reader before it tears down what the reader hands its
// lines to; a reader blocked in the system's read could never be joined.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>

#include "platform/os_error.hpp"

namespace qm::platform {

class StandardInput {
 public:
  // Fails only when the means to wake the reader cannot be made.
  static std::expected<std::unique_ptr<StandardInput>, OsError> open();
  ~StandardInput();
  StandardInput(const StandardInput&) = delete;
  StandardInput& operator=(const StandardInput&) = delete;

  // The next bytes, at most buffer.size(), once there are any: their count; 0 at the end
  // of the input (or with no input at all) and once stop() was called. One reader at a time.
  std::expected<std::size_t, OsError> read(std::span<char> buffer);

  // From any thread, at any time, any number of times: the pending read and every later
  // one return 0 at once. Two reads on Windows are the exception, ending only with more
  // input: a console read already waiting for the rest of a typed line, and under wine a
  // read of a pipe of the host system (wine cannot look into one without reading it).
  void stop();

 private:
  struct State;
  explicit StandardInput(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qm::platform
