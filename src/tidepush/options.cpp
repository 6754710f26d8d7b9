/*
 * Turns the argument list into an Options value in one pass from left to right, stopping at the
 * first error. Names are matched exactly through Target, which gives the field to fill. Options
 * that are not given stay empty, and no check is made here that they are present.
 */
#include "tidepush/options.hpp"

#include <string_view>

namespace tidepush {

namespace {

std::string* Target(Options& options, std::string_view name) {
  if (name == "f") return &options.f;
  if (name == "l") return &options.l;
  if (name == "failedTokens") return &options.failedTokens;
  if (name == "failedExec") return &options.failedExec;
  return nullptr;
}

}  // namespace

common::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      return common::Error("unexpected argument: " + std::string(arg));
    }
    std::string_view name = arg.substr(1);
    if (name[0] == '-') name.remove_prefix(1);
    // Rejects what is left after one or two dashes when no name can follow: "--", "---f" and "-=x"
    // all end here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return common::Error("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool hasValue = false;
    // Splits at the first "=" only, so "-f=a=b" gives the value "a=b"; "-f=" counts as having a
    // value, an empty one.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      if (hasValue) return common::Error("flag does not take a value: -" + std::string(name));
      // Parsing goes on after the help flag, so a later bad argument is still an error.
      options.help = true;
      continue;
    }
    std::string* target = Target(options, name);
    if (target == nullptr) {
      return common::Error("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        return common::Error("flag needs an argument: -" + std::string(name));
      }
      // Takes the next argument as it is, even with a leading dash: "-f -l" sets f to "-l". A
      // repeated option overwrites the earlier value.
      value = args[++i];
    }
    *target = std::string(value);
  }
  return options;
}

std::string Usage() {
  return "Usage: tidepush -f token-file -l message-log -failedTokens failed-token-file "
         "-failedExec follow-up-program\n"
         "  -f string\n"
         "        token file (JSON); its first \"_tokens\" replaced by \"_\" and a language id\n"
         "        names that language's message file\n"
         "  -l string\n"
         "        message log, appended to (failed deletions go to its path plus \".warn\")\n"
         "  -failedTokens string\n"
         "        file that unregistered device tokens are appended to\n"
         "  -failedExec string\n"
         "        program started with the failed-token file when that file is not empty\n"
         "Options take one or two dashes; a value follows as the next argument or after \"=\".\n";
}

}  // namespace tidepush
