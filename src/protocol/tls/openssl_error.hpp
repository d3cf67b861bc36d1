#pragma once
// OpenSSL's per-thread error queue read as one text.

#include <fmt/format.h>
#include <string>

#include <openssl/err.h>

namespace qm::tls {

// The reason of the earliest queued OpenSSL error (the root cause; later entries only say
// which caller passed it on). The thread's queue is left empty.
inline std::string take_openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fmt::format("error {:#x}", code);
}

}  // namespace qm::tls
