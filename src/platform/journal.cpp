#include "platform/journal.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/model/json_text.hpp"
#include "core/model/utf8.hpp"
#include "platform/blocking.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace qm::platform {

namespace {

using nlohmann::json;

// Both directions use these spellings, and the reader compares exactly: "Connected" is refused.
constexpr std::string_view kConnected = "connected";
constexpr std::string_view kDisconnected = "disconnected";
// DuplicateWatch checks repeats against this list and the next one. A member added to the format
// needs its name here too, or a second copy of it goes unnoticed.
constexpr std::array<std::string_view, 7> kJournalKeys = {
    "state", "port", "prev_sysproxy", "pid", "process_name", "process_start_epoch_secs",
    "updated_at"};
constexpr std::array<std::string_view, 5> kSnapshotKeys = {"enable", "server", "port", "bypass",
                                                            "as_read"};
// The values as read, when the snapshot has them: named as the registry names them, each
// null when the value did not exist. Journals without the member load as before.
constexpr std::string_view kAsRead = "as_read";
constexpr std::string_view kEnableValue = "ProxyEnable";
constexpr std::string_view kServerValue = "ProxyServer";
constexpr std::string_view kBypassValue = "ProxyOverride";


// One object of the pretty layout: each member on a line of its own, indented two spaces
// per level, members separated by a comma at the end of the line, the closing brace on a
// line of its own at the indentation of the line that opened the object.
class PrettyObject {
 public:
  // The brace is written on construction, so the object must be made exactly where its text
  // belongs. `level` is the depth of its members and must be at least 1, since close() subtracts
  // one from an unsigned number.
  PrettyObject(std::string& out, std::size_t level) : out_(out), level_(level) { out_ += '{'; }

  void text(std::string_view key, std::string_view value) {
    open(key);
    append_json_string(out_, value);
  }
  void number(std::string_view key, std::uint64_t value) {
    open(key);
    fmt::format_to(std::back_inserter(out_), "{}", value);
  }
  void boolean(std::string_view key, bool value) {
    open(key);
    out_ += value ? "true" : "false";
  }
  void null(std::string_view key) {
    open(key);
    out_ += "null";
  }
  // An absent value is written as null, not left out, because nullable_member refuses a missing
  // key.
  template <class T>
  void maybe(std::string_view key, const std::optional<T>& value) {
    if (!value) return null(key);
    if constexpr (std::is_same_v<T, std::string>) {
      text(key, *value);
    } else {
      number(key, *value);
    }
  }
  // The child appends to the same string as its parent. Close it before adding another member to
  // the parent, or that member lands inside the child.
  PrettyObject object(std::string_view key) {
    open(key);
    return PrettyObject(out_, level_ + 1);
  }
  void close() {
    out_ += '\n';
    // A level 2 object has members at four spaces and its closing brace at two, in line with the
    // key that opened it.
    out_.append(2 * (level_ - 1), ' ');
    out_ += '}';
  }

 private:
  void open(std::string_view key) {
    // The comma belongs to the member before, so it is written once a further member is known to
    // follow; the last one ends without a comma.
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    out_.append(2 * level_, ' ');
    append_json_string(out_, key);
    out_ += ": ";
  }

  // Shared by nested writers and not owned; the string must outlive them.
  std::string& out_;
  std::size_t level_;
  bool first_ = true;
};

// Finds a JSON object member a second time the parser would silently keep only one of;
// the journal's own members must each appear exactly once.
class DuplicateWatch {
 public:
  // Called by the parser during parsing. It keeps its own stack of open containers, which is why
  // the depth goes unused. Returning true keeps what was parsed; false would merely drop that
  // element, so a repeat is recorded in a flag for decode_journal to check afterwards.
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      // Arrays get a frame as well, so that each end event pops the frame its start pushed.
      case json::parse_event_t::array_start: frames_.push_back({kind_of_new(event), {}, {}}); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case json::parse_event_t::key: {
        if (frames_.empty() || !parsed.is_string()) break;
        Frame& frame = frames_.back();
        const auto& key = parsed.get_ref<const std::string&>();
        // Names are remembered per frame: "port" in the journal and "port" in its snapshot do not
        // clash, while two in the same object do. Unknown names may repeat.
        if (frame.kind != Kind::Other && is_member(frame.kind, key)) {
          if (std::ranges::find(frame.seen, key) != frame.seen.end()) duplicate_ = true;
          frame.seen.push_back(key);
        }
        // Kept for unknown names too, so that an object following one is not mistaken for the
        // snapshot.
        frame.last_key = key;
        break;
      }
      case json::parse_event_t::value: break;
    }
    return true;
  }
  bool duplicate() const { return duplicate_; }

 private:
  enum class Kind { Journal, Snapshot, Other };
  struct Frame {
    Kind kind;
    std::string last_key;
    std::vector<std::string> seen;
  };

  // The kind follows from position: the outermost object is the journal, and an object directly
  // under its "prev_sysproxy" is the snapshot. The same key deeper down, or inside an array, gives
  // Other.
  Kind kind_of_new(json::parse_event_t event) const {
    if (event != json::parse_event_t::object_start) return Kind::Other;
    if (frames_.empty()) return Kind::Journal;
    const Frame& parent = frames_.back();
    return parent.kind == Kind::Journal && parent.last_key == "prev_sysproxy" ? Kind::Snapshot
                                                                               : Kind::Other;
  }
  // Meant for Journal and Snapshot; Other would be matched against the snapshot's names, so the
  // caller rules it out first.
  static bool is_member(Kind kind, std::string_view key) {
    const auto keys = kind == Kind::Journal ? std::span<const std::string_view>(kJournalKeys)
                                            : std::span<const std::string_view>(kSnapshotKeys);
    return std::ranges::find(keys, key) != keys.end();
  }

  std::vector<Frame> frames_;
  // Not reset once set, so a watch serves a single parse.
  bool duplicate_ = false;
};

// Refuses a number that does not fit T instead of cutting it down: 70000 read as a 16-bit port
// gives nothing, where a bare cast would give 4464. Numbers with a fraction or exponent, such as
// 8080.0, are refused as well.
template <class T>
std::optional<T> unsigned_member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(value);
  }
  // The parser stores a number with a minus sign as signed, so -0 arrives here and is accepted as
  // 0.
  if (it->get<std::int64_t>() != 0) return std::nullopt;  // negative
  return T{0};
}

std::optional<std::string> string_member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A member that is null or a value of the reader's kind; nothing at all when it is missing
// or of another kind.
template <class Read>
auto nullable_member(const json& object, std::string_view key, Read read)
    -> std::optional<decltype(read(object, key))> {
  // The result has two layers: the outer one says whether the member was acceptable, the inner one
  // whether it held a value or null.
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_null()) return decltype(read(object, key)){};
  auto value = read(object, key);
  // Without this test a value of the wrong kind would be wrapped as an empty inner optional and
  // pass for null.
  if (!value) return std::nullopt;
  return value;
}

std::optional<SysproxyValues> read_values(const json& object) {
  if (!object.is_object()) return std::nullopt;
  auto enable = nullable_member(object, kEnableValue, unsigned_member<std::uint32_t>);
  auto server = nullable_member(object, kServerValue, string_member);
  auto bypass = nullable_member(object, kBypassValue, string_member);
  // These test the outer layer, so a null passes and a missing member refuses the whole object.
  if (!enable || !server || !bypass) return std::nullopt;
  return SysproxyValues{*enable, std::move(*server), std::move(*bypass)};
}

std::optional<SysproxySnapshot> read_snapshot(const json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto enable = object.find("enable");
  if (enable == object.end() || !enable->is_boolean()) return std::nullopt;
  auto server = string_member(object, "server");
  const auto port = unsigned_member<std::uint16_t>(object, "port");
  auto bypass = string_member(object, "bypass");
  if (!server || !port || !bypass) return std::nullopt;
  SysproxySnapshot snapshot{enable->get<bool>(), std::move(*server), *port, std::move(*bypass)};
  // Leaving the member out is fine, but once present it must be complete: a null or a partial
  // object here refuses the snapshot, and with it the journal.
  if (const auto as_read = object.find(kAsRead); as_read != object.end()) {
    snapshot.as_read = read_values(*as_read);
    if (!snapshot.as_read) return std::nullopt;
  }
  return snapshot;
}

std::optional<Journal> read_journal(const json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto state = string_member(object, "state");
  const auto port = unsigned_member<std::uint16_t>(object, "port");
  const auto prev = object.find("prev_sysproxy");
  const auto pid = unsigned_member<std::uint32_t>(object, "pid");
  auto name = string_member(object, "process_name");
  const auto started = unsigned_member<std::uint64_t>(object, "process_start_epoch_secs");
  const auto updated = unsigned_member<std::uint64_t>(object, "updated_at");
  // Values of 0 pass, since this tests presence and range, not content.
  if (!state || !port || prev == object.end() || !pid || !name || !started || !updated) {
    return std::nullopt;
  }
  JournalState parsed_state;
  if (*state == kConnected) {
    parsed_state = JournalState::Connected;
  } else if (*state == kDisconnected) {
    parsed_state = JournalState::Disconnected;
  } else {
    return std::nullopt;
  }
  auto snapshot = read_snapshot(*prev);
  if (!snapshot) return std::nullopt;
  return Journal{parsed_state, *port, std::move(*snapshot), *pid, std::move(*name), *started, *updated};
}

JournalError io_error(const OsError& error) { return JournalError::io(error.describe()); }

}  // namespace

std::expected<std::string, std::string> encode_journal(const Journal& journal) {
  const auto& as_read = journal.prev_sysproxy.as_read;
  // Pointers avoid copying the texts; null stands for a value that did not exist and is skipped
  // below.
  for (const std::string* text : {&journal.prev_sysproxy.server, &journal.prev_sysproxy.bypass,
                                  &journal.process_name,
                                  as_read && as_read->server ? &*as_read->server : nullptr,
                                  as_read && as_read->bypass ? &*as_read->bypass : nullptr}) {
    // The reader would refuse the whole file, losing the saved proxy setting.
    if (text && !is_valid_utf8(*text)) return std::unexpected("journal text is not valid UTF-8");
  }
  const SysproxySnapshot& prev = journal.prev_sysproxy;
  std::string out;
  // The three writers share `out`, so the order of calls is the order of the file, and the
  // innermost object must close first. Members start at two spaces, those of prev_sysproxy at
  // four, those of as_read at six.
  PrettyObject top(out, 1);
  top.text("state", journal.state == JournalState::Connected ? kConnected : kDisconnected);
  top.number("port", journal.port);
  PrettyObject snapshot = top.object("prev_sysproxy");
  snapshot.boolean("enable", prev.enable);
  snapshot.text("server", prev.server);
  snapshot.number("port", prev.port);
  snapshot.text("bypass", prev.bypass);
  // Without values as read the member is left out entirely, which read_snapshot accepts; a null in
  // its place would be refused.
  if (prev.as_read) {
    PrettyObject values = snapshot.object(kAsRead);
    values.maybe(kEnableValue, prev.as_read->enable);
    values.maybe(kServerValue, prev.as_read->server);
    values.maybe(kBypassValue, prev.as_read->bypass);
    values.close();
  }
  snapshot.close();
  top.number("pid", journal.pid);
  top.text("process_name", journal.process_name);
  top.number("process_start_epoch_secs", journal.process_start_epoch_secs);
  top.number("updated_at", journal.updated_at);
  top.close();
  return out;
}

std::expected<Journal, JournalError> decode_journal(std::string_view text) {
  DuplicateWatch watch;
  // The parser takes its callback by value, so std::ref is needed for the flag to reach this
  // `watch` and not a copy. With exceptions off, a syntax error gives a discarded value.
  json parsed = json::parse(text, std::ref(watch), /*allow_exceptions=*/false);
  if (parsed.is_discarded() || watch.duplicate()) return std::unexpected(JournalError::corrupted());
  auto journal = read_journal(parsed);
  if (!journal) return std::unexpected(JournalError::corrupted());
  return std::move(*journal);
}

std::filesystem::path journal_temp_path(const std::filesystem::path& journal, std::uint32_t pid) {
  return temp_file_path(journal, pid);
}

namespace {

std::expected<std::optional<Journal>, JournalError> read_journal_file(const std::filesystem::path& path) {
  auto contents = read_file(path);
  if (!contents) return std::unexpected(io_error(contents.error()));
  // No file is a normal result, distinct from an empty file, which fails to parse and is reported
  // as corrupted.
  if (!*contents) return std::optional<Journal>{};
  auto journal = decode_journal(**contents);
  if (!journal) return std::unexpected(journal.error());
  return std::optional<Journal>(std::move(*journal));
}

std::expected<void, JournalError> write_journal_file(const std::filesystem::path& path,
                                                     std::string_view text) {
  // An empty path or a bare root names no file to write.
  if (!path.has_relative_path()) return std::unexpected(JournalError::io("journal 路径缺少父目录"));
  // The folder must exist first, because the temporary file is created in it.
  if (auto made = create_folders(path.parent_path()); !made) {
    return std::unexpected(
        JournalError::io(fmt::format("创建 journal 目录失败: {}", made.error().describe())));
  }
  const auto temp = journal_temp_path(path, current_process_id());
  if (auto written = replace_file(path, temp, text); !written) {
    return std::unexpected(io_error(written.error()));
  }
  return {};
}

std::expected<void, JournalError> remove_journal_file(const std::filesystem::path& path) {
  if (auto removed = remove_file(path); !removed) return std::unexpected(io_error(removed.error()));
  return {};
}

}  // namespace

// The work is a named local before it is awaited: g++ 12 destroys a temporary closure
// passed straight into a co_await expression twice.

Task<std::expected<std::optional<Journal>, JournalError>> FileJournalStore::load() {
  // The closure carries its own copy of the path, so the work does not reach back into this object
  // from another thread.
  auto work = [path = path_] { return read_journal_file(path); };
  auto outcome = co_await run_blocking(std::move(work));
  co_return settle_blocking(std::move(outcome), JournalError::io);
}

Task<std::expected<void, JournalError>> FileJournalStore::write(Journal journal) {
  // Encoding comes before any file work, so text that cannot be encoded leaves the existing
  // journal untouched.
  auto encoded = encode_journal(journal);
  if (!encoded) co_return std::unexpected(JournalError::io(std::move(encoded.error())));
  // The encoded text moves into the closure, which then owns all that the write needs.
  auto work = [path = path_, text = std::move(*encoded)] { return write_journal_file(path, text); };
  auto outcome = co_await run_blocking(std::move(work));
  co_return settle_blocking(std::move(outcome), JournalError::io);
}

Task<std::expected<void, JournalError>> FileJournalStore::remove() {
  // Removing a journal that is already gone succeeds, so this can be repeated.
  auto work = [path = path_] { return remove_journal_file(path); };
  auto outcome = co_await run_blocking(std::move(work));
  co_return settle_blocking(std::move(outcome), JournalError::io);
}

}  // namespace qm::platform
