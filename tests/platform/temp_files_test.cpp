// The temporary files beside the journal and the stand-in registry: their names, and the
// sweep that removes what processes no longer running left behind.

#include "platform/files.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/ended_process.hpp"
#include "support/temp_folder.hpp"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

TEST(TempFiles, OwnerIsReadOnlyFromTheNamesWeWrite) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> owner;
  };
  const Case cases[] = {
      {"journal.4242.tmp", 4242},
      {"internet_settings.7.tmp", 7},
      {"journal.0.tmp", 0},
      {"journal.4294967295.tmp", 4294967295u},
      {"journal.4294967296.tmp", std::nullopt},  // past 32 bits
      {"journal.042.tmp", std::nullopt},
      {"journal.+42.tmp", std::nullopt},
      {"journal.-42.tmp", std::nullopt},
      {"journal.42a.tmp", std::nullopt},
      {"journal..tmp", std::nullopt},
      {".42.tmp", std::nullopt},
      {"42.tmp", std::nullopt},
      {"journal.42.tmp.bak", std::nullopt},
      {"journal.42.TMP", std::nullopt},
      {"journal.json", std::nullopt},
      {"language.txt", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(temp_file_owner(fs::path("data") / c.name), c.owner) << c.name;
  EXPECT_EQ(temp_file_owner(temp_file_path(fs::path("d") / "journal.json", 31337)), 31337u);
}

TEST(TempFiles, LeftoversOfEndedProcessesGoAndRunningOnesStay) {
  test::TempFolder folder;
  const std::uint32_t gone = test::ended_process_id();
  ASSERT_NE(gone, 0u);
  ASSERT_FALSE(process_running(gone));
  const std::uint32_t self = current_process_id();
  ASSERT_TRUE(process_running(self));

  const fs::path removed[] = {temp_file_path(folder / "journal.json", gone),
                              temp_file_path(folder / "internet_settings.json", gone),
                              folder / "journal.0.tmp"};
  const fs::path kept[] = {temp_file_path(folder / "journal.json", self),
                           temp_file_path(folder / "internet_settings.json", self),
                           folder / "journal.json", folder / "language.txt",
                           folder / ("journal." + std::to_string(gone) + ".tmp.bak"),
                           folder / ("notes." + std::to_string(gone) + ".txt")};
  for (const auto& path : removed) test::write_bytes(path, "half");
  for (const auto& path : kept) test::write_bytes(path, "whole");
  // A folder with such a name is not ours to remove.
  const fs::path folder_named = temp_file_path(folder / "cache", gone);
  fs::create_directories(folder_named);

  remove_leftover_temp_files(folder.path());
  for (const auto& path : removed) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_EQ(test::read_bytes(path), "whole") << path;
  EXPECT_TRUE(fs::is_directory(folder_named));

  // A folder that is not there is no failure.
  remove_leftover_temp_files(folder / "missing");
}

}  // namespace
}  // namespace qm::platform
