/*
 * Checks the two file helpers on a POSIX system: replacing a file by way of a temporary name, and
 * reading a file that may not exist. Failures must carry the system's own error number and text,
 * so the tests provoke real errors in a temporary folder.
 */
#include "platform/files.hpp"


#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_folder.hpp"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

using test::read_bytes;
using test::write_bytes;

// Someone who can write to the data folder plants a link under the temporary name: the
// write must replace the link, never write through it.
TEST(ReplaceFile, NeverWritesThroughALinkAtTheTemporaryName) {
  test::TempFolder folder;
  const fs::path victim = folder / "victim";
  { std::ofstream(victim) << "precious"; }
  fs::create_symlink(victim, folder / "journal.1.tmp");
  ASSERT_TRUE(replace_file(folder / "journal.json", folder / "journal.1.tmp", "new").has_value());
  EXPECT_EQ(read_bytes(victim), "precious");
  EXPECT_EQ(read_bytes(folder / "journal.json"), "new");
  EXPECT_FALSE(fs::is_symlink(folder / "journal.json"));
  // symlink_status looks at the name itself. Following the link instead would report on its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "journal.1.tmp")));
}

TEST(ReplaceFile, ReportsTheSystemsOwnError) {
  test::TempFolder folder;
  const auto missing = replace_file(folder / "no" / "j.json", folder / "no" / "j.1.tmp", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().describe(), "No such file or directory (os error 2)");
}

TEST(ReadFile, AFolderOnThePathThatIsAFileIsAnError) {
  test::TempFolder folder;
  { std::ofstream(folder / "file") << "x"; }
  const auto missing = read_file(folder / "missing");
  ASSERT_TRUE(missing.has_value());
  // The outer result says whether reading worked, the inner optional whether there was a file: a
  // missing file is a success without content.
  EXPECT_FALSE(missing->has_value());
  const auto under_file = read_file(folder / "file" / "journal.json");
  ASSERT_FALSE(under_file.has_value());
  // A path below a regular file fails with ENOTDIR, which must not pass for a file that is merely
  // missing.
  EXPECT_EQ(under_file.error().code, static_cast<std::uint32_t>(ENOTDIR));
}

}  // namespace
}  // namespace qm::platform
