// tidewire: the real-time server's program.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "check/check.hpp"
#include "common/platform.hpp"
#include "entry.hpp"
#include "program.hpp"
#include "service/service.hpp"

int main(int argc, char** argv) {
  // Start-up texts reach a log collector (the journal, a pipe) line by line,
  // not only when the process ends. (The size is not used with no buffer
  // given; Windows' C runtime refuses 0 all the same.)
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  common::platform::UseBinaryStandardStreams();
  std::vector<std::string> args = common::platform::Arguments(argc, argv);
  // "check" reads the configuration and reports; no service, no log, no
  // server.
  if (!args.empty() && args[0] == "check") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    service::EndProcess(check::Main(rest, std::cout, std::cerr));
  }
  tidewire::Program program(args, tidewire::RunIntegratedServer);
  int status = tidewire::Main(args, program, service::Config::FromEnvironment(), std::cerr);
  service::EndProcess(status);
}
