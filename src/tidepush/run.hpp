// The whole tidepush run, from command line to exit code.
#pragma once

namespace tidepush {

// Exit codes: 0 done, 1 any failure (logged), 2 command line rejected.
int Run(int argc, char** argv);

}  // namespace tidepush
