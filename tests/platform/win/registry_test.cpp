#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/registry.hpp"
#include "platform/sysproxy.hpp"
#include "support/run.hpp"

namespace qm::platform {
namespace {

// What another program sees: the system's own reg.exe, reading the wine (or Windows)
// registry after our write.
std::string reg_query(const char* value) {
  const std::string command =
      "reg query \"HKCU\\" + std::string(kInternetSettingsKey) + "\" /v " + value + " 2>&1";
  std::string output;
  if (FILE* pipe = ::_popen(command.c_str(), "r")) {
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe)) output += chunk;
    ::_pclose(pipe);
  }
  return output;
}

TEST(WindowsRegistry, AnotherProgramSeesTheProxyWeSet) {
  test::Runtime rt(1);
  auto settings = current_user_internet_settings({});
  RegistrySystemProxy proxy(settings);
  const auto before = rt.run(proxy.get());
  ASSERT_TRUE(rt.run(proxy.set({true, "127.0.0.1", 10808, "localhost;127.0.0.1"})).has_value());
  const std::string server = reg_query("ProxyServer");
  EXPECT_NE(server.find("127.0.0.1:10808"), std::string::npos) << server;
  EXPECT_NE(reg_query("ProxyEnable").find("0x1"), std::string::npos);
  EXPECT_NE(reg_query("ProxyOverride").find("localhost;127.0.0.1"), std::string::npos);
  // Put back what was there (the disabled setting when nothing readable was).
  (void)rt.run(proxy.set(before.value_or(SysproxySnapshot::disabled())));
}

}  // namespace
}  // namespace qm::platform
