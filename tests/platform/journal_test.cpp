/*
 * Checks the journal record as JSON text and as a file on disk. The encoding tests tie the text to
 * a stored golden file, and the decoding tests start from good text and change one thing at a
 * time, expecting a corruption error. The store tests then run write, load and remove through a
 * runtime inside a temporary folder. They tell apart three outcomes of a load: no journal, a
 * corrupted one, and an error from the system.
 */
#include "platform/journal.hpp"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

using test::read_bytes;
using test::write_bytes;

// The record whose file is tests/platform/data/journal.golden.json: non-ASCII text, a
// quotation mark, a backslash and control characters in one string.
Journal golden_journal() {
  // Positional order: state, port, the saved proxy (enable, server, port, bypass), pid,
  // process_name, process_start_epoch_secs, updated_at. The corruption cases search the encoded
  // text for these values, so a change here must be made there and in the golden file too.
  return Journal{JournalState::Connected,
                 10808,
                 {true, "پراکسی \"家\" \\ \x01\t", 8080, "localhost;127.0.0.1"},
                 4242,
                 "quillmarten.exe",
                 0,
                 1700000000};
}

using Loaded = std::expected<std::optional<Journal>, JournalError>;
// Wraps a successful load. With in_place the optional itself is the value, so nullopt means "no
// journal found" and not an error.
Loaded loaded(std::optional<Journal> journal) { return Loaded(std::in_place, std::move(journal)); }

std::string golden_text() { return read_bytes(fs::path(QM_TEST_DATA) / "journal.golden.json"); }

// The fixture does not create the "data" folder: write has to make it, and a test that plants
// files there must create it first.
class JournalStoreTest : public ::testing::Test {
 protected:
  fs::path journal_path() const { return folder_ / "data" / "journal.json"; }
  FileJournalStore store() const { return FileJournalStore(journal_path()); }

  test::TempFolder folder_;
  test::Runtime rt_{2};
};

TEST(JournalEncoding, MatchesTheGoldenFileByteForByte) {
  const std::string golden = golden_text();
  ASSERT_FALSE(golden.empty());
  // A round trip alone would still pass if writer and reader changed together. Comparing each of
  // them with the stored file fixes the format itself.
  EXPECT_EQ(encode_journal(golden_journal()), golden);
  EXPECT_EQ(decode_journal(golden), golden_journal());
}

TEST(JournalEncoding, RefusesTextThatTheReaderCouldNotLoadBack) {
  Journal journal = golden_journal();
  // The byte 0xFF cannot occur in UTF-8, and the decoder treats such text as corrupted, so writing
  // it would leave a journal that no later start could load.
  journal.process_name = "bad\xff";
  EXPECT_FALSE(encode_journal(journal).has_value());
}

TEST(JournalDecoding, AcceptsAnyOrderWhiteSpaceAndExtraMembers) {
  // Unknown members are skipped whole, even when repeated as "extra" is: the state inside "extra"
  // and the port inside "x" must not be taken for the real ones. The port in the snapshot, the pid
  // and the start time are the largest values of 16, 32 and 64 bits.
  const std::string text =
      "\r\n\t{\"updated_at\":5,\"extra\":[{\"state\":1},{\"state\":2}],\"pid\":4294967295,"
      "\"process_name\":\"a\",\"extra\":null, \"prev_sysproxy\" : {\"bypass\":\"\",\"port\":65535,"
      "\"x\":{\"port\":1},\"server\":\"::1\",\"enable\":false},\"process_start_epoch_secs\":"
      "18446744073709551615,\"port\":0,\"state\":\"disconnected\"}  \n";
  const Journal expected{JournalState::Disconnected, 0, {false, "::1", 65535, ""}, 4294967295u, "a",
                         18446744073709551615ull, 5};
  EXPECT_EQ(decode_journal(text), expected);
}

TEST(JournalEncoding, ValuesAsReadFollowTheSnapshotAndLoadBack) {
  Journal journal = golden_journal();
  // The per-protocol list is held only in the values as read, while server is empty and port is 0.
  // bypass says "<local>" although ProxyOverride is nullopt, which shows that neither is derived
  // from the other.
  journal.prev_sysproxy = {false, "", 0, "<local>", SysproxyValues{0, "http=10.1.2.3:8080;https=10.1.2.3:8080", std::nullopt}};
  const std::string text = encode_journal(journal).value();
  EXPECT_THAT(text, ::testing::HasSubstr("    \"bypass\": \"<local>\",\n    \"as_read\": {\n"
                                         "      \"ProxyEnable\": 0,\n"
                                         "      \"ProxyServer\": \"http=10.1.2.3:8080;https=10.1.2.3:8080\",\n"
                                         "      \"ProxyOverride\": null\n    }\n  },\n"));
  EXPECT_EQ(decode_journal(text), journal);

  // Edits a fresh copy, so each case has a single fault. The text to replace must be present,
  // since replace throws on npos.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string changed = text;
    return changed.replace(changed.find(from), from.size(), to);
  };
  // A snapshot may lack as_read altogether, as in the decoding test above, but one that has it
  // must have it complete: null stands for a value that does not exist, while a missing member is
  // damage.
  for (const auto& broken : {with("\"ProxyOverride\": null", "\"ProxyOverride\": 1"),
                             with(",\n      \"ProxyOverride\": null", ""),
                             with("\"ProxyEnable\": 0", "\"ProxyEnable\": -1")}) {
    EXPECT_EQ(decode_journal(broken), std::unexpected(JournalError::corrupted())) << broken;
  }
}

TEST(JournalDecoding, EverythingElseIsCorrupted) {
  const std::string good = encode_journal(golden_journal()).value();
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const auto at = text.find(from);
    // Names the text that was not found before replace throws on npos, for instance after a change
    // to the golden record.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // 4294967296 and 18446744073709551616 are one past the 32-bit and 64-bit limits. 1e3 would be
  // 1000, a port within range, so it is the notation that is refused. A known member given twice
  // is refused even when both values agree, as with the two ports of 8080.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty file", ""},
      {"white space only", " \n"},
      {"cut off in the middle", good.substr(0, good.size() / 2)},
      {"state with a capital letter", with("\"connected\"", "\"Connected\"")},
      {"state not a string", with("\"connected\"", "1")},
      {"port out of range", with("10808", "70000")},
      {"port negative", with("10808", "-1")},
      {"port as a fraction", with("10808", "10808.0")},
      {"port with an exponent", with("10808", "1e3")},
      {"pid above 32 bits", with("4242", "4294967296")},
      {"time above 64 bits", with("1700000000", "18446744073709551616")},
      {"enable not a boolean", with("true", "1")},
      {"server not a string", with("\"localhost;127.0.0.1\"", "null")},
      {"updated_at missing", with(",\n  \"updated_at\": 1700000000", "")},
      {"snapshot member missing", with(",\n    \"bypass\": \"localhost;127.0.0.1\"", "")},
      {"snapshot not an object", with("{\n    \"enable\"", "[\n    \"enable\"")},
      {"member twice", with("\"pid\": 4242", "\"pid\": 4242, \"pid\": 4243")},
      {"snapshot member twice", with("\"port\": 8080", "\"port\": 8080, \"port\": 8080")},
      {"text after the object", good + " {}"},
      {"trailing comma", with("\"updated_at\": 1700000000", "\"updated_at\": 1700000000,")},
      {"not UTF-8", with("quillmarten.exe", "quill\xffmarten.exe")},
      {"an array", "[" + good + "]"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(decode_journal(text), std::unexpected(JournalError::corrupted())) << name;
  }
}

TEST(JournalTempPath, ReplacesTheExtensionWithThePid) {
  EXPECT_EQ(journal_temp_path(fs::path("dir") / "journal.json", 4242), fs::path("dir") / "journal.4242.tmp");
  // A name without an extension has nothing to replace, so the suffix is simply added.
  EXPECT_EQ(journal_temp_path("journal", 7), fs::path("journal.7.tmp"));
}

TEST_F(JournalStoreTest, NoFileLoadsAsNoneAndRemovesFine) {
  auto s = store();
  EXPECT_EQ(rt_.run(s.load()), loaded(std::nullopt));
  EXPECT_TRUE(rt_.run(s.remove()).has_value());
}

TEST_F(JournalStoreTest, WriteCreatesTheFolderAndLeavesOnlyTheJournal) {
  auto s = store();
  ASSERT_TRUE(rt_.run(s.write(golden_journal())).has_value());
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(journal_path().parent_path())) {
    names.push_back(entry.path().filename());
  }
  // The single name also proves that the temporary file is gone after a successful write.
  EXPECT_THAT(names, ::testing::ElementsAre(fs::path("journal.json")));
  EXPECT_EQ(read_bytes(journal_path()), golden_text());
  EXPECT_EQ(rt_.run(s.load()), loaded(golden_journal()));
}

TEST_F(JournalStoreTest, SecondWriteReplacesTheFirstAndRemoveDeletes) {
  auto s = store();
  Journal first = golden_journal();
  first.prev_sysproxy.server = std::string(4000, 'x');  // longer than the second
  ASSERT_TRUE(rt_.run(s.write(first)).has_value());
  Journal second{JournalState::Connected, 1, {false, "", 0, ""}, 2, "b", 3, 4};
  ASSERT_TRUE(rt_.run(s.write(second)).has_value());
  // Had the shorter record been written over the longer one in place, the rest of the 4000
  // characters would follow the object and the load would report corruption.
  EXPECT_EQ(rt_.run(s.load()), loaded(second));
  ASSERT_TRUE(rt_.run(s.remove()).has_value());
  EXPECT_FALSE(fs::exists(journal_path()));
}

TEST_F(JournalStoreTest, CorruptedAndIoFailures) {
  auto s = store();
  fs::create_directories(journal_path().parent_path());
  // An empty file does exist, so it counts as corrupted and not as "no journal".
  write_bytes(journal_path(), "");
  EXPECT_EQ(rt_.run(s.load()), std::unexpected(JournalError::corrupted()));

  fs::remove(journal_path());
  fs::create_directories(journal_path() / "inside");  // a folder where the file should be
  const auto load = rt_.run(s.load());
  ASSERT_FALSE(load.has_value());
  EXPECT_EQ(load.error().kind, JournalError::Kind::Io);
  // Only this part of the message is compared, because the system's own wording differs between
  // platforms.
  EXPECT_THAT(load.error().text, ::testing::HasSubstr(" (os error "));
  EXPECT_EQ(rt_.run(s.remove()).error().kind, JournalError::Kind::Io);

  // The rename over a folder fails: the temporary file must not stay behind.
  const auto write = rt_.run(s.write(golden_journal()));
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind, JournalError::Kind::Io);
  EXPECT_FALSE(fs::exists(journal_temp_path(journal_path(), current_process_id())));

  // A file where the data folder should be.
  write_bytes(folder_ / "blocker", "x");
  FileJournalStore blocked(folder_ / "blocker" / "sub" / "journal.json");
  const auto made = rt_.run(blocked.write(golden_journal()));
  ASSERT_FALSE(made.has_value());
  // The prefix shows that the write stopped at creating the folder, before it got to any file.
  EXPECT_THAT(made.error().text, ::testing::StartsWith("创建 journal 目录失败: "));
  EXPECT_THAT(made.error().text, ::testing::EndsWith(")"));
}

TEST_F(JournalStoreTest, TempFilesOfOtherProcessesAreLeftAlone) {
  auto s = store();
  fs::create_directories(journal_path().parent_path());
  // Any id but our own will do; no process with it needs to exist.
  const auto other = journal_temp_path(journal_path(), current_process_id() + 1);
  write_bytes(other, "not mine");
  // A leftover under our own id (an earlier process with the same id) is replaced.
  write_bytes(journal_temp_path(journal_path(), current_process_id()), "stale");
  // Two temporary files lie in the folder, yet neither is taken for a journal.
  EXPECT_EQ(rt_.run(s.load()), loaded(std::nullopt));
  ASSERT_TRUE(rt_.run(s.write(golden_journal())).has_value());
  ASSERT_TRUE(rt_.run(s.remove()).has_value());
  EXPECT_EQ(read_bytes(other), "not mine");
  EXPECT_FALSE(fs::exists(journal_temp_path(journal_path(), current_process_id())));
}

}  // namespace
}  // namespace qm::platform
