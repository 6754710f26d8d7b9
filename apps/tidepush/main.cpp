// tidepush: sends one push notification through Firebase Cloud Messaging to
// the device tokens of a token file; see docs/tidepush.md.
#include "tidepush/run.hpp"

int main(int argc, char** argv) {
  return tidepush::Run(argc, argv);
}
