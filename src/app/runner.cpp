#include "app/runner.hpp"

#include <deque>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "app/data_folder.hpp"
#include "core/model/overloaded.hpp"

namespace qm::app {

Runner::Runner(const StartEngine& start_engine, asio::any_io_executor executor, Deliver deliver,
               std::chrono::steady_clock::duration exit_wait)
    : executor_(std::move(executor)), deliver_(std::move(deliver)), exit_wait_(exit_wait) {
  Booted booted = boot(start_engine, executor_);
  app_ = std::move(booted.app);
  engine_ = std::move(booted.engine);
  if (booted.events) asio::co_spawn(executor_, event_stream(std::move(*booted.events), deliver_), asio::detached);
}

std::vector<Effect::CloseWindow> Runner::dispatch(Message message) {
  std::vector<Effect::CloseWindow> closes;
  std::deque<Message> pending;
  pending.push_back(std::move(message));
  while (!pending.empty()) {
    Update next = App::update(std::move(app_), std::move(pending.front()));
    pending.pop_front();
    app_ = std::move(next.app);
    for (Effect& effect : next.effects) {
      std::visit(Overloaded{
                     [&](Effect::Send& send_effect) {
                       if (auto refused = send(std::move(send_effect.command))) pending.push_back(std::move(*refused));
                     },
                     [&](Effect::SetLanguage& choice) {
                       set_language(choice.language);
                       save_language(choice.language);
                     },
                     [&](Effect::StartExitTimer&) {
                       asio::co_spawn(executor_, exit_timer(exit_wait_, deliver_), asio::detached);
                     },
                     [&](Effect::CloseWindow& close) { closes.push_back(std::move(close)); },
                 },
                 effect.value);
    }
  }
  return closes;
}

std::optional<Message> Runner::send(Command command) {
  if (!engine_) return Message::SendRefused{SendRefusal::NoEngine};
  auto sent = engine_->commands.try_send(std::move(command));
  if (sent) return std::nullopt;
  // A closed channel means the engine task has ended.
  return Message::SendRefused{sent.error() == SendError::Full ? SendRefusal::Full : SendRefusal::EngineStopped};
}

}  // namespace qm::app
