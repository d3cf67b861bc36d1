#include "support/engine_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/peers.hpp"

// Has to stay at global scope: inside the namespace it would declare a different variable.
extern char** environ;

namespace qm::test {

namespace {

// The pointers lead into the strings themselves, so the items must stay alive and unchanged until
// the spawn has returned. The closing null ends the list for exec.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// The check for '=' right after the name keeps longer names apart: an extra HOME replaces
// "HOME=/root" but leaves "HOMEPAGE=x" alone.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : extra) {
      replaced = replaced || (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=');
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

bool program_exists(const char* name) {
  return run_program({"sh", "-c", std::string("command -v ") + name + " >/dev/null"}) == 0;
}

}  // namespace

// ---- PrivateSecretService ----

PrivateSecretService::PrivateSecretService(std::filesystem::path folder) : folder_(std::move(folder)) {
  if (!program_exists("dbus-daemon") || !program_exists("gnome-keyring-daemon") || !program_exists("dbus-send")) {
    return;
  }
  std::filesystem::create_directories(folder_);
  const std::filesystem::path socket = folder_ / "bus";
  // Unix socket paths are limited to roughly a hundred bytes, so the folder's path must be short.
  address_ = "unix:path=" + socket.string();
  // The bus starts whatever a client asks for with its own environment: a keyring daemon it
  // might start must keep to this folder too, never the user's own keyrings.
  const std::string dir = folder_.string();
  const std::vector<std::pair<std::string, std::string>> private_env{
      {"HOME", dir}, {"XDG_DATA_HOME", dir}, {"XDG_RUNTIME_DIR", dir}, {"XDG_CONFIG_HOME", dir},
      {"XDG_CACHE_HOME", dir}, {"DBUS_SESSION_BUS_ADDRESS", address_}};
  auto env_strings = merged_environment(private_env);
  auto env = c_strings(env_strings);
  // With --nofork the daemon remains the direct child, so bus_pid_ is the process the destructor
  // signals and reaps.
  std::vector<std::string> argv{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_};
  auto args = c_strings(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = (folder_ / "dbus.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Actions run in the order added: stderr must be duplicated after stdout points at the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawnp(&bus_pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    bus_pid_ = -1;
    return;
  }
  // Up to 500 sleeps of 10 ms, about five seconds, for the socket to appear.
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!std::filesystem::exists(socket)) return;
  // The daemon unlocks (or first creates) the login keyring in the folder, goes to the
  // background and ends with the bus. It registers on the bus a moment after it returns.
  std::string exports;
  // Becomes HOME='/tmp/x' and so on for the shell, so the folder's path must not contain a single
  // quote.
  for (const auto& [name, value] : private_env) exports += name + "='" + value + "' ";
  const std::string log_file = (folder_ / "keyring.log").string();
  // The daemon reads the keyring's password from its input; using the same one each time reopens a
  // keyring left in the folder by an earlier run.
  if (run_program({"sh", "-c", "printf quillmarten-test | env " + exports + "gnome-keyring-daemon --unlock --components=secrets"},
                  log_file) != 0) {
    return;
  }
  for (int i = 0; i < 500 && !ready_; ++i) {
    ready_ = run_program({"sh", "-c",
                          "env " + exports +
                              "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                              "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true'"},
                         log_file) == 0;
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

PrivateSecretService::~PrivateSecretService() {
  // The guard matters: kill with -1 would signal every process the user may signal.
  if (bus_pid_ > 0) {
    ::kill(bus_pid_, SIGTERM);
    int status = 0;
    while (::waitpid(bus_pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// ---- EngineProcess ----

EngineProcess::EngineProcess(const EngineLaunch& launch) {
  // Close-on-exec leaves the child only the copies made by dup2. If it inherited the write end of
  // its own input, it would never see that input end. For the same reason the parent closes its
  // copies of the child's ends after the spawn: a held write end would keep the readers from
  // reaching end of file.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv{launch.program.string()};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  auto args = c_strings(argv);
  auto env_strings = merged_environment(launch.env);
  auto env = c_strings(env_strings);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // A constructor that throws gets no destructor call, so the remaining three descriptors are
  // closed here.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + launch.program.string());
  }
  stdin_fd_ = in[1];
  // Each thread owns its descriptor and closes it. Both pipes need draining, since a full one
  // would block the program.
  out_reader_ = std::thread([this, fd = out[0]] { read_stream(fd, true); });
  err_reader_ = std::thread([this, fd = err[0]] { read_stream(fd, false); });
}

// The order matters: the end of input asks the program to finish, and the readers can be joined
// only after their pipes have closed.
EngineProcess::~EngineProcess() {
  close_input();
  if (!wait_exit(std::chrono::seconds(30))) kill_now();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void EngineProcess::read_stream(int fd, bool is_stdout) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    if (!is_stdout) {
      stderr_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    // A read can stop in mid-line, so the rest waits in pending for the next chunk. Both lists
    // grow together: index i is the same line in events_ and lines_.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // A line that is not JSON is kept as text and stands out in the output a test prints.
      events_.push_back(Json::parse(line, nullptr, false));
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // At zero, wait_for knows that no further event can come.
  --streams_open_;
  changed_.notify_all();
}

void EngineProcess::send(std::string_view line) {
  std::string text(line);
  text += '\n';
  send_raw(text);
}

void EngineProcess::send_raw(std::string_view bytes) {
  if (stdin_fd_ < 0) return;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(stdin_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the program is gone; the test sees that in its events
    done += static_cast<std::size_t>(n);
  }
}

void EngineProcess::close_input() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

// The match and everything before it are used up: with events A, B, C, waiting for B leaves the
// cursor at C, and a later wait for A does not find the earlier one. A wait that times out has
// passed all it looked at. The predicate runs with mutex_ held, so it must not call events() or
// the other locking getters.
std::optional<Json> EngineProcess::wait_for(const Match& match, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  for (;;) {
    for (; cursor_ < events_.size(); ++cursor_) {
      if (events_[cursor_].is_object() && match(events_[cursor_])) return events_[cursor_++];
    }
    // Checked after the scan, so events printed just before the program ended are still found.
    if (streams_open_ == 0) return std::nullopt;
    // Events that arrived right at the deadline get one more scan before giving up.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && cursor_ == events_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<Json> EngineProcess::wait_for_event(std::string_view name, std::chrono::milliseconds limit) {
  return wait_for(event_named(std::string(name)), limit);
}

std::optional<Json> EngineProcess::wait_for_state(std::string_view state, std::chrono::milliseconds limit) {
  return wait_for(
      [state = std::string(state)](const Json& e) {
        return e.value("event", "") == "status" && e.value("state", "") == state;
      },
      limit);
}

std::vector<Json> EngineProcess::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::string EngineProcess::error_output() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

std::vector<std::string> EngineProcess::output_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Once the child is reaped its pid may belong to another process, so no signal is sent then. The
// input closes last, so that the program dies from the signal and not from seeing its input end.
void EngineProcess::kill_now() {
  if (!exit_status_) ::kill(pid_, SIGKILL);
  wait_exit(std::chrono::seconds(30));
  close_input();
}

// A child can be reaped only once, so the status is kept for later calls. Exit code 3 is stored as
// 3, death by SIGKILL as -1; false means still running or not waitable.
bool EngineProcess::reap(bool block) {
  if (exit_status_) return true;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got != pid_) return false;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

std::optional<int> EngineProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The readers may still be draining the pipes of a process that has just ended: what it
  // wrote counts as written once it has exited.
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return streams_open_ == 0; });
  return exit_status_;
}

}  // namespace qm::test
