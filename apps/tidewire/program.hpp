// The service program: Start runs the start-up sequence and the integrated
// server on a thread of its own; Stop does nothing, the process ends when the
// service layer returns.
#pragma once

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

class Program : public service::Program {
 public:
  // Creates and runs the integrated server once start-up has succeeded;
  // returns only when serving fails. Sets its reload in the Reloader while
  // it serves.
  using Server = std::function<common::Status(const execution::InitResult&, Reloader&)>;
  // Ends the process with a status once Execute has ended.
  using End = std::function<void(int)>;

  // `args` are the arguments after the program name.
  Program(std::vector<std::string> args, Server server, End end = service::EndProcess);

  // Starts Execute on a new thread; never fails.
  common::Status Start() override;
  // Reports success; listeners and connections end with the process.
  common::Status Stop() override;
  // Set under the service manager: a failed start-up or serving is then
  // reported through it and the process ends with status 1.
  void SetFailureReport(FailureReport report) override { report_ = std::move(report); }
  // The server takes the certificate and key files again for new TLS
  // handshakes (see RunIntegratedServer).
  void Reload() override { reloader_.Reload(); }

  // Init, then the integrated server; an error of the server is written to
  // the "error" logger. Returns the status the process ends with: 0 unless
  // start-up rejected the command line (2), or, under the service manager,
  // start-up or serving failed (1, after the failure report).
  int Execute();

 private:
  std::vector<std::string> args_;
  Server server_;
  End end_;
  FailureReport report_;
  Reloader reloader_;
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

// The integrated server with tidewire's features, served until it fails.
// Its reload reads nodeSSLCert and nodeSSLKey (the paths of start-up)
// again and serves new handshakes with them; "info" logs a reload,
// "error" a pair that fails to load (the previous one stays in use).
common::Status RunIntegratedServer(const execution::InitResult& init, Reloader& reloader);

}  // namespace tidewire
