/*
 * Serves the demo pages from memory, imitates the product's CGI and chat endpoints, and keeps a
 * list of events that tests can read back. Routes binds the handlers to one Product, which must
 * outlive the server that uses them. A chat question enters through GptRequest, which posts it to
 * tidewire together with the addresses and credentials that ChatCompletions and GptLink accept.
 * GptLink stores an answer under a number, and GptAnswer looks it up by that number. Handlers
 * share the events, the answers and the server's own URL, so access to these goes through one
 * mutex.
 */
#include "product.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "form.hpp"
#include "httpClient/http_client.hpp"

namespace demo {

namespace asio = boost::asio;
namespace json = common::json;
using common::http::JsonResponse;
using common::http::Request;
using common::http::Response;

const std::vector<User>& Users() {
  // Built once and never changed, so the pointers that FindUser returns stay valid until the
  // process ends, even across a co_await.
  static const std::vector<User> users = {
      {"sess-alice", "tok-alice", "alice", "user"},
      {"sess-bob", "tok-bob", "bob", "user"},
      {"sess-carol", "tok-carol", "carol", "user"},
      {"sess-guest", "tok-guest", "guest", "guest"},
  };
  return users;
}

namespace {

// Every meeting of the demo is led by this user.
constexpr std::string_view kPresenter = "alice";
// The access key that the demo's chat requests carry.
constexpr std::string_view kAccessKey = "demo-key";

const User* FindUser(std::string_view sessionId) {
  for (const User& user : Users())
    if (user.sessionId == sessionId) return &user;
  return nullptr;
}

std::string Text(const json::Object& object, std::string_view key) {
  auto it = object.find(key);
  // A missing key and a value that is not a string both give an empty string, so callers cannot
  // tell them from a field that was sent empty.
  if (it == object.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

Response Json(int status, const json::Object& object) {
  return JsonResponse(status, json::Encode(object));
}

std::string ContentType(const std::filesystem::path& path) {
  // The comparison is case-sensitive: "logo.png" becomes image/png, while "logo.PNG" falls through
  // to application/octet-stream.
  std::string ext = path.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json; charset=utf-8";
  return "application/octet-stream";
}

// The user of a CGI call: the "vczSid" cookie names the session, and the
// request must carry that session's token as a parameter with the value "1".
const User* CallingUser(const Request& request, const std::map<std::string, std::string>& params) {
  auto cookie = request.headers.Find("Cookie");
  if (!cookie) return nullptr;
  auto session = CookieValue(*cookie, "vczSid");
  if (!session) return nullptr;
  const User* user = FindUser(*session);
  if (!user) return nullptr;
  // The token is the parameter's name, not its value. With the cookie "vczSid=sess-alice" the
  // request needs "tok-alice=1"; "tok-bob=1" finds nothing under alice's token and gives nullptr.
  auto token = params.find(user->token);
  if (token == params.end() || token->second != "1") return nullptr;
  return user;
}

// A refused CGI call still goes out as HTTP 200, so the caller has to read "status" in the body to
// notice the failure.
Response NotOk(std::string message) {
  return Json(200, json::Object{{"status", "ng"}, {"message", std::move(message)}});
}

}  // namespace

Product::Product(ProductOptions options) : options_(std::move(options)) {}

// The port may be chosen only when the server starts to listen, so the URL arrives after
// construction. GptRequest builds its callback addresses from it and needs it set by then.
void Product::SetSelfUrl(std::string url) {
  std::lock_guard lock(mutex_);
  options_.selfUrl = std::move(url);
}

std::string Product::SelfUrl() const {
  std::lock_guard lock(mutex_);
  return options_.selfUrl;
}

// Takes the mutex itself, and std::mutex is not recursive: a caller that already holds it must
// release it first, as GptLink does by closing its inner block.
void Product::Record(json::Object event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

// Returns a copy made under the lock, so the caller can encode it while other handlers go on
// recording.
json::Array Product::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Reads each page into memory once, so a page changed on disk shows up only after the routes are
// built again. The handlers below capture this, which ties them to the lifetime of the Product.
common::Result<std::vector<integratedServer::HttpRoute>> Product::Routes() {
  std::vector<integratedServer::HttpRoute> routes;
  auto add = [&](std::string method, std::string path, integratedServer::Handler handler) {
    routes.push_back(
        {.methods = {std::move(method)}, .path = std::move(path), .handler = std::move(handler)});
  };
  namespace fs = std::filesystem;
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined gives false instead of an
  // exception, and ends in the same error as a missing directory.
  if (!fs::is_directory(options_.pagesDir, ec))
    return common::Error("pages directory not found: " + options_.pagesDir);
  for (const auto& entry : fs::recursive_directory_iterator(options_.pagesDir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Shared by the copies of the handler, so "/index.html" and "/" hold one text between them. A
    // response gets its own copy of it.
    auto body = std::make_shared<const std::string>(text.str());
    auto type = ContentType(entry.path());
    // The path is relative to the pages directory and uses forward slashes on any platform:
    // "js/app.js" below it is served as "/js/app.js".
    std::string path = "/" + fs::relative(entry.path(), options_.pagesDir).generic_string();
    // The coroutine reads body and type from the lambda object, not from its own frame, so the
    // stored handler must live until the coroutine has finished.
    integratedServer::Handler serve = [body, type](Request&) -> asio::awaitable<Response> {
      Response response;
      response.headers.Set("Content-Type", type);
      response.headers.Set("Cache-Control", "no-store");
      response.body = *body;
      co_return response;
    };
    add("GET", path, serve);
    if (path == "/index.html") add("GET", "/", serve);
  }
  if (ec) return common::Error("cannot read the pages: " + ec.message());

  add("POST", "/scripts/vcor/vcmeethook.exe", [this](Request& r) { return Webhook(r); });
  add("GET", "/scripts/vcor/vcviewer.exe", [this](Request& r) { return Viewer(r); });
  add("POST", "/scripts/vcor/vcgptlink.exe", [this](Request& r) { return GptLink(r); });
  add("POST", "/v1/chat/completions", [this](Request& r) { return ChatCompletions(r); });
  add("POST", "/demo/gpt-request", [this](Request& r) { return GptRequest(r); });
  add("GET", "/demo/gpt-answer", [this](Request& r) { return GptAnswer(r); });
  add("GET", "/demo/config", [this](Request&) -> asio::awaitable<Response> {
    co_return Json(200, json::Object{{"tidewire", options_.tidewireUrl}});
  });
  add("GET", "/events", [this](Request&) -> asio::awaitable<Response> {
    co_return Json(200, json::Object{{"events", Events()}});
  });
  return routes;
}

asio::awaitable<Response> Product::Webhook(Request& request) {
  auto decoded = json::DecodeObject(request.body);
  if (!decoded) co_return common::http::TextResponse(400, "not a JSON object");
  const json::Object& body = decoded.value();
  // Only this exact type is treated as a disconnect. Any other body, even one without a type, is
  // taken as an authentication request and allowed.
  if (Text(body, "type") == "connection.destroyed") {
    json::Object event{{"type", "connection.destroyed"},
                       {"client_id", Text(body, "client_id")},
                       {"connect_id", Text(body, "connect_id")}};
    // The metadata is copied as it came, whatever its JSON type, and the key is left out of the
    // event when the request has none.
    if (auto it = body.find("event_metadata"); it != body.end())
      event["event_metadata"] = it->value();
    Record(std::move(event));
    co_return Json(200, json::Object{});
  }
  // An authentication request: everybody is allowed in; the user id comes
  // back with the "connection.destroyed" event.
  std::string user = Text(body, "user_id");
  Record(json::Object{{"type", "auth"},
                      {"client_id", Text(body, "client_id")},
                      {"connect_id", Text(body, "connect_id")},
                      {"user_id", user},
                      {"role", Text(body, "role")}});
  co_return Json(
      200, json::Object{{"allowed", true}, {"event_metadata", json::Object{{"user_id", user}}}});
}

asio::awaitable<Response> Product::Viewer(Request& request) {
  auto params = ParseForm(request.query);
  if (!params) co_return NotOk("bad query");
  // operator[] adds an empty entry for an absent parameter, so a call without "cmd" is recorded
  // with an empty command and, for a known user, ends at "unknown command".
  std::string cmd = (*params)["cmd"];
  const User* user = CallingUser(request, *params);
  // Recorded before the user is checked, so refused calls appear in the events too, with an empty
  // user_id. The session and token themselves are not put in the event.
  Record(json::Object{{"type", "vcviewer"}, {"cmd", cmd}, {"user_id", user ? user->id : ""}});
  if (!user) co_return NotOk("unknown session or token");

  if (cmd == "svwrlogindetail")
    co_return Json(200,
                   json::Object{{"status", "ok"}, {"id", user->id}, {"user_type", user->type}});
  if (cmd == "svwrmeetingdetail") {
    // The id is not looked up: any non-empty one gives a meeting in progress, for example "7"
    // gives the data_id "doc-7".
    std::string id = (*params)["id"];
    if (id.empty() || (*params)["module"].empty()) co_return NotOk("module and id are required");
    co_return Json(200, json::Object{{"status", "ok"},
                                     {"data_id", "doc-" + id},
                                     {"presenter_id", kPresenter},
                                     {"current_status", "begin"}});
  }
  if (cmd == "svwrmeetingparticipantslist") {
    json::Array items;
    // Guests are left out, so the list holds alice, bob and carol.
    for (const User& u : Users())
      if (u.type != "guest") items.push_back(json::Object{{"id", u.id}});
    co_return Json(200, json::Object{{"status", "ok"}, {"list", json::Object{{"item", items}}}});
  }
  co_return NotOk("unknown command");
}

asio::awaitable<Response> Product::GptLink(Request& request) {
  auto params = ParseForm(request.body);
  if (!params) co_return NotOk("bad form");
  const User* user = CallingUser(request, *params);
  if (!user || (*params)["cmd"] != "gptcontentsend") {
    Record(json::Object{{"type", "vcgptlink"}, {"stored", false}});
    co_return NotOk("unknown session, token or command");
  }
  std::string id;
  {
    // The number is taken and the answer stored under one lock, so simultaneous calls get
    // different ids. The first answer is "1". The answer is in the map before its id appears in an
    // event or a response.
    std::lock_guard lock(mutex_);
    id = std::to_string(nextAnswer_++);
    answers_[id] = Answer{(*params)["content"], (*params)["failure"]};
  }
  Record(json::Object{{"type", "vcgptlink"},
                      {"stored", true},
                      {"id", id},
                      {"user_id", user->id},
                      {"failure", (*params)["failure"]}});
  co_return Json(200, json::Object{{"status", "ok"}, {"id", id}});
}

asio::awaitable<Response> Product::ChatCompletions(Request& request) {
  if (request.headers.Get("Authorization") != fmt::format("Bearer {}", kAccessKey)) {
    Record(json::Object{{"type", "chat"}, {"authorized", false}});
    json::Object error{
        {"code", "invalid_api_key"}, {"message", "Incorrect API key provided."}, {"param", ""}};
    co_return Json(401, json::Object{{"error", error}});
  }
  auto decoded = json::DecodeObject(request.body);
  if (!decoded) co_return Json(400, json::Object{{"error", json::Object{{"message", "bad JSON"}}}});
  // The last message with the role "user" wins. For system, user "A", assistant "B", user "C", the
  // question becomes "C" and count is 4. Without a "messages" array the question stays empty and
  // count is 0.
  std::string question, model = Text(decoded.value(), "model");
  std::size_t count = 0;
  if (auto it = decoded.value().find("messages");
      it != decoded.value().end() && it->value().is_array()) {
    for (const auto& message : it->value().as_array()) {
      ++count;
      if (message.is_object() && Text(message.as_object(), "role") == "user")
        question = Text(message.as_object(), "content");
    }
  }
  // Recorded before the delay, so a test can see that the request arrived while its answer is
  // still pending.
  Record(json::Object{{"type", "chat"},
                      {"authorized", true},
                      {"model", model},
                      {"messages", static_cast<double>(count)}});

  // Thinking takes a moment, as it does with the real service.
  asio::steady_timer timer(co_await asio::this_coro::executor, options_.gptDelay);
  // Suspends only this coroutine, so the thread can serve other requests during the delay.
  co_await timer.async_wait(asio::use_awaitable);

  json::Object message{{"role", "assistant"},
                       {"content", "The demo assistant heard: \"" + question + "\""}};
  json::Object choice{{"index", 0.0}, {"finish_reason", "stop"}, {"message", message}};
  // Fixed figures, not counted from the text; they only have to add up, 9 + 7 = 16.
  json::Object usage{{"completion_tokens", 9.0}, {"prompt_tokens", 7.0}, {"total_tokens", 16.0}};
  co_return Json(200, json::Object{{"id", "chatcmpl-demo"},
                                   {"object", "chat.completion"},
                                   {"created", 1767225600.0},
                                   {"model", model},
                                   {"choices", json::Array{choice}},
                                   {"usage", usage}});
}

asio::awaitable<Response> Product::GptRequest(Request& request) {
  auto decoded = json::DecodeObject(request.body);
  if (!decoded) co_return Json(400, json::Object{{"error", "not a JSON object"}});
  // The session comes from the JSON body here, not from the cookie. A missing one becomes an empty
  // string, which matches no user and gives 403.
  const User* user = FindUser(Text(decoded.value(), "session"));
  if (!user) co_return Json(403, json::Object{{"error", "unknown session"}});

  // The conversation travels newest first: tidewire turns it around.
  json::Array messages{
      json::Object{{"from", "user"}, {"content", Text(decoded.value(), "question")}},
      json::Object{{"from", "system"}, {"content", "You are the demo assistant."}}};
  // The session and token are the pair that CallingUser checks when GptLink is called, and the
  // access key is the one that ChatCompletions compares.
  json::Object data{{"url", SelfUrl() + "/scripts/vcor/vcgptlink.exe"},
                    {"session", user->sessionId},
                    {"token", user->token},
                    {"endpoint", SelfUrl() + "/v1/chat/completions"},
                    {"access_key", kAccessKey},
                    {"model", "demo-model"},
                    {"messages", messages}};
  httpClient::Request post;
  post.method = "POST";
  post.url = options_.tidewireUrl + "/gpt-content-send";
  post.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // The escaped JSON is the entire body, with no field name and "=" in front of it.
  post.body = FormEscape(json::Encode(json::Object{{"data", data}}));
  auto call = options_.tidewire(std::move(post));
  auto answer = co_await std::move(call);
  // 502 means that no response came from tidewire. Once there is one, the page gets HTTP 200
  // whatever its status was, and finds the real status in the "status" field.
  if (!answer) co_return Json(502, json::Object{{"error", answer.error().text}});
  co_return Json(200, json::Object{{"status", static_cast<double>(answer.value().status)},
                                   {"body", answer.value().body}});
}

asio::awaitable<Response> Product::GptAnswer(Request& request) {
  auto params = ParseForm(request.query);
  // A bad query or a missing id looks up the empty string. Stored ids start at "1", so this ends
  // in the 404 below.
  std::string id = params ? (*params)["id"] : "";
  // Held until the response is built, because the iterator points into the shared map. Nothing is
  // awaited meanwhile, so the coroutine does not suspend with the mutex locked.
  std::lock_guard lock(mutex_);
  auto it = answers_.find(id);
  if (it == answers_.end()) co_return Json(404, json::Object{{"error", "no such answer"}});
  co_return Json(
      200,
      json::Object{{"id", id}, {"content", it->second.content}, {"failure", it->second.failure}});
}

}  // namespace demo
