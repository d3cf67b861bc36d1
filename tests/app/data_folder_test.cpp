// The data folder, the language file and the start-up language.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/data_folder.hpp"
#include "support/env_override.hpp"
#include "support/temp_folder.hpp"

namespace qm::app {
namespace {

using test::EnvOverride;

TEST(DataFolder, UnderLocalAppDataElseTheTemporaryFolder) {
  test::TempFolder root;
  {
    EnvOverride local("LOCALAPPDATA", (root / "nested" / "deeper").c_str());
    EXPECT_EQ(journal_path(), root / "nested" / "deeper" / "quillmarten" / "journal.json");
    EXPECT_TRUE(std::filesystem::is_directory(root / "nested" / "deeper" / "quillmarten"));
    EXPECT_EQ(language_file_path(), root / "nested" / "deeper" / "quillmarten" / "language.txt");
  }
  {
    EnvOverride local("LOCALAPPDATA", nullptr);
#ifdef _WIN32
    // The shell's own Local AppData folder of the user, not the temporary one.
    const auto journal = journal_path();
    EXPECT_TRUE(journal.is_absolute()) << journal;
    EXPECT_EQ(journal.parent_path().parent_path().filename(), "Local") << journal;
    EXPECT_EQ(journal.parent_path().parent_path().parent_path().filename(), "AppData") << journal;
    EXPECT_TRUE(std::filesystem::is_directory(journal.parent_path()));
#else
    EXPECT_EQ(journal_path(), std::filesystem::temp_directory_path() / "quillmarten" / "journal.json");
#endif
  }
  {
    // A user name in Persian: the path must survive the way from the environment intact.
    const std::filesystem::path persian = root / std::filesystem::path(u8"\u06a9\u0627\u0631\u0628\u0631");
    EnvOverride local("LOCALAPPDATA", persian);
    EXPECT_EQ(journal_path(), persian / "quillmarten" / "journal.json");
    EXPECT_TRUE(std::filesystem::is_directory(persian / "quillmarten"));
  }
  {
    // Set but empty: relative to the working folder.
    EnvOverride local("LOCALAPPDATA", "");
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(root.path());
    EXPECT_EQ(journal_path(), std::filesystem::path("quillmarten") / "journal.json");
    EXPECT_TRUE(std::filesystem::is_directory(root / "quillmarten"));
    std::filesystem::current_path(before);
  }
}

TEST(DataFolder, AFolderThatCannotBeMadeStillGivesThePath) {
  test::TempFolder root;
  test::write_bytes(root / "file", "x");
  EnvOverride local("LOCALAPPDATA", (root / "file").c_str());
  EXPECT_EQ(journal_path(), root / "file" / "quillmarten" / "journal.json");
  save_language(Language::Persian);  // fails silently
}

TEST(DataFolder, SavedLanguageIsExactlyTwoBytes) {
  test::TempFolder root;
  EnvOverride local("LOCALAPPDATA", root.path().c_str());
  save_language(Language::Persian);
  EXPECT_EQ(test::read_bytes(root / "quillmarten" / "language.txt"), "fa");
  save_language(Language::English);
  EXPECT_EQ(test::read_bytes(root / "quillmarten" / "language.txt"), "en");
}

TEST(DataFolder, StartupLanguageFromTheFileElseTheEnvironment) {
  test::TempFolder root;
  EnvOverride lang("QUILLMARTEN_LANG", "fa_IR.UTF-8");
  struct Case {
    std::optional<std::string> content;  // none: no file
    Language expected;
  };
  const Case cases[] = {
      {" fa\r\n", Language::Persian},
      {"en", Language::English},
      {"de", Language::Persian},  // not a tag: the environment decides
      {"", Language::Persian},
      {"\xff\xfe" "en", Language::Persian},  // not UTF-8
      {std::nullopt, Language::Persian},
  };
  for (const Case& c : cases) {
    const auto file = root / "language.txt";
    std::filesystem::remove(file);
    if (c.content) test::write_bytes(file, *c.content);
    EXPECT_EQ(startup_language(file), c.expected) << c.content.value_or("(no file)");
  }
  // A folder where the file should be: the environment, no exception.
  std::filesystem::remove(root / "language.txt");
  std::filesystem::create_directory(root / "language.txt");
  EXPECT_EQ(startup_language(root / "language.txt"), Language::Persian);
  EnvOverride english("QUILLMARTEN_LANG", "en");
  EXPECT_EQ(startup_language(root / "language.txt"), Language::English);
}

}  // namespace
}  // namespace qm::app
