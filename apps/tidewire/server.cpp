// The one place where the entry point reaches the integrated server: the
// list of tidewire's features, and the server built from the settings. A
// session goes to the first feature whose protocol it offers, so web
// meeting ("echo-protocol") comes before GPT collaboration; the smart viewer
// takes every other session.
#include "config/config.hpp"
#include "execution/outbound.hpp"
#include "execution/serve.hpp"
#include "execution/settings.hpp"
#include "gptcollaboration/feature.hpp"
#include "integratedServer/integrated_server.hpp"
#include "program.hpp"
#include "smartviewer/feature.hpp"
#include "webmeeting/feature.hpp"

namespace tidewire {

integratedServer::FeatureList Features(FeatureOptions options) {
  return {std::make_shared<webmeeting::Feature>(std::move(options.webMeeting)),
          std::make_shared<gptcollaboration::Feature>(std::move(options.gptCollaboration)),
          std::make_shared<smartviewer::Feature>(std::move(options.smartViewer))};
}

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
  // Ready for the service manager once the port is open.
  options.onListening = [&control](unsigned short) { control.Ready(); };
  features.webMeeting.transport = outbound->Cgi();
  features.gptCollaboration.gpt = outbound->Gpt();
  features.gptCollaboration.cgi = outbound->Cgi();
  features.smartViewer.transport = outbound->Cgi();
  auto server = integratedServer::IntegratedServer::New(Features(std::move(features)), options);
  // (The server is never freed: see below.)
  control.StopWith([running = server.get()] { running->Stop(); },
                   std::chrono::duration_cast<std::chrono::milliseconds>(options.drain.Limit()));
  common::Status served = execution::Serve(*server, execution::PortWriteBackFromConfig(settings));
  // The process ends next. Work that a stop's deadline left behind (a call
  // still under way) stays on the io_context and may still reach the
  // server, its features and clients: they stay allocated until then.
  struct Kept {
    std::unique_ptr<integratedServer::IntegratedServer> server;
    execution::Outbound outbound;
  };
  (void)new Kept{std::move(server), std::move(*outbound)};
  return served;
}

}  // namespace tidewire
