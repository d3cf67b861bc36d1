// Without a Secret Service every call must end promptly with a clear error text: with
// no session bus at all, with a private bus of our own on which no service may be
// started, and with a bus that never delivers an answer (as a hung service would).
// GDBus keeps a session bus it once reached, so each bus case runs in a child process
// of its own (GoogleTest re-executes this binary for it).

#include "platform/credential_store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/run.hpp"
#include "support/temp_folder.hpp"

extern char** environ;

namespace qm::platform {
namespace {

// Before main, while the process has one thread.
const bool kNoBus = [] {
  return ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmarten-no-bus", 1) == 0;
}();

// What went wrong, empty when every call failed as it should: the first with a text that
// holds `expected_text`, each later one with that text or with `later_text`.
std::string every_call_fails(std::string_view expected_text, std::chrono::milliseconds wait = kCredentialStoreWait,
                             std::string_view later_text = {}) {
  test::Runtime rt;
  SystemCredentialStore store("quillmarten", wait);
  const auto got = rt.run(store.get(CredentialKind::SubscriptionToken));
  const auto set = rt.run(store.set(CredentialKind::Password, "secret-value"));
  const auto removed = rt.run(store.remove(CredentialKind::Password));
  if (got || set || removed) return "a call succeeded";
  std::string problems;
  bool first = true;
  for (const auto& text : {got.error(), set.error(), removed.error()}) {
    const bool expected = text.find(expected_text) != std::string::npos ||
                          (!first && !later_text.empty() && text.find(later_text) != std::string::npos);
    first = false;
    if (!expected) problems += "unexpected text: " + text + "\n";
    if (text.find("secret-value") != std::string::npos) problems += "the text repeats the secret\n";
  }
  if (got.error().find("subscription_token.quillmarten") == std::string::npos) problems += "no entry name\n";
  return problems;
}

TEST(NoSecretService, NoSessionBus) {
  ASSERT_TRUE(kNoBus);
  EXPECT_EQ(every_call_fails("Secret Service"), "");
}

// A session bus with no service folders: asking for org.freedesktop.secrets finds nobody.
// A bus that answers nothing lets messages in but lets no reply out.
class PrivateBus {
 public:
  enum class Replies { Delivered, Swallowed };
  PrivateBus(const std::string& folder, Replies replies) {
    const std::string config = folder + "/bus.conf";
    const char* policy = replies == Replies::Delivered
                             ? "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                               "<allow own=\"*\"/>"
                             : "<allow send_destination=\"*\"/><allow own=\"*\"/>";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << folder
                          << "</listen><policy context=\"default\">" << policy << "</policy></busconfig>";
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // its refusals are expected
    const std::string config_arg = "--config-file=" + config;
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(config_arg.c_str()),
                    const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
    const bool spawned = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (!spawned) pid_ = -1;
    // The address line arrives once the bus listens.
    if (FILE* in = ::fdopen(out[0], "r")) {
      char line[512] = {};
      if (std::fgets(line, sizeof line, in)) address_ = line;
      std::fclose(in);
    } else {
      ::close(out[0]);
    }
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
  }
  // Ends the bus, which also ends any call still blocked on it.
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// In a child process: a private bus as the session bus, then the calls. Exit status 0
// when they failed as they should; otherwise what went wrong is on standard error.
void run_on_private_bus(PrivateBus::Replies replies, std::string_view expected_text, std::chrono::milliseconds wait,
                        std::string_view later_text = {}) {
  std::string problems;
  {
    test::TempFolder folder;
    PrivateBus bus(folder.path().string(), replies);
    if (bus.address().empty()) {
      problems = "dbus-daemon (package dbus) did not start";
    } else {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
      problems = every_call_fails(expected_text, wait, later_text);
    }
  }
  std::fputs(problems.c_str(), stderr);
  std::_Exit(problems.empty() ? 0 : 1);
}

TEST(NoSecretService, BusWithoutTheService) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_on_private_bus(PrivateBus::Replies::Delivered, "org.freedesktop.secrets", kCredentialStoreWait),
              testing::ExitedWithCode(0), "");
}

// The first call ends at our wait. libsecret shares one connection set-up among the calls
// that want it, and the abandoned first call cancels it: a later call that joined it while
// it was still being cancelled (on a slow machine, or under a sanitizer) ends at once with
// the store's own "no answer in time" instead of at our wait. Both say the same to the user.
TEST(NoSecretService, SilentBusEndsEachCallAtTheWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_on_private_bus(PrivateBus::Replies::Swallowed, "did not answer within 200 ms",
                                 std::chrono::milliseconds(200), "no answer in time"),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm::platform
