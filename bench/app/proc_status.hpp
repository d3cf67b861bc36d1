#pragma once
// Figures of a running process as the kernel keeps them in /proc/<pid>/status.

#include <sys/types.h>

#include <fstream>
#include <string>
#include <string_view>

namespace qm::bench {

// The value of one kibibyte field ("VmRSS:", "VmHWM:"), or -1.
inline long proc_status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == field) {
      long value = 0;
      status >> value;
      return value;
    }
  }
  return -1;
}

}  // namespace qm::bench
