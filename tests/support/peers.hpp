#pragma once
// Real peers for protocol tests: child processes (openssl s_server, nginx) on 127.0.0.1 with
// a free port, serving an identity made by TestPki, waited for with `ss -ltn` (a probing
// connect would use up -naccept). POSIX only.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/free_port.hpp"
#include "support/temp_folder.hpp"
#include "support/test_pki.hpp"

namespace qm::test {

// Runs a program to its end; its output goes to the log file (or is dropped). Exit status.
int run_program(const std::vector<std::string>& argv, const std::string& log_path = "/dev/null");

// Polls `ss -ltn` until something listens on 127.0.0.1:port; false after the limit.
bool wait_for_listen(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A child process with its stdin on a pipe and stdout and stderr in a log file; stopped
// (SIGTERM, then SIGKILL) when destroyed.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, std::filesystem::path log_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running();
  void write_stdin(std::string_view text);
  // Waits until the child has read everything written to its stdin (a command line read
  // on its own is not run together with the next line); false after the limit.
  bool wait_stdin_read(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string log() const;
  // Polls the log until it contains the text; false after the limit.
  bool wait_for_log(std::string_view text,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::filesystem::path log_path_;
};

// `openssl s_server -tls1_3` on a free port with the given extra arguments.
class OpensslServer {
 public:
  OpensslServer(const TestIdentity& identity, const std::filesystem::path& dir,
                std::vector<std::string> extra_args);
  std::uint16_t port() const { return port_; }
  ChildProcess& process() { return *process_; }
  bool ready() const { return ready_; }

 private:
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> process_;
  bool ready_ = false;
};

// nginx in the foreground, TLS 1.3 only, serving `page` as /index.html and each of `files`
// (name, content) as /name.
class NginxServer {
 public:
  NginxServer(const TestIdentity& identity, const std::filesystem::path& dir, std::string_view page,
              const std::vector<std::pair<std::string, std::string>>& files = {});
  std::uint16_t port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace qm::test
