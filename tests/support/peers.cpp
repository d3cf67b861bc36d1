#include "support/peers.hpp"

#if !defined(_WIN32)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/tls_pins.hpp"

// POSIX leaves this declaration to the program. It is passed on so that the child runs with the
// environment of the test.
extern char** environ;

namespace qm::test {
namespace {

// The pointers borrow from the strings in argv, so argv must outlive the result. The null at the
// end is how the called program's argument list is terminated.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path, int stdin_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    // The copy on descriptor 0 loses the close-on-exec flag that the pipe's own descriptors carry,
    // so it alone survives in the child.
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they were added: descriptor 1 must already be the log, or stderr
  // would go to the test's own stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  auto args = c_argv(argv);
  // Returns the error number directly instead of setting errno, hence the test against zero.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

}  // namespace

int run_program(const std::vector<std::string>& argv, const std::string& log_path) {
  const pid_t pid = spawn(argv, log_path, -1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool wait_for_listen(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The space at the end keeps port 4433 from matching a line for 44330.
  const std::string needle = "127.0.0.1:" + std::to_string(port) + " ";
  while (std::chrono::steady_clock::now() < deadline) {
    FILE* p = ::popen("ss -ltnH 2>/dev/null", "r");
    if (p) {
      // Gathered whole before the search, since the address could be split between two reads of
      // 4096 bytes.
      std::string out;
      std::array<char, 4096> buf;
      while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
      ::pclose(p);
      if (out.find(needle) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, std::filesystem::path log_path)
    : log_path_(std::move(log_path)) {
  int fds[2];
  // Close-on-exec keeps the write end out of this child and of others started later. If one of
  // them held it, closing it here would not give the child an end of input.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = spawn(argv, log_path_.string(), fds[0]);
  ::close(fds[0]);
  stdin_fd_ = fds[1];
}

// Closing stdin gives the child an end of input first. After SIGTERM it has about 2 seconds (200
// waits of 10 ms) before SIGKILL, and the last wait blocks so that no zombie is left.
ChildProcess::~ChildProcess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // For kill, zero or a negative id means a group of processes or all of them, so it must not get
  // that far.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// Zero means the child has not ended. The call that finds it ended also reaps it.
bool ChildProcess::running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

void ChildProcess::write_stdin(std::string_view text) {
  std::size_t done = 0;
  // A pipe may take part of the text, so the rest is sent in further writes; on failure the
  // remainder is dropped without a report.
  while (done < text.size()) {
    const ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool ChildProcess::wait_stdin_read(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int queued = 0;
    // Counts the bytes still unread in the pipe. Zero shows that the child has taken them, not
    // that it has acted on them; a failing call also ends the wait with true.
    if (::ioctl(stdin_fd_, FIONREAD, &queued) != 0 || queued == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string ChildProcess::log() const { return read_bytes(log_path_); }

bool ChildProcess::wait_for_log(std::string_view text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Reads the whole log again each time, so text written before this call counts too.
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

OpensslServer::OpensslServer(const TestIdentity& identity, const std::filesystem::path& dir,
                             std::vector<std::string> extra_args) {
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    process_.reset();
    port_ = free_loopback_port();
    std::vector<std::string> argv = {"openssl", "s_server", "-tls1_3", "-accept",
                                     "127.0.0.1:" + std::to_string(port_), "-cert",
                                     identity.cert.string(), "-key", identity.key.string()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    // Whatever the test does not set itself is pinned, never left to the machine's openssl.cnf.
    for (const auto& [option, value] : {std::pair{"-ciphersuites", tls_pins::kSuites}, std::pair{"-groups", tls_pins::kGroups},
                                        std::pair{"-sigalgs", tls_pins::kSignatureAlgorithms}}) {
      if (std::find(extra_args.begin(), extra_args.end(), option) == extra_args.end()) {
        argv.insert(argv.end(), {option, value});
      }
    }
    process_.emplace(argv, dir / ("s_server-" + std::to_string(port_) + ".log"));
    ready_ = wait_for_listen(port_) && process_->running();
  }
}

NginxServer::NginxServer(const TestIdentity& identity, const std::filesystem::path& dir,
                         std::string_view page, const std::vector<std::pair<std::string, std::string>>& files) {
  const auto root = dir / "nginx";
  std::filesystem::create_directories(root / "www");
  write_bytes(root / "www" / "index.html", page);
  for (const auto& [name, content] : files) write_bytes(root / "www" / name, content);
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    process_.reset();
    port_ = free_loopback_port();
    const std::string d = root.string();
    std::ostringstream conf;
    conf << "daemon off; pid " << d << "/nginx.pid; error_log " << d << "/error.log;\n"
         << "events {}\n"
         << "http { access_log off; client_body_temp_path " << d << "/b; proxy_temp_path " << d
         << "/p; fastcgi_temp_path " << d << "/f; uwsgi_temp_path " << d << "/u; scgi_temp_path "
         << d << "/s;\n"
         << "  server { listen 127.0.0.1:" << port_ << " ssl; ssl_certificate "
         << identity.cert.string() << "; ssl_certificate_key " << identity.key.string()
         << "; ssl_protocols TLSv1.3; ssl_ecdh_curve X25519; ssl_conf_command Ciphersuites "
         << tls_pins::kSuites << "; ssl_conf_command SignatureAlgorithms " << tls_pins::kSignatureAlgorithms
         << "; root " << d << "/www; } }\n";
    write_bytes(root / "nginx.conf", conf.str());
    process_.emplace(std::vector<std::string>{"nginx", "-c", d + "/nginx.conf", "-p", d},
                     root / "nginx.log");
    ready_ = wait_for_listen(port_) && process_->running();
  }
}

}  // namespace qm::test

#endif  // !_WIN32
