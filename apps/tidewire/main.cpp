// tidewire: the real-time server's program.
#include <iostream>
#include <string>
#include <vector>

#include "entry.hpp"
#include "program.hpp"
#include "service/service.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tidewire::Program program(args, tidewire::RunIntegratedServer);
  int status = tidewire::Main(args, program, service::Config::FromEnvironment(), std::cerr);
  service::EndProcess(status);
}
