/*
 * Runs the integrated server inside the test process. Start writes the test's settings to a file
 * in a temporary directory, refills the process-wide store and loggers through PrepareProcess,
 * builds the server's options from that store and serves on a thread of its own. Two promises
 * carry news back to Start: one gets the port once the server listens, the other is set when Serve
 * returns. Stop joins the thread before it hands out Serve's result, and the destructor calls Stop
 * before it removes the directory.
 */
#include "test_server.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "config/config.hpp"
#include "config/websocket_log.hpp"
#include "execution/outbound.hpp"
#include "execution/serve.hpp"
#include "execution/settings.hpp"
#include "logger/logger.hpp"

namespace testsupport {

common::Status PrepareProcess(const std::string& configPath, const std::string& logDir) {
  config::Config& store = config::Store();
  store.Clear();
  config::SetDefaults(store);
  if (common::Status loaded = store.Load(configPath, "="); !loaded) return loaded;
  // Both paths are set after the load, so pairs for them in the file don't win over the caller's
  // arguments.
  store.Set(config::key::kConfigPath, configPath);
  store.Set(config::key::kLogDir, logDir);
  config::DeriveValues(store);
  logger::ResetForTest();
  logger::SetDetailedWebSocketLog(config::DetailedWebSocketLog(store));
  for (auto [name, file] : {std::pair{"info", "rserver.log"}, std::pair{"error", "error.log"},
                            std::pair{"ws", "websocket.log"}, std::pair{"http", "http.log"}}) {
    if (common::Status made = logger::CreateLogger(name, logDir, file, "", ""); !made) return made;
  }
  return common::Ok();
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so a zero timeout still gives it one try, and it
  // gets a last try after the final sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TestServer::TestServer(TestServerOptions options) : options_(std::move(options)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tidewire-test-XXXXXX").string();
  // mkdtemp fills in the X's within pattern's own buffer, or returns null; dir_ then stays empty,
  // which Start reports and the destructor takes as nothing to remove.
  if (char* made = ::mkdtemp(pattern.data())) dir_ = made;
  logDir_ = dir_ + "/log";
  configPath_ = dir_ + "/rserver.conf";
}

namespace {
// Servers that have run stay allocated until the process ends: a test's
// features may outlive the TestServer, and with them outbound clients that
// keep the executor of the server's io_context.
void KeepUntilExit(std::unique_ptr<integratedServer::IntegratedServer> server) {
  // Held through a pointer, the vector isn't destroyed with the other statics, so the servers in
  // it aren't either.
  static auto* kept = new std::vector<std::unique_ptr<integratedServer::IntegratedServer>>();
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(server));
}
}  // namespace

TestServer::~TestServer() {
  (void)Stop();
  if (started_) KeepUntilExit(std::move(server_));
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

common::Status TestServer::Start(std::chrono::milliseconds timeout) {
  if (dir_.empty()) return common::Error("cannot create a temporary directory");
  std::map<std::string, std::string> pairs = options_.config;
  // Adds the pair only when the test gave no nodePort of its own.
  pairs.try_emplace("nodePort", "0");
  {
    // The block ends the stream's life, so the text is flushed before PrepareProcess reads the
    // file.
    std::ofstream out(configPath_, std::ios::binary);
    for (const auto& [key, value] : pairs) out << key << "=" << value << "\n";
    out << options_.extraConfigText;
  }
  if (common::Status prepared = PrepareProcess(configPath_, logDir_); !prepared) return prepared;

  // The options as start-up builds them from the settings, then the test's.
  const config::Config& settings = config::Store();
  auto listening = std::make_shared<std::promise<unsigned short>>();
  integratedServer::IntegratedServerOptions serverOptions =
      execution::ServerOptionsFromConfig(settings);
  // Invalid ChatGPT settings end the start as they end tidewire's start-up.
  if (auto gpt = execution::GptClientOptions(settings); !gpt) return result_ = gpt.error();
  // From here the test's fields replace what the settings gave, so a listen address in
  // options_.config, for example, has no effect.
  serverOptions.context = options_.context;
  serverOptions.hub = options_.hub;
  serverOptions.timeouts = options_.timeouts;
  serverOptions.threads = options_.threads;
  serverOptions.listenAddress = options_.listenAddress;
  serverOptions.onPortAttempt = options_.onPortAttempt;
  serverOptions.drain = options_.drain;
  serverOptions.readinessChecks = options_.readinessChecks;
  serverOptions.onListening = [listening](unsigned short port) { listening->set_value(port); };
  server_ = integratedServer::IntegratedServer::New(options_.features.List(), serverOptions);

  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  std::future<unsigned short> port = listening->get_future();
  runner_ = std::thread([this, finished, writeBack = execution::PortWriteBackFromConfig(settings)] {
    // Start and Stop read this result only after joining the thread, so it needs no lock.
    result_ = execution::Serve(*server_, writeBack);
    finished->set_value();
  });
  started_ = true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (port.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
      port_ = port.get();
      return common::Ok();
    }
    // Looking at both futures in turn lets Start end soon after Serve fails, not only at the
    // deadline.
    if (done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
      runner_.join();
      // The thread is joined already; the flag keeps Stop from joining it again.
      stopped_ = true;
      if (!result_) return result_;
      return common::Error("Run returned before listening");
    }
  }
  // The thread still runs here and started_ is set, so Stop or the destructor ends it.
  return common::Error("the server did not start listening in time");
}

common::Status TestServer::Stop() {
  if (!started_ || stopped_) return result_;
  stopped_ = true;
  server_->Stop();
  runner_.join();
  return result_;
}

std::string TestServer::Url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::string TestServer::ReadFile(const std::string& path) const {
  // A file that can't be opened puts nothing into text, so the result is empty.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TestServer::ReadLog(const std::string& file) const {
  return ReadFile(logDir_ + "/" + file);
}

}  // namespace testsupport
