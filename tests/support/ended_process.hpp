#pragma once
// The id of a process that has just ended (and been reaped), for checks that tell a gone
// process's files from a running one's. Ids are reused only after the system has gone
// through many others, far more than a test starts.

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qm::test {

inline std::uint32_t ended_process_id() {
#ifdef _WIN32
  wchar_t command[] = L"cmd.exe /c exit 0";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &info)) {
    return 0;
  }
  ::WaitForSingleObject(info.hProcess, INFINITE);
  // Once the last handle is closed the id is free again.
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return info.dwProcessId;
#else
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child < 0) return 0;
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
#endif
}

}  // namespace qm::test
