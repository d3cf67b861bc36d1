// This desktop has no registry. A stand-in of the current user's Internet Settings key
// keeps its values in internet_settings.json in the data folder, each with its registry
// type and raw bytes, and answers with the registry's own error codes, so the system proxy
// adapter runs here exactly as on Windows.

#include "platform/registry.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/model/ascii.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace qm::platform {

namespace {

using nlohmann::json;

constexpr std::string_view kFileName = "internet_settings.json";

// Every key object of the process reads and writes the one file under this lock, so a
// write (read, change, replace) never loses another's value.
std::mutex& file_lock() {
  // A function-local static is built on first use, even when threads race for it. The mutex is not
  // recursive: query and change take it once, and the load and store helpers they call must not
  // take it again.
  static std::mutex lock;
  return lock;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// The inverse of to_hex, so only lower-case digits are accepted: "0a00" gives the bytes 10 and 0,
// while "0A00" or an odd number of digits gives nothing. Empty text is a valid value of no bytes.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

struct NamedValue {
  std::string name;
  RegValue value;
};

// The file's contents: {"<name>": {"type": <number>, "data": "<hex>"}, ...}. No file is
// a key without values.
std::expected<std::vector<NamedValue>, OsError> load_values(const std::filesystem::path& path) {
  auto contents = read_file(path);
  if (!contents) return std::unexpected(contents.error());
  std::vector<NamedValue> values;
  if (!*contents) return values;
  const json parsed = json::parse(**contents, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse failure yields a discarded value, which is not an object either,
  // so broken JSON and a wrong top-level kind end in the same error. An empty file fails here too;
  // only an absent one counts as a key without values.
  if (!parsed.is_object()) return std::unexpected(windows_error(kErrorBadDatabase));
  for (const auto& [name, entry] : parsed.items()) {
    const auto type = entry.find("type");
    const auto data = entry.find("data");
    // find on something that is not an object returns end(), and both iterators are compared with
    // end() before they are dereferenced. One malformed entry rejects the whole file, so a later
    // store cannot silently drop it.
    if (!entry.is_object() || type == entry.end() || !type->is_number_unsigned() ||
        data == entry.end() || !data->is_string()) {
      return std::unexpected(windows_error(kErrorBadDatabase));
    }
    auto bytes = from_hex(data->get_ref<const std::string&>());
    if (!bytes) return std::unexpected(windows_error(kErrorBadDatabase));
    values.push_back({name, {static_cast<RegType>(type->get<std::uint32_t>()), std::move(*bytes)}});
  }
  return values;
}

std::expected<void, OsError> store_values(const std::filesystem::path& path,
                                          const std::vector<NamedValue>& values) {
  json document = json::object();
  for (const auto& [name, value] : values) {
    document[name] = {{"type", static_cast<std::uint32_t>(value.type)}, {"data", to_hex(value.data)}};
  }
  if (auto made = create_folders(path.parent_path()); !made) return made;
  return replace_file(path, temp_file_path(path, current_process_id()), document.dump(2));
}

// Holds no open file and no cached values: each call loads the file anew, so a change made through
// one key object is seen by the others at once.
class FileRegistryKey final : public RegistryKey {
 public:
  FileRegistryKey(std::filesystem::path path, KeyAccess access)
      : path_(std::move(path)), access_(access) {}

  std::expected<RegValue, OsError> query(std::string_view name) override {
    // The two access modes exclude each other: a key opened with SetValue cannot query, and one
    // opened with Read cannot set or remove.
    if (access_ != KeyAccess::Read) return std::unexpected(windows_error(kErrorAccessDenied));
    const std::lock_guard guard(file_lock());
    auto values = load_values(path_);
    if (!values) return std::unexpected(values.error());
    for (auto& entry : *values) {
      // The values are a local copy of the file, so the match can be moved out instead of copied.
      if (equals_ignoring_ascii_case(entry.name, name)) return std::move(entry.value);
    }
    return std::unexpected(windows_error(kErrorFileNotFound));
  }

  std::expected<void, OsError> set(std::string_view name, const RegValue& value) override {
    return change(name, [&](std::vector<NamedValue>& values, auto found) -> std::expected<void, OsError> {
      if (found == values.end()) {
        values.push_back({std::string(name), value});
      } else {
        // Only the value is replaced, so the name keeps the spelling it was first stored with:
        // setting "proxyserver" over "ProxyServer" leaves the latter in the file.
        found->value = value;
      }
      return {};
    });
  }

  std::expected<void, OsError> remove(std::string_view name) override {
    return change(name, [](std::vector<NamedValue>& values, auto found) -> std::expected<void, OsError> {
      if (found == values.end()) return std::unexpected(windows_error(kErrorFileNotFound));
      values.erase(found);
      return {};
    });
  }

 private:
  // The shared path of set and remove: check access, lock, load, locate the name, edit in memory,
  // store. The edit receives the vector and an iterator into it, which is end() when the name is
  // absent.
  template <class Edit>
  std::expected<void, OsError> change(std::string_view name, Edit edit) {
    if (access_ != KeyAccess::SetValue) return std::unexpected(windows_error(kErrorAccessDenied));
    const std::lock_guard guard(file_lock());
    auto values = load_values(path_);
    if (!values) return std::unexpected(values.error());
    const auto found = std::ranges::find_if(*values, [&](const NamedValue& v) { return equals_ignoring_ascii_case(v.name, name); });
    // An edit that fails returns before the store, so removing an absent value leaves the file
    // untouched.
    if (auto edited = edit(*values, found); !edited) return edited;
    return store_values(path_, *values);
  }

  std::filesystem::path path_;
  KeyAccess access_;
};

// The stand-in beside WindowsInternetSettings: the same key, kept in a file.
class FileInternetSettings final : public InternetSettings {
 public:
  explicit FileInternetSettings(std::filesystem::path path) : path_(std::move(path)) {}

  std::expected<std::unique_ptr<RegistryKey>, OsError> open(KeyAccess access) override {
    // Opening does not touch the file, so it succeeds even when there is none; a missing or
    // corrupt file shows up only when the key is used.
    return std::make_unique<FileRegistryKey>(path_, access);
  }
  // Nobody here listens for WinINet's notifications.
  void notify_changed() override {}

 private:
  std::filesystem::path path_;
};

}  // namespace

// The codes cannot go through os_error here, because the same numbers mean other things as errno
// values: 13 is "Permission denied" on Linux but invalid data on Windows.
OsError windows_error(std::uint32_t code) {
  switch (code) {
    case kErrorFileNotFound: return {code, "The system cannot find the file specified."};
    case kErrorAccessDenied: return {code, "Access is denied."};
    case kErrorInvalidData: return {code, "The data is invalid."};
    case kErrorBadFileType: return {code, "The file type being saved or retrieved has been blocked."};
    case kErrorBadDatabase: return {code, "The configuration registry database is corrupt."};
    default: return {code, fmt::format("Unknown error {}", code)};
  }
}

std::shared_ptr<InternetSettings> current_user_internet_settings(
    const std::filesystem::path& data_folder) {
  return std::make_shared<FileInternetSettings>(data_folder / kFileName);
}

}  // namespace qm::platform
