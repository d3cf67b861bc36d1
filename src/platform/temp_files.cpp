#include <charconv>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace qm::platform {

std::filesystem::path temp_file_path(const std::filesystem::path& target, std::uint32_t pid) {
  std::filesystem::path temp = target;
  temp.replace_extension(fmt::format("{}.tmp", pid));
  return temp;
}

std::optional<std::uint32_t> temp_file_owner(const std::filesystem::path& name) {
  // Names of ours are ASCII; another name may not convert to narrow text at all (Windows).
  std::string file;
  try {
    file = name.filename().string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string_view rest = file;
  if (!rest.ends_with(".tmp")) return std::nullopt;
  rest.remove_suffix(4);
  const auto dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view digits = rest.substr(dot + 1);
  // Only what temp_file_path writes: plain decimal digits, no sign, no leading zero.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

void remove_leftover_temp_files(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const auto pid = temp_file_owner(it->path());
    // A process that has since started under the same id keeps the file until it ends.
    if (!pid || process_running(*pid)) continue;
    std::error_code kind_error;
    if (it->is_directory(kind_error) || kind_error) continue;
    std::error_code removed;
    std::filesystem::remove(it->path(), removed);
  }
}

}  // namespace qm::platform
