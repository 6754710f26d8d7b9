// "connect" and the end of a connection.
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>

#include "common/query.hpp"
#include "logger/error_log.hpp"
#include "logger/logger.hpp"
#include "mapper/mapper.hpp"
#include "webmeeting/mask.hpp"
#include "webmeeting/notice.hpp"
#include "webmeeting/session_state.hpp"
#include "webmeeting/unique_id.hpp"
#include "webmeeting/websocket_api.hpp"

namespace webmeeting {
namespace {

namespace json = common::json;

// A missing key and a value that is not a string both give empty text, so these parameters never
// fail "connect" at this point.
std::string OptionalString(const Object& message, std::string_view key) {
  auto value = mapper::GetStringFromMap(key, message);
  return value ? std::move(*value) : std::string();
}

// The message for the "auth_error" line: "metadata" masked, and session ids
// and tokens wherever they are.
std::string MaskedMessage(const Object& message) {
  Object copy = message;
  // Only a key that is present is masked, so the log still shows when "metadata" was missing.
  if (copy.contains("metadata")) copy["metadata"] = kMask;
  return MaskSecrets(json::Encode(copy));
}

// The request parameters for the info log: session id and token masked.
std::string MaskedParams(Object params, const Object& metadata) {
  Object masked = metadata;
  for (const char* key : {"session", "token"})
    if (masked.contains(key)) masked[key] = kMask;
  // The parameters carry "metadata" as encoded text, in which single keys cannot be replaced. It
  // is therefore encoded again here from the masked object.
  params["metadata"] = json::Encode(masked);
  return json::Encode(params);
}

}  // namespace

boost::asio::awaitable<HandlerResult> Connect(const Context& context, const SessionPtr& session,
                                              const Object& message) {
  // A bad "connect_id" is refused before the deadline is stopped, so the deadline keeps running
  // and the client may send "connect" again until it passes.
  auto connectID = mapper::GetStringFromMap("connect_id", message);
  if (!connectID || connectID->empty()) {
    logger::Printf("error", "auth_error: [{}]", MaskedMessage(message));
    common::Error error =
        connectID ? common::Error("key [connect_id] is empty.") : connectID.error();
    co_return HandlerResult::Fail(Reply::Failure("DATA_INVALID", "connect"), std::move(error));
  }
  std::string userID = OptionalString(message, "user_id");
  std::string role = OptionalString(message, "role");
  std::string metadata = OptionalString(message, "metadata");
  // The client id is made here for each accepted message and not taken from it; it becomes the key
  // of the connection in the registry.
  std::string clientID = NewClientID();

  // A connection whose deadline has passed (it is closing then), or that
  // is closing for any other reason, is neither authenticated nor
  // registered.
  auto closing = [] {
    return HandlerResult::Fail(Reply::Failure("DATA_INVALID", "connect"),
                               logger::ErrorWithLog("connect error: this connection is closing."));
  };
  if (session->Closing()) co_return closing();
  // Stopping the deadline also admits one "connect" per session: a second one finds it no longer
  // running and is refused, even while the first still waits for the webhook or after it failed.
  // The inner test on Closing tells a deadline that has passed from such a repeated message.
  if (session->StopAuthDeadline() != integratedServer::AuthDeadline::kRunning) {
    if (session->Closing()) co_return closing();
    co_return HandlerResult::Fail(
        Reply::Failure("DATA_INVALID", "connect"),
        logger::ErrorWithLog("connect error: this connection has already sent connect."));
  }

  // The coroutine is suspended here without the registry lock, so other sessions carry on while
  // the webhook answers.
  auto authResult = co_await Auth(context, *connectID, clientID, userID, role, metadata);
  if (!authResult.answer)
    co_return HandlerResult::Fail(std::move(authResult.reply), std::move(authResult.error));
  // The browser may have left (or been replaced) while the webhook answered.
  if (session->Closing()) co_return closing();

  // Filled in before the registry can hand the session to anyone else.
  auto* state = session->StateAs<SessionState>();
  if (!state) throw std::logic_error("web meeting: \"connect\" on a session never connected");
  // Kept for Disconnect, which sends it back with "connection.destroyed". When the answer has no
  // such object the field is cleared and no event is sent.
  auto eventMetadata = authResult.answer->find("event_metadata");
  if (eventMetadata != authResult.answer->end() && eventMetadata->value().is_object())
    state->EventMetaData = eventMetadata->value().get_object();
  else
    state->EventMetaData.reset();
  state->ConnectID = *connectID;
  state->ClientID = clientID;
  state->Role = role;

  // The reply is queued while the registry is locked: a same-user
  // connection that replaces this one later closes it only after the reply.
  auto replyWithQuality = [&session](const Meeting& joined) {
    Reply reply = Reply::OfType("connect");
    reply.SetRaw("data", EncodeVideoQuality(joined.VideoQuality));
    // "result" has to be set here, because Connect returns Replied() and Answer then writes
    // nothing.
    reply.Set("result", common::json::Value("ok"));
    session->Write(reply.Encode());
  };
  SaveConnection(*context.dataset, session, *connectID, clientID, userID, role, replyWithQuality);

  Object data;
  data["SID_USER"] = userID;
  data["client_id"] = clientID;
  data["cmd"] = "update_member_connection";
  data["type"] = "connect";
  Object notice;
  notice["data"] = std::move(data);
  // Posted work runs after this call and perhaps after the coroutine has ended, so it owns the
  // notice, the id and a share of the registry rather than referring to locals.
  boost::asio::post(session->Executor(), [dataset = context.dataset, notice = std::move(notice),
                                          connectID = *connectID] {
    // SaveConnection has released its exclusive lock by now; the notice only needs the registry to
    // stay unchanged while the members are looked up.
    std::shared_lock lock(dataset->Mutex);
    ToMeeting(*dataset, notice, connectID);
  });
  co_return HandlerResult::Replied();
}

// Turns the client's metadata into the webhook's parameters and its answer into an AuthResult.
// `answer` is set only when the webhook allowed the connection; otherwise `reply` and `error` are
// filled and Connect passes them on as they are.
boost::asio::awaitable<AuthResult> Auth(const Context& context, const std::string& connectID,
                                        const std::string& clientID, const std::string& userID,
                                        const std::string& role, const std::string& metadata) {
  auto fail = [](Reply reply, common::Error error) {
    return AuthResult{std::nullopt, std::move(reply), std::move(error)};
  };
  auto parsed = json::DecodeObject(metadata);
  if (!parsed)
    co_return fail(Reply::OfType("connection"), logger::ErrorWithLog(parsed.error().text));
  Object escaped = *parsed;
  // Both keys must be present as strings, or the webhook is not called at all. Other metadata
  // members are passed on unchanged.
  for (const char* key : {"session", "token"}) {
    auto value = mapper::GetStringFromMap(key, *parsed);
    if (!value)
      co_return fail(Reply::OfType("connection"), logger::ErrorWithLog(value.error().text));
    escaped[key] = common::QueryEscape(*value);
  }

  Object params;
  params["client_id"] = clientID;
  params["connect_id"] = common::QueryEscape(connectID);
  params["metadata"] = json::Encode(escaped);
  params["multistream"] = false;
  params["role"] = role;
  params["user_id"] = userID;

  auto answer = co_await AccessToWebhook(context.transport, context.webhookURL, params);
  if (!answer)
    co_return fail(Reply::Failure("AUTH_WEBHOOK_FAILURE", "connection"),
                   logger::ErrorWithLog(answer.error().text));

  // An answer whose "allowed" is missing or not a boolean counts as a failure, not as a refusal
  // with a reason.
  auto allowed = mapper::GetBooleanFromMap("allowed", *answer);
  if (!allowed)
    co_return fail(Reply::OfType("connection"), logger::ErrorWithLog(allowed.error().text));

  logger::Printf("info", "webhook authentication:\n\t\tresponse: {}\n\t\tparams: {}\n\t\turl: {}",
                 json::Encode(*answer), MaskedParams(params, escaped), context.webhookURL);

  if (*allowed) co_return AuthResult{std::move(*answer), Reply{}, common::Error{}};

  // A refusal gives the webhook's own "reason" to the client. Without a string there, the client
  // gets "unknown" and the log tells what was wrong with the key.
  auto reason = mapper::GetStringFromMap("reason", *answer);
  if (reason) co_return fail(Reply::Failure(*reason, "connect"), logger::ErrorWithLog(*reason));
  co_return fail(Reply::Failure("unknown", "connect"), logger::ErrorWithLog(reason.error().text));
}

void SaveConnection(Dataset& dataset, const SessionPtr& session, const std::string& connectID,
                    const std::string& clientID, const std::string& userID, const std::string& role,
                    const std::function<void(const Meeting&)>& registered) {
  // Held to the end of the function, so no other thread sees a connection without its meeting, or
  // a user with both the old and the new connection.
  std::unique_lock lock(dataset.Mutex);
  dataset.PutConnection(clientID, Connection{session, connectID});
  // Indexing creates an empty slot for a meeting not seen before, and the next line fills it; the
  // first connection thus creates the meeting.
  auto& slot = dataset.Meetings[connectID];
  if (!slot) slot = std::make_shared<Meeting>();
  Meeting& found = *slot;

  found.AddMember(clientID, role);

  // A meeting keeps one connection per user: the older one is closed and
  // its links dropped; its own disconnect removes the rest later.
  std::optional<std::string> replaced;
  for (const auto& [otherClient, otherUser] : found.UserIDMap) {
    if (otherUser != userID) continue;
    replaced = otherClient;
    auto* connection = dataset.FindConnection(otherClient);
    // The older client may have no connection entry left; its user and link entries are still
    // dropped below.
    if (!connection) break;
    // The older session's Disconnect needs the lock held here, so its clean-up can only run once
    // the new connection is fully registered.
    connection->Session->Close();
  }
  if (replaced) {
    // Erasing waits until the loop is over, because removing the entry inside it would invalidate
    // the iterator. Both the old client's own link list and the entries other members hold toward
    // it go.
    found.UserIDMap.erase(*replaced);
    std::erase_if(found.WebRTCStatus, [&](const WebRTCStatus& s) { return s.ID == *replaced; });
    for (auto& status : found.WebRTCStatus) status.OfferTo.erase(*replaced);
  }

  found.UserIDMap[clientID] = userID;
  WebRTCStatus status;
  status.ID = clientID;
  // The newcomer gets a ready link toward each member already listed, and is appended only
  // afterwards, so it never lists itself. Members already present get no entry for it, so each
  // pair has a single entry, held by the later one. When A, B and C join in turn, A holds none, B
  // holds A, and C holds A and B.
  for (const auto& other : found.WebRTCStatus) status.OfferTo.emplace(other.ID, kReady);
  found.WebRTCStatus.push_back(std::move(status));
  if (registered) registered(found);
}

boost::asio::awaitable<void> Disconnect(const Context& context, const SessionPtr& session) {
  const SessionState& info = SessionState::Of(*session);
  {
    auto& dataset = *context.dataset;
    std::unique_lock lock(dataset.Mutex);
    // Both ids are empty until Connect has passed authentication, so a session that never got that
    // far has nothing to remove here.
    if (!info.ClientID.empty() && !info.ConnectID.empty()) {
      auto* found = dataset.FindMeeting(info.ConnectID);
      if (!found) {
        logger::ErrorWithLogf("DisconnectError: meeting information is not found: connectID: [{}]",
                              info.ConnectID);
        // Nothing of a closed connection stays in the registry.
        dataset.EraseConnection(info.ClientID);
        co_return;
      }
      Object stop;
      stop["client_id"] = info.ClientID;
      stop["reconnect"] = false;
      // Peers are told before the member is deleted: the call gets only the two ids and has to
      // find the links in the registry.
      stop["type"] = "stop_webrtc";
      (void)ToUsersDuringWebRTC(dataset, stop, info.ClientID, info.ConnectID);
      Delete(*found, info.ClientID);
      dataset.EraseConnection(info.ClientID);
      // The last member leaving removes the meeting, and with it the stored video quality. `found`
      // must not be used after this.
      if (found->Chair.empty() && found->Normal.empty()) dataset.Meetings.erase(info.ConnectID);
    }
  }
  // Reached with the registry lock released. Without metadata from the webhook there is no event
  // to send.
  if (!info.EventMetaData) co_return;
  Object event;
  event["client_id"] = info.ClientID;
  event["connect_id"] = info.ConnectID;
  event["event_metadata"] = *info.EventMetaData;
  event["type"] = "connection.destroyed";
  // Start has to come before Queue, since the queue may not have been started by an earlier
  // disconnect.
  context.events->Start(co_await boost::asio::this_coro::executor);
  context.events->Queue(json::Encode(event));
}

}  // namespace webmeeting
