// The service program: Start runs the start-up sequence and the integrated
// server on a thread of its own; Stop drains the server and returns once
// it has stopped. The process ends when the service layer returns, or, when
// serving ends by itself, from the server's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "execution/execution.hpp"
#include "gptcollaboration/feature.hpp"
#include "integratedServer/feature.hpp"
#include "service/service.hpp"
#include "smartviewer/feature.hpp"
#include "webmeeting/feature.hpp"

namespace tidewire {

// What the reload control reaches: the server's function sets it while the
// server exists, and clears it before the server goes (a reload running
// then is waited for).
class Reloader {
 public:
  void Set(std::function<void()> reload);
  // Calls the reload when one is set; before the server exists there is
  // nothing to reload (start-up reads the files anyway).
  void Reload();

 private:
  std::mutex mutex_;
  std::function<void()> reload_;
};

// What the server the program runs tells it.
class ServerControl {
 public:
  virtual ~ServerControl() = default;
  // The port is open and start-up is complete.
  virtual void Ready() = 0;
  // The server is built: `stop` (any thread, returns at once) begins its
  // drain, which takes `limit` at most; a stop requested already calls it
  // at once. Valid until the server function returns.
  virtual void StopWith(std::function<void()> stop, std::chrono::milliseconds limit) = 0;
  // While the server exists: what the reload control calls (empty: nothing).
  virtual Reloader& Reloads() = 0;
};

class Program : public service::Program, private ServerControl {
 public:
  // Creates and runs the integrated server once start-up has succeeded;
  // returns when serving fails, or when the stop given to `control` has
  // drained it.
  using Server = std::function<common::Status(const execution::InitResult&, ServerControl&)>;
  // Ends the process with a status once Execute has ended by itself.
  using End = std::function<void(int)>;

  // `args` are the arguments after the program name.
  Program(std::vector<std::string> args, Server server, End end = service::EndProcess);

  // Starts Execute on a new thread; never fails.
  common::Status Start() override;
  // Drains the server (when there is one yet; none will be served after)
  // and returns once Execute has ended. The process does not end by itself
  // then: the service layer ends it.
  common::Status Stop() override;
  // The server's drain, as far as known: its settings' limit once the
  // server is built, the default drain's before.
  std::chrono::milliseconds StopTimeLimit() const override;
  // Set under the service manager: a failed start-up or serving is then
  // reported through it and the process ends with status 1.
  void SetFailureReport(FailureReport report) override { report_ = std::move(report); }
  // The server takes the certificate and key files again for new TLS
  // handshakes (see RunIntegratedServer).
  void Reload() override { reloader_.Reload(); }
  void SetReadyReport(ReadyReport report) override { ready_ = std::move(report); }

  // Init, then the integrated server; an error of the server is written to
  // the "error" logger. Returns the status the process ends with: 0 unless
  // start-up rejected the command line (2), or, under the service manager,
  // start-up or serving failed (1, after the failure report).
  int Execute();

 private:
  void Ready() override;
  void StopWith(std::function<void()> stop, std::chrono::milliseconds limit) override;

  std::vector<std::string> args_;
  Server server_;
  End end_;
  FailureReport report_;
  Reloader reloader_;
  Reloader& Reloads() override { return reloader_; }
  ReadyReport ready_;

  mutable std::mutex mutex_;  // guards what follows
  std::condition_variable ended_;
  bool stopRequested_ = false;
  bool executeEnded_ = false;
  std::function<void()> stopServer_;  // while the server function runs
  std::chrono::milliseconds stopLimit_;
};

// The options of tidewire's features.
struct FeatureOptions {
  webmeeting::Options webMeeting;
  gptcollaboration::Options gptCollaboration;
  smartviewer::Options smartViewer;
};

// tidewire's features, in the order that decides which feature a session
// offering several protocols belongs to.
integratedServer::FeatureList Features(FeatureOptions options);

// The integrated server with tidewire's features, served until it fails or
// `control`'s stop has drained it.
common::Status RunIntegratedServer(const execution::InitResult& init, ServerControl& control);

}  // namespace tidewire
