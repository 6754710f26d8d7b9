// The Wine test's window on the service layer's process functions
// (service::RunProcess, service::RunQuiet and the command line they build)
// and tidepush's follow-up program start, which tidewire.exe does not reach
// from its command line. Each mode prints
// what the test compares; texts and arguments travel hex-encoded, so no
// quoting of Wine's or the test's own gets in the way.
//
//   process_probe args ...                 each argument (as the C runtime
//                                          split the command line), a line each
//   process_probe roundtrip <file>         for each line of hex arguments:
//                                          RunProcess(self, {self, "args", ...})
//                                          and "ok" or "bad <command line>"
//   process_probe emit <out> <err> <code>  writes the hex texts to standard
//                                          output and error, ends with code
//   process_probe run <program> <arg>...   RunProcess: "status=N out=<hex>
//                                          err=<hex>" or "error=<text>"
//   process_probe quiet <program> <arg>... RunQuiet: "ok" or "error=<text>"
//   process_probe paramchange <service>    sends the service the manager's
//                                          parameter-change control: "ok" or
//                                          "error=<code>" (Wine's sc has no
//                                          "control" command)
//   process_probe nulls                    ends with 0 when standard input,
//                                          output and error are the null device
//   process_probe follow-up <program> <failed-token file>
//                                          tidepush::ExitFailedTokens: "ok" or
//                                          "error=<text>"
//   process_probe -h <dir> -cmd clean_failed_token -f <file>
//                                          as the follow-up program: writes its
//                                          arguments to <file>.seen, ends with N
//                                          when <file> starts with "exit N"
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "service/command_line.hpp"
#include "service/process.hpp"
#include "tidepush/follow_up.hpp"

namespace {

std::string Narrow(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating zero
  return out;
}

std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "x";
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& s) {
  std::string out;
  for (std::size_t i = 1; i + 1 < s.size(); i += 2)
    out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

std::string Self() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  buf[n] = 0;
  return Narrow(buf);
}

// The standard handle is the null device: a character device that takes
// writes and reads as empty.
bool IsNul(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_CHAR) return false;
  DWORD n = 0;
  if (which == STD_INPUT_HANDLE) {
    char c;
    return ::ReadFile(h, &c, 1, &n, nullptr) && n == 0;
  }
  return ::WriteFile(h, "x", 1, &n, nullptr) && n == 1;
}

void Write(DWORD which, const std::string& text) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

int Roundtrip(const std::string& casesPath) {
  std::ifstream in(casesPath);
  std::string self = Self();
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> sent;
    std::istringstream words(line);
    for (std::string w; words >> w;) sent.push_back(Unhex(w));
    std::vector<std::string> args = {self, "args"};
    args.insert(args.end(), sent.begin(), sent.end());
    auto out = service::RunProcess(self, args);
    std::string expected;
    for (const auto& a : args) expected += Hex(a) + "\n";
    if (!out) {
      std::cout << "error=" << out.error().text << "\n";
    } else if (out->out == expected) {
      std::cout << "ok\n";
    } else {
      std::cout << "bad " << service::CommandLine(args) << "\n";
    }
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(Narrow(argv[i]));
  std::string mode = args.size() > 1 ? args[1] : "";
  if (mode == "args") {
    std::string text;
    for (const auto& a : args) text += Hex(a) + "\n";
    Write(STD_OUTPUT_HANDLE, text);
    return 0;
  }
  if (mode == "roundtrip" && args.size() == 3) return Roundtrip(args[2]);
  if (mode == "emit" && args.size() == 5) {
    Write(STD_OUTPUT_HANDLE, Unhex(args[2]));
    Write(STD_ERROR_HANDLE, Unhex(args[3]));
    return std::stoi(args[4]);
  }
  if ((mode == "run" || mode == "quiet") && args.size() > 2) {
    std::vector<std::string> child(args.begin() + 2, args.end());
    if (mode == "run") {
      auto out = service::RunProcess(child[0], child);
      if (!out) {
        std::cout << "error=" << out.error().text << "\n";
      } else {
        std::cout << "status=" << out->exitStatus << " out=" << Hex(out->out)
                  << " err=" << Hex(out->err) << "\n";
      }
    } else {
      auto status = service::RunQuiet(child[0], child);
      std::cout << (status ? "ok" : "error=" + status.error().text) << "\n";
    }
    return 0;
  }
  if (mode == "follow-up" && args.size() == 4) {
    auto status = tidepush::ExitFailedTokens(args[2], args[3]);
    std::cout << (status ? "ok" : "error=" + status.error().text) << "\n";
    return 0;
  }
  if (mode == "-h" && args.size() == 7) {
    std::ofstream seen(args[6] + ".seen", std::ios::binary);
    for (const auto& a : args) seen << Hex(a) << "\n";
    std::ifstream tokens(args[6]);
    std::string word;
    int code = 0;
    if (tokens >> word && word == "exit") tokens >> code;
    return code;
  }
  if (mode == "paramchange" && args.size() == 3) {
    std::wstring name(argv[2]);
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE svc =
        manager ? ::OpenServiceW(manager, name.c_str(), SERVICE_PAUSE_CONTINUE) : nullptr;
    SERVICE_STATUS status{};
    bool sent = svc && ::ControlService(svc, SERVICE_CONTROL_PARAMCHANGE, &status);
    DWORD error = ::GetLastError();
    if (svc) ::CloseServiceHandle(svc);
    if (manager) ::CloseServiceHandle(manager);
    std::cout << (sent ? std::string("ok") : "error=" + std::to_string(error)) << "\n";
    return 0;
  }
  if (mode == "nulls") {
    if (!IsNul(STD_INPUT_HANDLE)) return 11;
    if (!IsNul(STD_OUTPUT_HANDLE)) return 12;
    if (!IsNul(STD_ERROR_HANDLE)) return 13;
    return 0;
  }
  std::cerr << "unknown mode\n";
  return 2;
}
