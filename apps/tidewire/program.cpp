#include "program.hpp"

#include <thread>

#include "integratedServer/integrated_server.hpp"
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
    : args_(std::move(args)),
      server_(std::move(server)),
      end_(std::move(end)),
      stopLimit_(std::chrono::duration_cast<std::chrono::milliseconds>(
          integratedServer::DrainSettings{}.Limit())) {}

common::Status Program::Start() {
  // The thread is never joined. When Execute ends by itself the process
  // ends through end_; after a stop, in the service layer once Stop has
  // returned.
  std::thread([this] {
    int status = Execute();
    {
      std::lock_guard lock(mutex_);
      executeEnded_ = true;
      if (stopRequested_) {
        ended_.notify_all();
        return;
      }
    }
    end_(status);
  }).detach();
  return common::Ok();
}

common::Status Program::Stop() {
  std::unique_lock lock(mutex_);
  stopRequested_ = true;
  if (stopServer_) stopServer_();
  ended_.wait(lock, [this] { return executeEnded_; });
  return common::Ok();
}

std::chrono::milliseconds Program::StopTimeLimit() const {
  std::lock_guard lock(mutex_);
  return stopLimit_;
}

void Program::Ready() {
  if (ready_) ready_();
}

void Program::StopWith(std::function<void()> stop, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  stopServer_ = std::move(stop);
  stopLimit_ = limit;
  if (stopRequested_ && stopServer_) stopServer_();
}

int Program::Execute() {
  execution::InitResult init = execution::Init(args_);
  std::string failure;
  if (!init.ok) {
    if (init.failure.empty() || init.exitStatus != 0) return init.exitStatus;
    failure = init.failure;
  } else {
    common::Status status = server_(init, *this);
    {
      std::lock_guard lock(mutex_);
      stopServer_ = nullptr;
    }
    if (!status) {
      logger::Print("error", status.error().text);
      failure = status.error().text;
    }
  }
  // In a console the process ends with 0 whatever happened; under the
  // service manager a failure must not look like a clean stop.
  if (failure.empty() || !report_) return 0;
  report_(failure);
  return 1;
}

}  // namespace tidewire
