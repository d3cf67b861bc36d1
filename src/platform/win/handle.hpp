#pragma once
// Owning wrappers for Win32 handles.

#include <memory>
#include <type_traits>

#include <windows.h>

namespace qm::platform::win {

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};
// A kernel object handle (file, process); empty and INVALID_HANDLE_VALUE are both "none".
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

inline bool valid(const UniqueHandle& handle) {
  return handle && handle.get() != INVALID_HANDLE_VALUE;
}

}  // namespace qm::platform::win
