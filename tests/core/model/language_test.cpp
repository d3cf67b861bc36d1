#include "core/model/language.hpp"
#include "core/model/utf8.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace qm {
namespace {

#ifdef _WIN32
// The Windows C run time has no setenv; _putenv_s with an empty value removes a variable.
int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

TEST(LanguageTag, RecognisesTheTagsItShould) {
  struct Case {
    const char* text;
    std::optional<Language> expected;
  };
  const Case cases[] = {
      {"fa", Language::Persian},       {" FA ", Language::Persian},
      {"fa_IR.UTF-8", Language::Persian}, {"fa-", Language::Persian},
      {"Persian", Language::Persian},  {"en_US.UTF-8", Language::English},
      {"EN", Language::English},       {"english", Language::English},
      {"\u00a0en\u3000", Language::English},
      {"", std::nullopt},              {"   ", std::nullopt},
      {"f", std::nullopt},             {"far", std::nullopt},
      {"POSIX", std::nullopt},         {"de_DE", std::nullopt},
      {"fas", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_language_tag(c.text), c.expected) << '"' << c.text << '"';
}

class LanguageEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"QUILLMARTEN_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(v);
  }
};

TEST_F(LanguageEnv, FirstRecognisedVariableWins) {
  EXPECT_EQ(language_from_env(), Language::English);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("LANG", "fa_IR.UTF-8", 1);
  EXPECT_EQ(language_from_env(), Language::Persian);
  setenv("QUILLMARTEN_LANG", "en", 1);
  EXPECT_EQ(language_from_env(), Language::English);
  // A value that is not UTF-8 is passed over.
  setenv("QUILLMARTEN_LANG", "\xff", 1);
  EXPECT_EQ(language_from_env(), Language::Persian);
}

TEST(BiText, ResolvesWhenBuiltAndKeepsThatLanguage) {
  const BiText text{"Selected {} ({})", "انتخاب شد {} ({})"};
  set_language(Language::English);
  const std::string built = text.format("A", 12);
  set_language(Language::Persian);
  EXPECT_EQ(built, "Selected A (12)");
  EXPECT_EQ(text.format("A", 12), "انتخاب شد A (12)");
  set_language(Language::English);
}

TEST(UnicodeTrim, TrimsOnlyWhiteSpace) {
  EXPECT_EQ(trim_unicode("\u2003 x y\u2029\n"), "x y");
  EXPECT_EQ(trim_unicode("\xff "), "\xff");  // malformed bytes are content, not space
  EXPECT_TRUE(is_blank(" \t\u00a0"));
  EXPECT_FALSE(is_blank(" . "));
}

}  // namespace
}  // namespace qm
