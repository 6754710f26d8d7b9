#include "program.hpp"

#include <thread>

#include "logger/logger.hpp"

namespace tidewire {

void Reloader::Set(std::function<void()> reload) {
  std::lock_guard lock(mutex_);
  reload_ = std::move(reload);
}

void Reloader::Reload() {
  std::lock_guard lock(mutex_);
  if (reload_) reload_();
}

Program::Program(std::vector<std::string> args, Server server, End end)
    : args_(std::move(args)), server_(std::move(server)), end_(std::move(end)) {}

common::Status Program::Start() {
  // The thread is never joined: the process ends through end_, either here
  // when Execute returns or in the entry point after Stop.
  std::thread([this] { end_(Execute()); }).detach();
  return common::Ok();
}

common::Status Program::Stop() {
  return common::Ok();
}

int Program::Execute() {
  execution::InitResult init = execution::Init(args_);
  std::string failure;
  if (!init.ok) {
    if (init.failure.empty() || init.exitStatus != 0) return init.exitStatus;
    failure = init.failure;
  } else if (auto status = server_(init, reloader_); !status) {
    logger::Print("error", status.error().text);
    failure = status.error().text;
  }
  // In a console the process ends with 0 whatever happened; under the
  // service manager a failure must not look like a clean stop.
  if (failure.empty() || !report_) return 0;
  report_(failure);
  return 1;
}

}  // namespace tidewire
