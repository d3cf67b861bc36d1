#include "core/engine/handle.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "core/engine/engine.hpp"

namespace qm {

EngineHandle EngineHandle::spawn(asio::any_io_executor executor, Services services,
                                 EngineSettings settings, SpeedTestServer speed_server) {
  return spawn_placed(executor, strands_of(executor), std::move(services), std::move(settings),
                      std::move(speed_server));
}

EngineHandle EngineHandle::spawn(Runtime& runtime, Services services, EngineSettings settings,
                                 SpeedTestServer speed_server) {
  return spawn_placed(runtime.executor(0), runtime.placement(), std::move(services), std::move(settings),
                      std::move(speed_server));
}

EngineHandle EngineHandle::spawn_placed(asio::any_io_executor executor, Placement place,
                                        Services services, EngineSettings settings,
                                        SpeedTestServer speed_server) {
  auto [command_tx, command_rx] = make_mpsc<Command>(executor, kCommandCapacity);
  // The channel's first receiver is the handle's: it exists before the engine can emit.
  auto [event_tx, event_rx] = make_broadcast<Event>(executor, kEventCapacity);
  BroadcastSender<Event> engine_events = event_tx;
  // The engine runs on a strand of its own, so the waits it races never run side by side.
  asio::co_spawn(asio::make_strand(executor),
                 run_engine(executor, std::move(place), std::move(services), std::move(settings),
                            std::move(command_rx), std::move(engine_events),
                            std::move(speed_server)),
                 asio::detached);
  return EngineHandle{std::move(command_tx), std::move(event_tx), std::move(event_rx)};
}

}  // namespace qm
