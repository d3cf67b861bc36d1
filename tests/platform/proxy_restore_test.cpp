// Whatever proxy setting the user had, it is what the three Internet Settings values hold
// again after the program is done with them: through the engine, with the real system
// proxy adapter (the registry itself on Windows, its stand-in here) and the real journal
// file, for a connect and disconnect, a crash and the next start, and a restore that failed
// before the user moved the local port.

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/journal.hpp"
#include "platform/sysproxy.hpp"
#include "platform/text.hpp"
#include "support/engine_driver.hpp"
#include "support/temp_folder.hpp"

namespace qm::platform {
namespace {

using ::testing::Contains;

constexpr std::array<std::string_view, 3> kValueNames = {"ProxyEnable", "ProxyServer", "ProxyOverride"};
constexpr const char* kLink = "vless://u-1@node.example:443?type=tcp&security=tls&sni=node.example#n1";

// The three values as the key holds them; none where a value does not exist.
using Values = std::array<std::optional<RegValue>, 3>;

// The key of this build, whose value changes (writes and removals) can be made to fail.
class FailingSettings final : public InternetSettings {
 public:
  explicit FailingSettings(std::shared_ptr<InternetSettings> inner) : inner_(std::move(inner)) {}

  std::expected<std::unique_ptr<RegistryKey>, OsError> open(KeyAccess access) override {
    auto key = inner_->open(access);
    if (!key) return std::unexpected(key.error());
    return std::make_unique<Key>(std::move(*key), failing_);
  }
  void notify_changed() override { inner_->notify_changed(); }

  void fail_next_changes(int count) { failing_ = count; }

 private:
  class Key final : public RegistryKey {
   public:
    Key(std::unique_ptr<RegistryKey> inner, std::atomic<int>& failing)
        : inner_(std::move(inner)), failing_(failing) {}
    std::expected<RegValue, OsError> query(std::string_view name) override { return inner_->query(name); }
    std::expected<void, OsError> set(std::string_view name, const RegValue& value) override {
      if (failing_.fetch_sub(1) > 0) return std::unexpected(windows_error(kErrorAccessDenied));
      return inner_->set(name, value);
    }
    std::expected<void, OsError> remove(std::string_view name) override {
      if (failing_.fetch_sub(1) > 0) return std::unexpected(windows_error(kErrorAccessDenied));
      return inner_->remove(name);
    }

   private:
    std::unique_ptr<RegistryKey> inner_;
    std::atomic<int>& failing_;
  };

  std::shared_ptr<InternetSettings> inner_;
  std::atomic<int> failing_{0};
};

struct UserSetting {
  const char* what;
  Values values;
};

RegValue text(std::string_view value) { return registry_string(value); }

const UserSetting kUserSettings[] = {
    {"none at all", {std::nullopt, std::nullopt, std::nullopt}},
    {"plain", {registry_dword(1), text("10.1.2.3:8080"), text("<local>")}},
    {"host name", {registry_dword(1), text("proxy.corp.example:3128"), text("*.corp.example;<local>")}},
    {"per protocol", {registry_dword(1), text("http=10.1.2.3:8080;https=10.1.2.3:8080"), text("*.corp;<local>")}},
    {"scheme prefix", {registry_dword(1), text("http://10.1.2.3:8080"), text("")}},
    {"IPv6", {registry_dword(1), text("[2001:db8::1]:8080"), text("<local>")}},
    {"off, with a list kept", {registry_dword(0), text("http=10.1.2.3:8080;https=10.1.2.3:8080"), std::nullopt}},
};

class UserProxySetting : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language(Language::English);
    key_ = current_user_internet_settings(folder_.path());
    failing_ = std::make_shared<FailingSettings>(key_);
    before_test_ = values();
    settings_.local_port = test::free_loopback_port();
  }
  void TearDown() override { plant(before_test_); }

  Values values() {
    Values out;
    auto key = key_->open(KeyAccess::Read);
    EXPECT_TRUE(key.has_value());
    if (!key) return out;
    for (std::size_t i = 0; i < kValueNames.size(); ++i) {
      auto value = (*key)->query(kValueNames[i]);
      if (value) out[i] = std::move(*value);
    }
    return out;
  }
  // Leaves exactly these values.
  void plant(const Values& values) {
    auto key = key_->open(KeyAccess::SetValue);
    ASSERT_TRUE(key.has_value());
    for (std::size_t i = 0; i < kValueNames.size(); ++i) {
      if (values[i]) {
        ASSERT_TRUE((*key)->set(kValueNames[i], *values[i]).has_value());
      } else {
        (void)(*key)->remove(kValueNames[i]);
      }
    }
  }

  // A fresh engine on the real adapters, one node imported, start-up done.
  test::EngineDriver& start() {
    test::EngineDriver& engine = engine_.emplace(rt_, services(), settings_);
    EXPECT_TRUE(engine.send(Command::ImportShareLink{kLink}));
    engine.settle();
    return engine;
  }
  Services services() {
    Services services = ports_.services();
    services.system_proxy = std::make_shared<RegistrySystemProxy>(failing_);
    services.journal = std::make_shared<FileJournalStore>(journal_path());
    return services;
  }
  std::vector<std::string> send(Command command) {
    EXPECT_TRUE(engine_->send(std::move(command)));
    return engine_->settle();
  }
  void connect() { EXPECT_THAT(send(Command::Connect{"n1"}), Contains("Notice Connected: n1")); }
  // The user's setting in force, then an engine connected over it.
  void connected_over(const Values& user) {
    plant(user);
    start();
    connect();
  }

  std::filesystem::path journal_path() const { return folder_ / "journal.json"; }
  bool journal_exists() const { return std::filesystem::exists(journal_path()); }

  test::TempFolder folder_;
  test::Runtime rt_;
  test::FakePorts ports_;
  EngineSettings settings_;
  std::shared_ptr<InternetSettings> key_;
  std::shared_ptr<FailingSettings> failing_;
  Values before_test_;
  std::optional<test::EngineDriver> engine_;
};

TEST_F(UserProxySetting, ComesBackAfterConnectAndDisconnect) {
  for (const UserSetting& user : kUserSettings) {
    SCOPED_TRACE(user.what);
    connected_over(user.values);
    EXPECT_NE(values(), user.values);  // ours while connected
    send(Command::Disconnect{});
    EXPECT_EQ(values(), user.values);
    EXPECT_FALSE(journal_exists());
    engine_.reset();
  }
}

TEST_F(UserProxySetting, ComesBackAtTheStartAfterACrash) {
  for (const UserSetting& user : kUserSettings) {
    SCOPED_TRACE(user.what);
    connected_over(user.values);
    // What a crash leaves behind: our setting in force and the journal on disk.
    const Values left = values();
    const std::string journal = test::read_bytes(journal_path());
    engine_.reset();
    plant(left);
    test::write_bytes(journal_path(), journal);

    engine_.emplace(rt_, services(), settings_);
    EXPECT_THAT(engine_->settle(),
                Contains("Notice Stale system proxy from a previous abnormal exit detected and restored"));
    EXPECT_EQ(values(), user.values);
    EXPECT_FALSE(journal_exists());
    engine_.reset();
  }
}

TEST_F(UserProxySetting, ComesBackAfterAFailedRestoreAndAPortChange) {
  for (const UserSetting& user : kUserSettings) {
    SCOPED_TRACE(user.what);
    settings_.local_port = test::free_loopback_port();
    connected_over(user.values);
    failing_->fail_next_changes(1);
    EXPECT_THAT(send(Command::Disconnect{}),
                Contains(::testing::StartsWith("Notice Failed to restore system proxy: ")));
    ASSERT_TRUE(journal_exists());

    SettingsPatch patch;
    patch.local_port = test::free_loopback_port();
    EXPECT_THAT(send(Command::UpdateSettings{patch}), Contains("Notice Settings updated"));
    connect();
    send(Command::Disconnect{});
    EXPECT_EQ(values(), user.values);
    EXPECT_FALSE(journal_exists());
    engine_.reset();
  }
}

}  // namespace
}  // namespace qm::platform
