#pragma once
// The headless engine program as a child process for end-to-end tests: its command lines
// go to its standard input, its event lines are read back as JSON as they arrive, and it
// can be killed at any moment. Beside it, a Secret Service of the test's own, so that
// tests running at once never see each other's stored token. POSIX only.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::test {

using Json = nlohmann::json;

// A private session bus with gnome-keyring's secret service on it, its keyring kept in
// `folder` (so it lasts across engine restarts). Stopped when destroyed.
class PrivateSecretService {
 public:
  explicit PrivateSecretService(std::filesystem::path folder);
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  // False when dbus-daemon or gnome-keyring-daemon is missing or did not start.
  bool ready() const { return ready_; }
  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& bus_address() const { return address_; }

 private:
  std::filesystem::path folder_;
  std::string address_;
  pid_t bus_pid_ = -1;
  bool ready_ = false;
};

struct EngineLaunch {
  // A bare name is looked up on PATH (a wine command line names `wine`).
  std::filesystem::path program;
  std::vector<std::string> args;
  // Added to (or replacing in) the test's own environment.
  std::vector<std::pair<std::string, std::string>> env;
};

class EngineProcess {
 public:
  using Match = std::function<bool(const Json&)>;

  explicit EngineProcess(const EngineLaunch& launch);
  // Ends the input and waits for the program to end by itself; kills it when it does not.
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  pid_t pid() const { return pid_; }
  // One line; the line end is added.
  void send(std::string_view line);
  // Bytes as they are, no line end added.
  void send_raw(std::string_view bytes);
  void send(const char* line) { send(std::string_view(line)); }
  void send(const std::string& line) { send(std::string_view(line)); }
  void send(const Json& command) { send(std::string_view(command.dump())); }
  void close_input();

  // The next event after the last one matched that satisfies `match`, or nothing when
  // none came within the limit (or the program ended first). Events before it are passed.
  std::optional<Json> wait_for(const Match& match,
                               std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The next event named `name`.
  std::optional<Json> wait_for_event(std::string_view name,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The next status event with that state ("connected", ...).
  std::optional<Json> wait_for_state(std::string_view state,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));

  std::vector<Json> events() const;
  std::string error_output() const;
  std::vector<std::string> output_lines() const;

  void kill_now();
  // The exit status once the program has ended within the limit (-1 for a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  void read_stream(int fd, bool is_stdout);
  bool reap(bool block);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<Json> events_;
  std::string stderr_;
  std::size_t cursor_ = 0;  // events before this index were passed by a wait
  int streams_open_ = 2;
  std::thread out_reader_;
  std::thread err_reader_;
};

// Helpers for the values tests compare.
inline EngineProcess::Match event_named(std::string name) {
  return [name = std::move(name)](const Json& e) { return e.value("event", "") == name; };
}

}  // namespace qm::test
