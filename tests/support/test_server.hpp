// Starts the real integrated server in-process for tests: a temporary
// directory with rserver.conf and the log directory, the configuration
// store filled from built-in defaults and that file, the named loggers
// created there, the server's options built from the store and the server
// served as start-up serves it (execution::Serve) on its own thread,
// listening on 127.0.0.1 with a port the system chooses (nodePort 0). The
// features come made by the test, with their own options.
//
//   testsupport::TestServer server({.features = {myWebMeeting, nullptr, nullptr}});
//   ASSERT_TRUE(server.Start().ok());
//   auto r = testsupport::HttpRequest(server.Port(), "GET", "/x");
//   std::string infoLog = server.ReadLog("rserver.log");
//
// The configuration store and the loggers are process-wide: each Start
// refills the store, makes the loggers anew in its own directory and sets
// their detailed WebSocket log switch. A server that runs already keeps
// its options (it reads no settings after its start) and logs into the
// newest directory, with the newest switch. The destructor stops the
// server and removes the directory.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/result.hpp"
#include "feature_slots.hpp"
#include "integratedServer/integrated_server.hpp"

namespace testsupport {

struct TestServerOptions {
  FeatureSlots features;                          // empty slots get logging stand-ins
  integratedServer::HubSettings hub;              // shorten durations here
  integratedServer::ConnectionTimeouts timeouts;  // and here
  // What Stop does: by default every session is sent its close at once,
  // and a client that does not answer it is not waited for long.
  integratedServer::DrainSettings drain = {.window = std::chrono::seconds(0),
                                           .closing = std::chrono::milliseconds(200)};
  // Readiness checks besides the server's own.
  integratedServer::ReadinessChecks readinessChecks;
  // Pairs written to rserver.conf (nodePort defaults to 0).
  std::map<std::string, std::string> config;
  // Text appended to rserver.conf as it stands.
  std::string extraConfigText;
  unsigned threads = 2;
  // Listen on 127.0.0.1 only (default) or on every address (empty).
  std::string listenAddress = "127.0.0.1";
  std::function<void(long long port)> onPortAttempt;
  // The io_context the server runs (null: one of its own): that of the
  // outbound clients the test made for its features
  // (execution::MakeOutbound), so that they complete on the server's
  // threads.
  std::shared_ptr<boost::asio::io_context> context;
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();

  // Runs the server and waits until it listens; fails with Run's error
  // when Run returns first.
  common::Status Start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Stops the server and waits for Run; returns what Run returned.
  common::Status Stop();

  unsigned short Port() const { return port_; }
  std::string Url(std::string_view path) const;
  const std::string& Dir() const { return dir_; }
  const std::string& LogDir() const { return logDir_; }
  const std::string& ConfigPath() const { return configPath_; }
  // The whole text of a log file ("rserver.log", "http.log", ...), empty
  // when it doesn't exist.
  std::string ReadLog(const std::string& file) const;
  std::string ReadFile(const std::string& path) const;
  integratedServer::IntegratedServer& Server() { return *server_; }

 private:
  TestServerOptions options_;
  std::string dir_, logDir_, configPath_;
  std::unique_ptr<integratedServer::IntegratedServer> server_;
  std::thread runner_;
  unsigned short port_ = 0;
  bool started_ = false, stopped_ = false;
  common::Status result_;
};

// Prepares the process for a server run without starting one: a fresh
// store from defaults and `configPath`, loggers in `logDir`.
common::Status PrepareProcess(const std::string& configPath, const std::string& logDir);

// Waits until `condition` holds, polling; false after `timeout`.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace testsupport
