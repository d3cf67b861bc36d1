// Standard input read by a thread that another one can stop at any moment: what the
// headless program relies on to join its reader before its run time goes.

#include "platform/standard_input.hpp"

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

// A pipe in the place of this process's standard input while it lives; the test writes
// into its other end.
class PipedInput {
 public:
  PipedInput() {
#ifdef _WIN32
    ::CreatePipe(&read_, &write_, nullptr, 0);
    saved_ = ::GetStdHandle(STD_INPUT_HANDLE);
    ::SetStdHandle(STD_INPUT_HANDLE, read_);
#else
    int fds[2];
    if (::pipe(fds) == 0) {
      saved_ = ::dup(STDIN_FILENO);
      ::dup2(fds[0], STDIN_FILENO);
      ::close(fds[0]);
      write_ = fds[1];
    }
#endif
  }
  ~PipedInput() {
    close_writer();
#ifdef _WIN32
    ::SetStdHandle(STD_INPUT_HANDLE, saved_);
    ::CloseHandle(read_);
#else
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
#endif
  }
  void write(const std::string& bytes) {
#ifdef _WIN32
    DWORD written = 0;
    ::WriteFile(write_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
#else
    ASSERT_EQ(::write(write_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
#endif
  }
  void close_writer() {
#ifdef _WIN32
    if (write_) ::CloseHandle(write_);
    write_ = nullptr;
#else
    if (write_ >= 0) ::close(write_);
    write_ = -1;
#endif
  }

 private:
#ifdef _WIN32
  HANDLE read_ = nullptr, write_ = nullptr, saved_ = nullptr;
#else
  int write_ = -1, saved_ = -1;
#endif
};

std::string read_some(StandardInput& input) {
  char buffer[64];
  auto got = input.read(buffer);
  EXPECT_TRUE(got) << (got ? "" : got.error().describe());
  return got ? std::string(buffer, *got) : std::string("(failed)");
}

TEST(StandardInput, ReadsWhatComesThenTheEnd) {
  PipedInput pipe;
  auto input = StandardInput::open();
  ASSERT_TRUE(input);
  pipe.write("one\n");
  EXPECT_EQ(read_some(**input), "one\n");
  pipe.write("two");
  pipe.close_writer();
  EXPECT_EQ(read_some(**input), "two");
  EXPECT_EQ(read_some(**input), "");
}

// A read waiting on an input that stays open ends when another thread stops it, so the
// reading thread can be joined; so does every read after that.
TEST(StandardInput, StopEndsAPendingReadOnAnOpenInput) {
  PipedInput pipe;
  auto input = StandardInput::open();
  ASSERT_TRUE(input);
  std::promise<std::string> read;
  auto outcome = read.get_future();
  std::thread reader([&] { read.set_value(read_some(**input)); });
  // Nothing arrives: the reader stays inside its read.
  EXPECT_EQ(outcome.wait_for(50ms), std::future_status::timeout);
  (*input)->stop();
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  reader.join();
  EXPECT_EQ(outcome.get(), "");
  pipe.write("late\n");
  EXPECT_EQ(read_some(**input), "");
  (*input)->stop();
}

}  // namespace
}  // namespace qm::platform
