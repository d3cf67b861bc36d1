/*
 * Exercises the path of a system proxy setting to and from three registry values. The first tests
 * call apply_system_proxy and read_system_proxy on an in-memory key that logs writes and
 * notifications and can fail on demand. The fixture tests put RegistrySystemProxy on top of
 * current_user_internet_settings and run its set and get through rt_, while raw and plant reach
 * the same values directly through settings_. The fixture saves the three values before a test and
 * restores them after it.
 */
#include "platform/sysproxy.hpp"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace qm::platform {
namespace {

constexpr std::string_view kEnable = "ProxyEnable";
constexpr std::string_view kServer = "ProxyServer";
constexpr std::string_view kOverride = "ProxyOverride";

// Passing false keeps the bytes to the given units; with true, utf16le_bytes appends a two-byte
// terminator.
RegValue utf16_value(RegType type, std::u16string_view units) {
  return {type, utf16le_bytes(units, false)};
}

// An in-memory key that records what was done to it and can fail one value's write.
class FakeSettings final : public InternetSettings {
 public:
  // The transparent comparison lets find and contains take a string_view without building a
  // std::string.
  std::map<std::string, RegValue, std::less<>> values;
  // Names in the order in which set was called, refused writes included; removals are not logged.
  std::vector<std::string> writes;
  // While this is empty it matches none of the three value names, so their writes succeed.
  std::string failing_write;
  std::optional<OsError> open_failure;
  int notifications = 0;

  // The access asked for is ignored: a key opened for reading would accept set as well.
  std::expected<std::unique_ptr<RegistryKey>, OsError> open(KeyAccess) override {
    if (open_failure) return std::unexpected(*open_failure);
    // Each key refers back to this object instead of copying the map, so a later key sees what an
    // earlier one wrote, and the settings must outlive their keys.
    return std::make_unique<Key>(*this);
  }
  void notify_changed() override { ++notifications; }

 private:
  class Key final : public RegistryKey {
   public:
    explicit Key(FakeSettings& owner) : owner_(owner) {}
    std::expected<RegValue, OsError> query(std::string_view name) override {
      const auto it = owner_.values.find(name);
      // This is how a missing value is reported; read_system_proxy is expected to turn it into an
      // empty optional, not into a failure.
      if (it == owner_.values.end()) return std::unexpected(windows_error(kErrorFileNotFound));
      return it->second;
    }
    std::expected<void, OsError> set(std::string_view name, const RegValue& value) override {
      // Logged before the failure check, so that a test can see which write was the last one
      // attempted.
      owner_.writes.emplace_back(name);
      // Returning here leaves the stored value as it was.
      if (name == owner_.failing_write) return std::unexpected(windows_error(kErrorAccessDenied));
      owner_.values[std::string(name)] = value;
      return {};
    }
    std::expected<void, OsError> remove(std::string_view name) override {
      // Erasing a name that is not there also succeeds.
      owner_.values.erase(std::string(name));
      return {};
    }

   private:
    FakeSettings& owner_;
  };
};

TEST(SystemProxyWrite, WritesInOrderThenNotifies) {
  FakeSettings settings;
  ASSERT_TRUE(apply_system_proxy(settings, {true, "127.0.0.1", 10808, "localhost;127.0.0.1"}));
  // ElementsAre demands exactly these three writes in this order, so an extra or repeated one
  // fails too.
  EXPECT_THAT(settings.writes, ::testing::ElementsAre(kEnable, kServer, kOverride));
  EXPECT_EQ(settings.notifications, 1);
}

TEST(SystemProxyWrite, AFailedWriteStopsAndNothingIsNotified) {
  FakeSettings settings;
  settings.values[std::string(kOverride)] = registry_string("old");
  settings.failing_write = kServer;
  const auto result = apply_system_proxy(settings, {true, "127.0.0.1", 10808, "new"});
  ASSERT_FALSE(result.has_value());
  // The system's error reaches the caller as its describe() text, wrapped in a backend error.
  EXPECT_EQ(result.error(), SysproxyError::backend(windows_error(kErrorAccessDenied).describe()));
  EXPECT_THAT(settings.writes, ::testing::ElementsAre(kEnable, kServer));
  // The write made before the failure is not rolled back: ProxyEnable is already 1 while
  // ProxyOverride, whose turn never came, still holds "old".
  EXPECT_EQ(settings.values[std::string(kEnable)], registry_dword(1));
  EXPECT_EQ(settings.values[std::string(kOverride)], registry_string("old"));
  EXPECT_EQ(settings.notifications, 0);
}

TEST(SystemProxyWrite, ValuesAsReadGoBackUnchangedAndMissingOnesAreRemoved) {
  FakeSettings settings;
  settings.values[std::string(kServer)] = registry_string("127.0.0.1:10808");
  settings.values[std::string(kOverride)] = registry_string("localhost;127.0.0.1");
  // The plain fields alone would write ":0" as the server. The values as read take precedence, so
  // the per-protocol list is written instead, and the empty optional deletes the old
  // ProxyOverride.
  const SysproxySnapshot user{false, "", 0, "", SysproxyValues{0, "http=10.1.2.3:8080;https=10.1.2.3:8080", std::nullopt}};
  ASSERT_TRUE(apply_system_proxy(settings, user));
  EXPECT_EQ(settings.values[std::string(kEnable)], registry_dword(0));
  EXPECT_EQ(settings.values[std::string(kServer)], registry_string("http=10.1.2.3:8080;https=10.1.2.3:8080"));
  EXPECT_FALSE(settings.values.contains(kOverride));
  // Reading gives back the same raw values, the removed one as an empty optional, so a saved
  // snapshot can be applied again without loss.
  EXPECT_EQ(read_system_proxy(settings), user);
  EXPECT_EQ(settings.notifications, 1);
}

TEST(SystemProxyKey, AKeyThatCannotBeOpenedIsTheSystemsError) {
  FakeSettings settings;
  settings.open_failure = windows_error(kErrorFileNotFound);
  const auto expected = SysproxyError::backend(windows_error(kErrorFileNotFound).describe());
  EXPECT_EQ(read_system_proxy(settings), std::unexpected(expected));
  EXPECT_EQ(apply_system_proxy(settings, {}), std::unexpected(expected));
  EXPECT_EQ(settings.notifications, 0);
}

// The same contract against the key this build really uses: the registry on Windows, the
// stand-in file here. Values present before the test are put back afterwards.
class InternetSettingsKey : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = current_user_internet_settings(folder_.path());
    auto key = settings_->open(KeyAccess::Read);
    ASSERT_TRUE(key.has_value()) << key.error().describe();
    // Keeps the whole query result: an entry that holds an error tells TearDown to remove the
    // value, not to write one.
    for (auto name : {kEnable, kServer, kOverride}) saved_.emplace_back(name, (*key)->query(name));
  }
  void TearDown() override {
    // Writing needs its own key, since the one in SetUp was opened for reading and closed when
    // SetUp returned.
    auto key = settings_->open(KeyAccess::SetValue);
    ASSERT_TRUE(key.has_value());
    for (const auto& [name, value] : saved_) {
      if (value) {
        (void)(*key)->set(name, *value);
      } else {
        (void)(*key)->remove(name);
      }
    }
  }

  // Leaves exactly the given values (a missing one is removed).
  void plant(std::optional<RegValue> enable, std::optional<RegValue> server,
             std::optional<RegValue> bypass) {
    auto key = settings_->open(KeyAccess::SetValue);
    ASSERT_TRUE(key.has_value());
    // The pairs hold pointers to the parameters to avoid copying the values. Below, one star
    // reaches the optional and two reach the RegValue.
    const std::pair<std::string_view, std::optional<RegValue>*> values[] = {
        {kEnable, &enable}, {kServer, &server}, {kOverride, &bypass}};
    for (const auto& [name, value] : values) {
      // A failed removal is ignored, as the value may already be absent.
      if (*value) {
        ASSERT_TRUE((*key)->set(name, **value).has_value());
      } else {
        (void)(*key)->remove(name);
      }
    }
  }

  RegValue raw(std::string_view name) {
    auto key = settings_->open(KeyAccess::Read);
    // A missing value becomes a default RegValue, leaving the caller's comparison to judge it.
    return (*key)->query(name).value_or(RegValue{});
  }

  // Declared before settings_, which is made from its path, so it is destroyed after this object's
  // reference to the settings is released.
  test::TempFolder folder_;
  test::Runtime rt_{2};
  std::shared_ptr<InternetSettings> settings_;
  // The string_views point at the constants above, which live as long as the program.
  std::vector<std::pair<std::string_view, std::expected<RegValue, OsError>>> saved_;
};

TEST_F(InternetSettingsKey, SnapshotsAreWrittenAsTheRegistryHoldsThemAndReadBack) {
  struct Case {
    SysproxySnapshot snapshot;
    std::u16string_view server;
  };
  // The disabled snapshot's ":0" is no address, but it is exactly what the fields write.
  const Case cases[] = {
      {{true, "127.0.0.1", 10808, "localhost;127.0.0.1"}, u"127.0.0.1:10808"},
      {{false, "", 0, ""}, u":0"},
      {{false, "proxy.corp.example", 3128, "<local>"}, u"proxy.corp.example:3128"},
      {{true, "2001:db8::1", 8080, ""}, u"[2001:db8::1]:8080"},
  };
  // Shares settings_ with raw, so raw shows the stored bytes without going through the code that
  // get uses.
  RegistrySystemProxy proxy(settings_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.snapshot.server));
    ASSERT_TRUE(rt_.run(proxy.set(c.snapshot)).has_value());
    EXPECT_EQ(raw(kEnable), registry_dword(c.snapshot.enable ? 1 : 0));
    // Type and terminator count as well as the text: ":0" must be stored as 3A 00 30 00 00 00.
    EXPECT_EQ(raw(kServer), (RegValue{RegType::String, utf16le_bytes(c.server, true)}));
    EXPECT_EQ(raw(kOverride), registry_string(c.snapshot.bypass));
    // These snapshots carry no raw values. What set wrote is exactly what the fields express, so
    // get is expected to add none.
    EXPECT_EQ(rt_.run(proxy.get()), c.snapshot);
  }
}

TEST_F(InternetSettingsKey, ReadsWhatOtherProgramsLeave) {
  struct Case {
    const char* what;
    std::optional<RegValue> enable, server, bypass;
    // Raw values are expected when formatting the fields would not reproduce what was stored.
    // "[2001:DB8:0::1]:80" parses to 2001:db8::1 and port 80, but formats as "[2001:db8::1]:80",
    // so the original text comes along. An enable value of 2 reads as off and is kept as 2 for the
    // same reason.
    std::expected<SysproxySnapshot, SysproxyError> expected;
  };
  // Expected for a wrong type of ProxyEnable or ProxyServer, even for a binary value whose four
  // bytes would spell 1. A ProxyOverride of the wrong type is no error: that row expects an empty
  // bypass and no raw values.
  const auto bad_type = SysproxyError::backend(windows_error(kErrorBadFileType).describe());
  // A setting the fields cannot say comes with the values as read, a missing value as none.
  const Case cases[] = {
      {"no server value", registry_dword(0), std::nullopt, std::nullopt,
       SysproxySnapshot{false, "", 0, "", SysproxyValues{0, std::nullopt, std::nullopt}}},
      {"no enable value", std::nullopt, registry_string("127.0.0.1:1"), registry_string(""),
       SysproxySnapshot{false, "127.0.0.1", 1, "", SysproxyValues{std::nullopt, "127.0.0.1:1", ""}}},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt,
       SysproxySnapshot{false, "", 0, "", SysproxyValues{}}},
      {"enable 2 is off", registry_dword(2), registry_string("10.0.0.1:3128"), registry_string(""),
       SysproxySnapshot{false, "10.0.0.1", 3128, "", SysproxyValues{2, "10.0.0.1:3128", ""}}},
      {"plain address", registry_dword(1), registry_string("10.0.0.1:3128"), registry_string("<local>"),
       SysproxySnapshot{true, "10.0.0.1", 3128, "<local>"}},
      {"enable of another type", RegValue{RegType::Binary, {1, 0, 0, 0}}, registry_string("10.0.0.1:1"),
       std::nullopt, std::unexpected(bad_type)},
      {"server of another type", registry_dword(1), registry_dword(7), std::nullopt,
       std::unexpected(bad_type)},
      {"server expandable, several NULs, bypass of another type", registry_dword(1),
       utf16_value(RegType::ExpandString, u"[2001:db8::1]:8080\0\0"), registry_dword(3),
       SysproxySnapshot{true, "2001:db8::1", 8080, ""}},
      {"server multi-string, non-ASCII bypass", registry_dword(1),
       utf16_value(RegType::MultiString, u"localhost:80\0\0"), registry_string("*.\u4e2d\u6587;<local>"),
       SysproxySnapshot{true, "localhost", 80, "*.\u4e2d\u6587;<local>"}},
      {"per-protocol servers", registry_dword(1), registry_string("http=a:1;https=b:2"), std::nullopt,
       SysproxySnapshot{true, "", 0, "", SysproxyValues{1, "http=a:1;https=b:2", std::nullopt}}},
      {"scheme prefix", registry_dword(1), registry_string("http://10.1.2.3:8080"), registry_string("*.corp"),
       SysproxySnapshot{true, "", 0, "*.corp", SysproxyValues{1, "http://10.1.2.3:8080", "*.corp"}}},
      {"address not in its standard form", registry_dword(1), registry_string("[2001:DB8:0::1]:80"),
       registry_string(""),
       SysproxySnapshot{true, "2001:db8::1", 80, "", SysproxyValues{1, "[2001:DB8:0::1]:80", ""}}},
  };
  RegistrySystemProxy proxy(settings_);
  for (const Case& c : cases) {
    // All three values are set or removed for each row, so nothing from the previous row can leak
    // into the result.
    plant(c.enable, c.server, c.bypass);
    EXPECT_EQ(rt_.run(proxy.get()), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace qm::platform
