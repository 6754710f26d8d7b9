// A stand-in for tidewire.exe, for the Wine test of the service layer while
// the server itself does not build for Windows: tidewire's own entry point
// and service layer around a small program that behaves like tidewire's
// where the test looks. It reads <exe dir>\..\data\rserver.conf, stops its
// start-up with "invalid rotation time" when LogRotateTime is not a number
// of hours, and otherwise answers every HTTP request on nodePort with
// "404 Not Found". Like tidewire::Program, a failure under the service
// manager is reported and ends the process with status 1; in a console the
// process ends with 0.
#include <winsock2.h>
#include <ws2tcpip.h>
// windows.h after winsock2.h
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "entry.hpp"
#include "service/service.hpp"

namespace {

std::string ExecutableDirectory() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring path(buf, n);
  path.resize(path.find_last_of(L"\\/"));
  int size = ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

// key=value lines of <exe dir>\..\data\rserver.conf.
std::string Setting(const std::string& key) {
  std::ifstream in(ExecutableDirectory() + "\\..\\data\\rserver.conf");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// Serves until accepting fails; returns the failure.
std::string Serve(int port) {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return "WSAStartup failed";
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  BOOL exclusive = TRUE;
  ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    return "listen tcp 0.0.0.0:" + std::to_string(port) + ": bind: error " +
           std::to_string(::WSAGetLastError());
  }
  for (;;) {
    SOCKET c = ::accept(listener, nullptr, nullptr);
    if (c == INVALID_SOCKET) return "accept: error " + std::to_string(::WSAGetLastError());
    std::thread([c] {
      std::string request;
      char buf[1024];
      int n;
      while (request.find("\r\n\r\n") == std::string::npos &&
             (n = ::recv(c, buf, sizeof buf, 0)) > 0)
        request.append(buf, static_cast<std::size_t>(n));
      static const char kAnswer[] =
          "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(c, kAnswer, sizeof kAnswer - 1, 0);
      ::shutdown(c, SD_SEND);
      ::closesocket(c);
    }).detach();
  }
}

class StandInProgram : public service::Program {
 public:
  common::Status Start() override {
    std::thread([this] { service::EndProcess(Execute()); }).detach();
    return common::Ok();
  }
  common::Status Stop() override { return common::Ok(); }
  void SetFailureReport(FailureReport report) override { report_ = std::move(report); }

 private:
  int Execute() {
    std::string failure;
    std::string rotate = Setting("LogRotateTime");
    if (!rotate.empty() && rotate.find_first_not_of("0123456789") != std::string::npos) {
      failure = "invalid rotation time";
    } else {
      std::string port = Setting("nodePort");
      failure = Serve(port.empty() ? 8080 : std::stoi(port));
    }
    if (!report_) return 0;
    report_(failure);
    return 1;
  }

  FailureReport report_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  StandInProgram program;
  int status = tidewire::Main(args, program, service::Config::FromEnvironment(), std::cerr);
  service::EndProcess(status);
}
