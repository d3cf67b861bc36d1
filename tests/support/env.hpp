#pragma once
// setenv and unsetenv for tests that change the environment, on Windows too, whose C run time
// has neither: there _putenv_s sets a variable, and removes it when given an empty value.

#include <cstdlib>

#ifdef _WIN32
inline int setenv(const char* name, const char* value, int overwrite) {
  if (overwrite == 0 && std::getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif
