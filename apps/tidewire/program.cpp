#include "program.hpp"

#include <thread>

#include "logger/logger.hpp"

namespace tidewire {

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
  if (!init.ok) return init.exitStatus;
  if (auto status = server_(init); !status) logger::Print("error", status.error().text);
  return 0;
}

}  // namespace tidewire
