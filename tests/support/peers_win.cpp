// The peers of a Windows test binary under wine: the peer programs of the machine wine runs
// on. wine runs a Unix program handed to CreateProcess, but cannot wait for it or read its
// exit status, and hands it only standard handles that have a Unix file behind them, opened
// for reading or writing as such. So a shell started that way makes a FIFO for the program's
// stdin, writes its process id to a file and becomes the program; the program is then
// watched through /proc and signalled with kill (wine's drive Z: is the Unix root).

#ifdef _WIN32

#include "support/peers.hpp"

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace qm::test {
namespace {

std::string unix_path(const std::filesystem::path& path) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  static const auto convert = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (convert == nullptr) throw std::runtime_error("the peer programs run only under wine");
  char* name = convert(std::filesystem::absolute(path).wstring().c_str());
  if (name == nullptr) throw std::runtime_error("no Unix name for " + path.string());
  std::string out(name);
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

std::wstring widen(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end())).wstring();
}

// One argument as the command line parser takes it apart again (backslashes doubled before
// a quote, quotes escaped, the whole in quotes).
std::wstring quoted(const std::string& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : widen(arg)) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// Starts a Unix program (an absolute path) with its output to `out` (null: none), and
// forgets it.
void start_unix(const std::vector<std::string>& argv, HANDLE out) {
  std::wstring line = L"Z:" + std::filesystem::path(argv.front()).make_preferred().wstring();
  for (std::size_t i = 1; i < argv.size(); ++i) line += L" " + quoted(argv[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    throw std::runtime_error("cannot start " + argv.front() + " (error " + std::to_string(GetLastError()) + ")");
  }
  if (info.hThread != nullptr) CloseHandle(info.hThread);
  if (info.hProcess != nullptr) CloseHandle(info.hProcess);
}

// Whether the Unix process runs; one that has ended but is not yet reaped (Z) does not.
bool unix_alive(pid_t pid) {
  std::ifstream stat("Z:\\proc\\" + std::to_string(pid) + "\\stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z';
}

std::filesystem::path beside(const std::filesystem::path& log_path, const char* suffix) {
  auto file = log_path;
  return file += suffix;
}

}  // namespace

std::string peer_path(const std::filesystem::path& path) { return unix_path(path); }

bool wait_for_listen(std::uint16_t port, std::chrono::milliseconds limit) {
  // A listening socket on 127.0.0.1 is "0100007F:<port in hex> 00000000:0000 0A" there.
  char needle[40];
  std::snprintf(needle, sizeof needle, "0100007F:%04X 00000000:0000 0A", port);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream table("Z:\\proc\\net\\tcp");
    for (std::string line; std::getline(table, line);) {
      if (line.find(needle) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, std::filesystem::path log_path)
    : log_path_(std::move(log_path)) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE log = CreateFileW(log_path_.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + log_path_.string());
  SetFilePointer(log, 0, nullptr, FILE_END);
  const auto pid_file = beside(log_path_, ".pid");
  const auto fifo = beside(log_path_, ".stdin");
  std::error_code ignored;
  std::filesystem::remove(pid_file, ignored);
  std::filesystem::remove(fifo, ignored);
  // The programs are found on the Unix search path, not on wine's.
  std::vector<std::string> shell = {
      "/bin/sh", "-c",
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin; export PATH; mkfifo \"$0.stdin\" && "
      "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0.pid\" && exec \"$@\" < \"$0.stdin\"",
      unix_path(log_path_)};
  shell.insert(shell.end(), argv.begin(), argv.end());
  try {
    start_unix(shell, log);
  } catch (...) {
    CloseHandle(log);
    throw;
  }
  CloseHandle(log);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid_ <= 0 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(pid_file);
    if (!(in >> pid_)) {
      pid_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (pid_ <= 0) throw std::runtime_error("the peer program did not start: " + argv.front());
  // Opening blocks until the shell has opened its end.
  HANDLE in = CreateFileW(fifo.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open the stdin of " + argv.front());
  stdin_pipe_ = in;
}

ChildProcess::~ChildProcess() {
  if (stdin_pipe_ != nullptr) CloseHandle(static_cast<HANDLE>(stdin_pipe_));
  if (pid_ > 0) {
    for (const char* signal : {"-TERM", "-KILL"}) {
      start_unix({"/bin/kill", signal, std::to_string(pid_)}, nullptr);
      for (int i = 0; i < 200 && unix_alive(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!unix_alive(pid_)) break;
    }
  }
  std::error_code ignored;
  std::filesystem::remove(beside(log_path_, ".pid"), ignored);
  std::filesystem::remove(beside(log_path_, ".stdin"), ignored);
}

bool ChildProcess::running() { return unix_alive(pid_); }

void ChildProcess::write_stdin(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    if (!WriteFile(static_cast<HANDLE>(stdin_pipe_), text.data() + done, static_cast<DWORD>(text.size() - done), &n,
                   nullptr) ||
        n == 0) {
      return;
    }
    done += n;
  }
}

bool ChildProcess::wait_stdin_read(std::chrono::milliseconds) { return false; }

}  // namespace qm::test

#endif  // _WIN32
