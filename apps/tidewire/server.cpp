// The one place where the entry point reaches the integrated server: the
// list of tidewire's features, and the server built from the settings. A
// session goes to the first feature whose protocol it offers, so web
// meeting ("echo-protocol") comes before GPT collaboration; the smart viewer
// takes every other session.
#include "cluster/node.hpp"
#include "config/config.hpp"
#include "config/tls_settings.hpp"
#include "execution/cluster_settings.hpp"
#include "execution/outbound.hpp"
#include "execution/serve.hpp"
#include "execution/settings.hpp"
#include "gptcollaboration/feature.hpp"
#include "integratedServer/integrated_server.hpp"
#include "logger/logger.hpp"
#include "program.hpp"
#include "smartviewer/feature.hpp"
#include "webmeeting/feature.hpp"

namespace tidewire {

integratedServer::FeatureList Features(FeatureOptions options) {
  return {std::make_shared<webmeeting::Feature>(std::move(options.webMeeting)),
          std::make_shared<gptcollaboration::Feature>(std::move(options.gptCollaboration)),
          std::make_shared<smartviewer::Feature>(std::move(options.smartViewer))};
}

namespace {

// The certificate and key files read again (the paths of start-up: the
// store is not read from the file again) for new TLS handshakes.
void ReloadCertificate(integratedServer::IntegratedServer& server, bool tls) {
  if (!tls) {
    logger::Print("info",
                  "Certificate reload: nothing to do, the server runs without TLS (a restart "
                  "with nodeSSLCert and nodeSSLKey starts it).");
    return;
  }
  common::tls::TlsSetup setup = config::GetTLSConfig(config::Store());
  if (common::Status reloaded = server.ReloadTls(setup); !reloaded) {
    logger::Printf("error", "Certificate reload failed, the previous certificate stays in use: {}",
                   reloaded.error().text);
    return;
  }
  logger::Printf("info", "Certificate reloaded: new TLS handshakes use {} ({}).",
                 setup.config->certificatePath, common::tls::DescribeCertificate(*setup.config));
}

}  // namespace

common::Status RunIntegratedServer(const execution::InitResult&, ServerControl& control) {
  const config::Config& settings = config::Store();
  // Built in the order in which reading the settings logs: the ICE server
  // list, the allow-list, the drain window and the ChatGPT settings (whose
  // failures end here).
  FeatureOptions features{
      .webMeeting = execution::WebMeetingOptionsFromConfig(settings),
      .gptCollaboration = execution::GptCollaborationOptionsFromConfig(settings),
      .smartViewer = execution::SmartViewerOptionsFromConfig(settings)};
  integratedServer::IntegratedServerOptions options = execution::ServerOptionsFromConfig(settings);
  auto window = execution::DrainWindowFromConfig(settings);
  if (!window) return window.error();
  options.drain.window = *window;
  auto outbound = execution::OutboundFromConfig(settings, options.tls);
  if (!outbound) return outbound.error();
  options.context = outbound->context;
  auto clustered = execution::ClusterFromConfig(settings);
  if (!clustered) return clustered.error();
  // With nodeRedisURL: a node of the cluster, ready only while joined.
  std::shared_ptr<cluster::Node> node;
  if (*clustered) {
    node = cluster::Node::Create(outbound->context->get_executor(), **clustered, {},
                                 [](const std::string& line) { logger::Print("info", line); });
    options.readinessChecks.push_back({"redis", [node] { return node->Failure(); }});
  }
  // Ready for the service manager once the port is open.
  options.onListening = [&control](unsigned short) { control.Ready(); };
  features.webMeeting.transport = outbound->Cgi();
  features.webMeeting.executor = outbound->context->get_executor();
  features.gptCollaboration.gpt = outbound->Gpt();
  features.gptCollaboration.cgi = outbound->Cgi();
  features.smartViewer.transport = outbound->Cgi();
  features.gptCollaboration.peers = node;
  bool tls = options.tls.config != nullptr;
  auto server = integratedServer::IntegratedServer::New(Features(std::move(features)), options);
  // Joins once the features have subscribed to their topics.
  if (node) node->Start();
  // (The server is never freed: see below.)
  control.StopWith([running = server.get()] { running->Stop(); },
                   std::chrono::duration_cast<std::chrono::milliseconds>(options.drain.Limit()));
  control.Reloads().Set([running = server.get(), tls] { ReloadCertificate(*running, tls); });
  // Cleared when serving ends, on every way out.
  struct Clear {
    Reloader& reloader;
    ~Clear() { reloader.Set({}); }
  } clear{control.Reloads()};
  common::Status served = execution::Serve(*server, execution::PortWriteBackFromConfig(settings));
  if (node) {
    // The io_context has stopped: the node's traces go through a
    // connection of their own; they would expire by themselves anyway.
    common::Status left =
        cluster::RemoveNode((*clustered)->address, node->Id(), std::chrono::milliseconds(1000));
    logger::Printf("info", "Left the cluster as node {}{}.", node->Id(),
                   left ? "" : " (its key expires by itself: " + left.error().text + ")");
  }
  // The process ends next. Work that a stop's deadline left behind (a call
  // still under way) stays on the io_context and may still reach the
  // server, its features and clients: they stay allocated until then.
  struct Kept {
    std::unique_ptr<integratedServer::IntegratedServer> server;
    execution::Outbound outbound;
    std::shared_ptr<cluster::Node> node;
  };
  (void)new Kept{std::move(server), std::move(*outbound), std::move(node)};
  return served;
}

}  // namespace tidewire
