#pragma once
// What every end-to-end test of the headless engine sets up: a data folder of its own, a
// secret service of its own, the test authority (trusted by the panel client through the
// test build's option and by the node connections through SSL_CERT_FILE), the fake panel,
// and a way to start the engine program, read the stand-in system proxy and the journal.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/registry.hpp"
#include "platform/sysproxy.hpp"
#include "support/engine_process.hpp"
#include "support/fake_panel.hpp"
#include "support/free_port.hpp"
#include "support/temp_folder.hpp"
#include "support/test_pki.hpp"

#ifndef QM_ENGINE_TEST_PROGRAM
#error "QM_ENGINE_TEST_PROGRAM names the test build of the engine program"
#endif

namespace qm::test {

class EngineHarness : public ::testing::Test {
 protected:
  EngineHarness()
      : pki_(folder_.path()), secrets_(folder_ / "secrets"), panel_(pki_.identity(KeyKind::EcdsaP256)),
        local_port_(free_loopback_port()) {
    // The in-process test nodes write with libssl to sockets a probe may have closed already.
    std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(folder_ / "local");
  }

  // The engine's data folder (LOCALAPPDATA/quillmarten).
  std::filesystem::path data_folder() const { return folder_ / "local" / "quillmarten"; }
  std::filesystem::path journal_file() const { return data_folder() / "journal.json"; }

  std::unique_ptr<EngineProcess> start_engine(std::uint16_t speed_port = 9) {
    auto engine = std::make_unique<EngineProcess>(engine_launch(speed_port));
    // Never the product's default port: several test processes run at once.
    engine->send(Json{{"command", "update_settings"}, {"local_port", local_port_}});
    return engine;
  }

  EngineLaunch engine_launch(std::uint16_t speed_port = 9) {
    EngineLaunch launch;
    launch.program = QM_ENGINE_TEST_PROGRAM;
    launch.args = {"--panel-roots", pki_.ca_cert().string(), "--speed-test-server",
                   "127.0.0.1:" + std::to_string(speed_port)};
    launch.env = {{"LOCALAPPDATA", (folder_ / "local").string()},
                  {"SSL_CERT_FILE", pki_.ca_cert().string()},
                  {"SSL_CERT_DIR", (folder_ / "no-cert-dir").string()},
                  {"QUILLMARTEN_LANG", "en"},
                  // Proxies from the test's environment must not carry the panel requests away.
                  {"http_proxy", ""}, {"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"all_proxy", ""},
                  {"ALL_PROXY", ""}, {"no_proxy", "*"}};
    if (secrets_.ready()) launch.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", secrets_.bus_address());
    else launch.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder_ / "no-bus").string());
    return launch;
  }

  // The stand-in registry's proxy values as the engine reads them.
  std::optional<SysproxySnapshot> system_proxy() {
    auto settings = platform::current_user_internet_settings(data_folder());
    auto snapshot = platform::read_system_proxy(*settings);
    if (!snapshot) return std::nullopt;
    return *snapshot;
  }
  void set_system_proxy(const SysproxySnapshot& snapshot) {
    std::filesystem::create_directories(data_folder());
    auto settings = platform::current_user_internet_settings(data_folder());
    ASSERT_TRUE(platform::apply_system_proxy(*settings, snapshot));
  }

  // Signs in and waits for the node list the subscription gives.
  void sign_in(EngineProcess& engine) {
    engine.send(Json{{"command", "sign_in"},
                     {"site", panel_.site()},
                     {"email", FakePanel::kEmail},
                     {"password", FakePanel::kPassword},
                     {"remember", false}});
    ASSERT_TRUE(engine.wait_for_event("signed_in")) << dump(engine);
    ASSERT_TRUE(engine.wait_for_event("subscription_updated")) << dump(engine);
  }

  static std::string dump(const EngineProcess& engine) {
    std::string out = "\nevents:\n";
    for (const auto& line : engine.output_lines()) out += "  " + line + "\n";
    out += "standard error:\n" + engine.error_output();
    return out;
  }

  TempFolder folder_;
  TestPki pki_;
  PrivateSecretService secrets_;
  FakePanel panel_;
  std::uint16_t local_port_;
};

}  // namespace qm::test
