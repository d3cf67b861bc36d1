// The engine's seven ports, built in the order the engine's Services block lists them.

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "app/wiring.hpp"

#include "app/data_folder.hpp"
#include "platform/credential_store.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/journal.hpp"
#include "platform/owner.hpp"
#include "platform/registry.hpp"
#include "platform/sysproxy.hpp"
#include "protocol/connector/transport_connector.hpp"

namespace qm::app {

namespace {

// The seven port objects in their order, or nothing when the HTTP client cannot be built.
std::optional<Services> build_services(std::optional<std::string> panel_roots_pem) {
  platform::HttpClientOptions http_options;
  http_options.roots_pem = std::move(panel_roots_pem);
  auto http = platform::build_http_client(std::move(http_options));
  // Without a panel client there is no engine for the whole run; the window says so on
  // every action, and the client's own error text is not shown.
  if (!http) return std::nullopt;

  Services services;
  services.http = std::move(*http);
  services.clock = std::make_shared<SystemClock>();
  services.credentials = std::make_shared<platform::SystemCredentialStore>("quillmarten");
  const std::filesystem::path journal = journal_path();
  // What a crashed run left half-written (the journal's and the stand-in registry's
  // temporary files) goes now, before this run writes its own.
  platform::remove_leftover_temp_files(journal.parent_path());
  services.system_proxy = std::make_shared<platform::RegistrySystemProxy>(
      platform::current_user_internet_settings(journal.parent_path()));
  services.journal = std::make_shared<platform::FileJournalStore>(journal);
  services.connector = std::make_shared<transport::TransportConnector>();
  services.owner = std::make_shared<platform::SystemProcessOwner>();
  return services;
}

}  // namespace

std::optional<StartedEngine> start_engine(Runtime& runtime, WiringOptions options) {
  auto services = build_services(std::move(options.panel_roots_pem));
  if (!services) return std::nullopt;
  std::vector<std::weak_ptr<void>> ports{services->http,    services->clock,     services->credentials,
                                         services->system_proxy, services->journal, services->connector,
                                         services->owner};
  return StartedEngine{EngineHandle::spawn(runtime, std::move(*services), EngineSettings{},
                                           std::move(options.speed_test_server)),
                       std::move(ports)};
}

bool wait_for_ports_released(const std::vector<std::weak_ptr<void>>& ports, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto released = [&] {
    for (const auto& port : ports) {
      if (!port.expired()) return false;
    }
    return true;
  };
  while (!released()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qm::app
