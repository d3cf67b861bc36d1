/*
 * Checks the file-backed substitute for the Internet Settings registry key. Proxy settings are
 * applied and read through the same functions that serve the registry, and the values must outlast
 * the object that wrote them. Errors must look like the registry's own, with Windows error texts.
 */
#include "platform/registry.hpp"

#include <gtest/gtest.h>

#include "platform/sysproxy.hpp"
#include "support/temp_folder.hpp"

namespace qm::platform {
namespace {

TEST(InternetSettingsStandIn, KeepsValuesInTheDataFolderAcrossInstances) {
  test::TempFolder folder;
  {
    auto settings = current_user_internet_settings(folder.path());
    // The first instance ends with this block, so what the second one reads must come from the
    // file.
    ASSERT_TRUE(apply_system_proxy(*settings, {true, "127.0.0.1", 10808, "localhost"}).has_value());
  }
  EXPECT_TRUE(std::filesystem::exists(folder / "internet_settings.json"));
  auto later = current_user_internet_settings(folder.path());
  EXPECT_EQ(read_system_proxy(*later), (SysproxySnapshot{true, "127.0.0.1", 10808, "localhost"}));
  // Value names ignore letter case, as the registry's do.
  auto key = later->open(KeyAccess::Read);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)->query("proxyenable"), registry_dword(1));
  // The key was opened for reading only, so a write is denied.
  EXPECT_EQ((*key)->set("ProxyEnable", registry_dword(0)),
            std::unexpected(windows_error(kErrorAccessDenied)));
}

TEST(InternetSettingsStandIn, ADamagedFileIsTheRegistrysCorruptionError) {
  test::TempFolder folder;
  // This is well-formed JSON, but the entry has a type and nothing beside it.
  test::write_bytes(folder / "internet_settings.json", "{\"ProxyEnable\": {\"type\": 4}}");
  auto settings = current_user_internet_settings(folder.path());
  EXPECT_EQ(read_system_proxy(*settings),
            std::unexpected(SysproxyError::backend(
                "The configuration registry database is corrupt. (os error 1009)")));
  // Applying new settings fails as well; it does not start afresh over the damaged file.
  EXPECT_EQ(apply_system_proxy(*settings, {}),
            std::unexpected(SysproxyError::backend(
                "The configuration registry database is corrupt. (os error 1009)")));
}

}  // namespace
}  // namespace qm::platform
