// The signalling handlers: relay of offers, answers and candidates, link
// states, video quality and the await request/response relay.
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <mutex>
#include <shared_mutex>

#include "common/json_raw.hpp"
#include "logger/error_log.hpp"
#include "logger/logger.hpp"
#include "mapper/mapper.hpp"
#include "webmeeting/mask.hpp"
#include "webmeeting/notice.hpp"
#include "webmeeting/session_state.hpp"
#include "webmeeting/websocket_api.hpp"

namespace webmeeting {
namespace {

namespace json = common::json;

// Error texts quote the client's message, so session ids and tokens are masked before it reaches
// the log.
std::string MessageText(const Object& message) {
  return MaskSecrets(json::Encode(message));
}

// Expects an error that is already logged or that the caller wants Answer to log; it writes
// nothing itself.
HandlerResult DataInvalid(std::string_view type, common::Error error) {
  return HandlerResult::Fail(Reply::Failure("DATA_INVALID", type), std::move(error));
}

// The sender's user id in its meeting, or the empty text.
std::string UserIDOf(const Meeting& found, const std::string& clientID) {
  auto it = found.UserIDMap.find(clientID);
  return it == found.UserIDMap.end() ? std::string() : it->second;
}

}  // namespace

// The result points into `message` and is not a copy, so it is valid only as long as the message;
// handlers copy the object before posting it.
common::Result<const Object*> GetDataObject(const Object& message) {
  auto param = mapper::GetMapFromMap("param", message);
  if (!param) return logger::ErrorWithLog(param.error().text);
  auto data = mapper::GetMapFromMap("data", **param);
  if (!data) return logger::ErrorWithLog(data.error().text);
  return *data;
}

namespace {

// The relay of an offer, answer or candidate to the peer named by
// "client_id", from a message either decoded or read in place: `target` is
// "client_id" when it is a string, `appendData` writes "data" (its value
// when an object, else null; about `dataSize` bytes, when known) and
// `messageText` gives the message for error texts.
template <class AppendData, class MessageText>
HandlerResult Relay(const Context& context, const SessionPtr& session, const std::string& action,
                    const common::Result<std::string>& target, AppendData&& appendData,
                    MessageText&& messageText, std::size_t dataSize = 0) {
  const auto& dataset = *context.dataset;
  // A shared lock is enough, as the relay changes no registry entry. It is held until the frame is
  // written, so the target's connection cannot be removed in between.
  std::shared_lock lock(dataset.Mutex);
  const std::string& senderConnectID = SessionState::Of(*session).ConnectID;
  const auto* found = dataset.FindMeeting(senderConnectID);
  if (!found)
    return DataInvalid(action, logger::ErrorWithLogf("{} error: [{}]", action, messageText()));
  // The lookup error is not quoted; only whether there is a target matters. RelayInPlace relies on
  // this and passes a placeholder error.
  if (!target)
    return DataInvalid(action, logger::ErrorWithLogf("{} error: [{}]", action, messageText()));
  const auto* connection = dataset.FindConnection(*target);
  if (!connection)
    return DataInvalid(
        action, logger::ErrorWithLogf("{} error: client_id [{}] is not present", action, *target));
  const std::string& targetConnectID = SessionState::Of(*connection->Session).ConnectID;
  // Client ids are looked up across all meetings, so this comparison is what keeps a relay inside
  // the sender's meeting.
  if (targetConnectID != senderConnectID)
    return DataInvalid(
        action, logger::ErrorWithLogf(
                    "{} error : cannot communicate to different channels. from: [{}] to: [{}]",
                    action, senderConnectID, targetConnectID));

  const std::string& senderClientID = SessionState::Of(*session).ClientID;
  bool isOffer = action == "offer";
  if (isOffer) {
    // Only the sender's own entry counts. When the sender has no status, or no entry for this
    // peer, the offer goes through.
    if (const auto* own = found->FindStatus(senderClientID)) {
      auto it = own->OfferTo.find(*target);
      if (it != own->OfferTo.end() && it->second == kOffered)
        return HandlerResult::Fail(Reply::Failure("ALREADY_OFFER", "offer"),
                                   logger::ErrorWithLogf("state error : [{}]", it->second));
    }
  }

  // Members in ascending key order.
  std::string frame;
  // Just a size hint to avoid reallocation: 128 bytes stand for the keys, the action and the user
  // id, and a longer frame still grows as needed.
  frame.reserve(128 + senderClientID.size() + dataSize +
                (isOffer ? context.iceServers->JSON().size() : 0));
  frame += "{\"client_id\":";
  json::AppendString(frame, senderClientID);
  frame += ",\"data\":";
  // The two callers differ here: one encodes a decoded value, the other copies from the message
  // text. Both must append exactly one JSON value.
  appendData(frame);
  // Placed between "data" and "type" to keep the keys ascending. Only offers carry the ICE servers
  // and the sender's user id; an answer from A without data is
  // {"client_id":"A","data":null,"type":"answer"}.
  if (isOffer) {
    frame += ",\"iceServers\":";
    frame += context.iceServers->JSON();
  }
  frame += ",\"type\":";
  json::AppendString(frame, action);
  if (isOffer) {
    frame += ",\"user_id\":";
    json::AppendString(frame, UserIDOf(*found, senderClientID));
  }
  frame += '}';
  connection->Session->Write(std::move(frame));
  // The sender's reply names what was relayed, for example "sent_answer" for "answer".
  return HandlerResult::Ok(Reply::OfType("sent_" + action));
}

}  // namespace

HandlerResult ExchangeWebRTCInfo(const Context& context, const SessionPtr& session,
                                 const Object& message) {
  // Needs a string "action" in the message, since `at` throws for a missing key. The value becomes
  // the frame's "type" and part of the reply's.
  std::string action(message.at("action").get_string());
  auto appendData = [&](std::string& frame) {
    auto data = message.find("data");
    if (data != message.end() && data->value().is_object())
      json::AppendValue(frame, data->value());
    else
      frame += "null";
  };
  // The message text is passed as a function so that encoding and masking cost nothing unless an
  // error has to be logged.
  return Relay(context, session, action, mapper::GetStringFromMap("client_id", message), appendData,
               [&] { return MessageText(message); });
}

std::optional<HandlerResult> RelayInPlace(const Context& context, const SessionPtr& session,
                                          std::string_view text) {
  using Kind = json::RawDocument::Kind;
  // One document per thread is reused to save allocations. That works because this function never
  // suspends: no other coroutine can take over the document between Parse and the last read from
  // it.
  thread_local json::RawDocument message;
  struct TrimAfter {  // a large message's storage is not kept
    json::RawDocument& document;
    ~TrimAfter() { document.Trim(); }
  } trimAfter{message};
  // Each nullopt leaves the message untouched and nothing written, so the caller can still decode
  // it and take the normal path.
  if (!message.Parse(text) || message.Root().kind != Kind::kObject) return std::nullopt;
  const auto* actionMember = message.Member("action");
  if (!actionMember || actionMember->kind != Kind::kString) return std::nullopt;
  std::string action;
  // Compared after decoding, so an action written with JSON escapes is recognised just like the
  // plain one.
  json::RawDocument::AppendDecoded(action, *actionMember);
  if (action != "offer" && action != "answer" && action != "exchange_candidate")
    return std::nullopt;
  // A diagnostic name equal to one of the three relayed actions must win here as it does in
  // Action, so the message is left to the dispatcher.
  if (action == context.diagnosticAction) return std::nullopt;

  // Starts as an error and is replaced only by a string "client_id". A missing or otherwise typed
  // one therefore gets Relay's DATA_INVALID, as on the decoded path.
  common::Result<std::string> target = common::Error("client_id");
  if (const auto* clientID = message.Member("client_id");
      clientID && clientID->kind == Kind::kString) {
    std::string decoded;
    json::RawDocument::AppendDecoded(decoded, *clientID);
    target = std::move(decoded);
  }
  const auto* data = message.Member("data");
  auto appendData = [&](std::string& frame) {
    // Written in canonical form rather than copied blindly, which keeps the frame equal to the one
    // encoded from a decoded message.
    if (data && data->kind == Kind::kObject)
      message.AppendCanonical(frame, *data);
    else
      frame += "null";
  };
  // Only error texts need the decoded message; the reader accepted it, so
  // the decoder does too.
  auto messageText = [&] {
    auto decoded = json::Decode(text);
    return decoded ? MaskSecrets(json::Encode(*decoded)) : std::string(text);
  };
  // The raw length only sizes the frame's buffer; the canonical text may come out shorter or
  // longer.
  return Relay(context, session, action, target, appendData, messageText,
               data && data->kind == Kind::kObject ? data->text.size() : 0);
}

HandlerResult GetOfferableClients(const Context& context, const SessionPtr& session,
                                  const Object& message) {
  const auto& dataset = *context.dataset;
  std::shared_lock lock(dataset.Mutex);
  const SessionState& info = SessionState::Of(*session);
  const auto* found = dataset.FindMeeting(info.ConnectID);
  if (!found)
    return DataInvalid(
        "get_offerable_clients",
        logger::ErrorWithLogf("get_offerable_clients error: [{}]", MessageText(message)));
  json::Array offerTo;
  // Peers the sender may offer to: links that are ready, and started ones too, so they can be
  // offered again. Offered links are left out: {A: ready, B: offered, C: started} gives [A, C]. A
  // sender without a status gets an empty list.
  if (const auto* own = found->FindStatus(info.ClientID))
    for (const auto& [peer, state] : own->OfferTo)
      if (state == kReady || state == kStarted) offerTo.emplace_back(peer);
  // Required, and returned unchanged so that the client can match the reply to its request.
  auto taskID = mapper::GetStringFromMap("taskID", message);
  if (!taskID)
    return DataInvalid("get_offerable_clients",
                       logger::ErrorWithLogf("get_offerable_clients error: [{}], error: [{}]",
                                             MessageText(message), taskID.error().text));
  Object userIDMap;
  // Covers the whole meeting, the sender included, and not only the peers in "offerTo".
  for (const auto& [client, user] : found->UserIDMap) userIDMap[client] = user;

  Reply reply = Reply::OfType("get_offerable_clients");
  // The list is already JSON text, hence SetRaw. The order of these calls does not matter, as
  // Encode sorts the keys.
  reply.SetRaw("iceServers", context.iceServers->JSON())
      .Set("offerTo", std::move(offerTo))
      .Set("taskID", json::Value(*taskID))
      .Set("userIDMap", std::move(userIDMap));
  return HandlerResult::Ok(std::move(reply));
}

namespace {

// What "webrtc_started" and "stop_webrtc" act on: the peer named by
// "client_id" and the sender's link state toward it.
struct LinkTarget {
  const SessionState* info = nullptr;  // the sender's
  std::string peer;                    // "client_id"
  std::string* state = nullptr;        // the sender's OfferTo entry for the peer; null when none
};

// Finds the sender's meeting and the peer of a link message of `type`; a
// missing meeting or "client_id" is logged and answered DATA_INVALID. The
// caller holds the dataset's lock exclusively: the state may be changed.
common::Result<LinkTarget> FindLinkTarget(Dataset& dataset, const SessionPtr& session,
                                          const Object& message, std::string_view type) {
  LinkTarget target;
  // The returned pointers refer to the session's state and to the registry, so `state` may be used
  // only while the caller still holds the lock.
  target.info = &SessionState::Of(*session);
  auto* found = dataset.FindMeeting(target.info->ConnectID);
  if (!found)
    return logger::ErrorWithLogf(
        "{} error: target meeting information is not found: connectID: [{}]", type,
        target.info->ConnectID);
  auto peer = mapper::GetStringFromMap("client_id", message);
  if (!peer)
    return logger::ErrorWithLogf("{} error: target clientID is not present: message: [{}]", type,
                                 MessageText(message));
  target.peer = *peer;
  // No entry is not an error and leaves `state` null. This happens for an unknown peer, and also
  // when the peer joined later and so holds the pair's entry itself.
  if (auto* own = found->FindStatus(target.info->ClientID)) {
    auto it = own->OfferTo.find(target.peer);
    if (it != own->OfferTo.end()) target.state = &it->second;
  }
  return target;
}

}  // namespace

HandlerResult WebRTCStarted(const Context& context, const SessionPtr& session,
                            const Object& message) {
  constexpr std::string_view kType = "webrtc_started";
  std::unique_lock lock(context.dataset->Mutex);
  auto target = FindLinkTarget(*context.dataset, session, message, kType);
  if (!target) return DataInvalid(kType, target.error());
  // Only the sender's entry changes. Without one nothing is recorded, yet the reply is still ok
  // and names the peer.
  if (target->state) *target->state = kStarted;
  Reply reply = Reply::OfType(kType);
  reply.Set("client_id", json::Value(target->peer));
  return HandlerResult::Ok(std::move(reply));
}

HandlerResult StopWebRTC(const Context& context, const SessionPtr& session, const Object& message) {
  constexpr std::string_view kType = "stop_webrtc";
  auto& dataset = *context.dataset;
  std::unique_lock lock(dataset.Mutex);
  auto target = FindLinkTarget(dataset, session, message, kType);
  if (!target) return DataInvalid(kType, target.error());
  std::string* state = target->state;
  // Only a started link is stopped: the peer is told once and the link returns to ready, so a
  // repeated "stop_webrtc" ends in the branch that merely logs.
  if (state && *state == kStarted) {
    auto reconnect = mapper::GetBooleanFromMap("reconnect", message);
    // A missing or non-boolean "reconnect" counts as false.
    bool again = reconnect ? *reconnect : false;
    // A peer that has gone gets no frame, but the link is reset all the same.
    if (const auto* connection = dataset.FindConnection(target->peer)) {
      // Built by hand with ascending keys. If A stops without reconnecting, the peer gets
      // {"client_id":"A","reconnect":false,"type":"stop_webrtc"}.
      std::string frame = "{\"client_id\":";
      json::AppendString(frame, target->info->ClientID);
      frame += again ? ",\"reconnect\":true" : ",\"reconnect\":false";
      frame += ",\"type\":\"stop_webrtc\"}";
      connection->Session->Write(std::move(frame));
    }
    *state = kReady;
  } else {
    logger::Printf("info",
                   "stop_webrtc error: target has not started WebRTC: message: status: [{}]",
                   state ? *state : std::string());
  }
  return HandlerResult::Ok(Reply::OfType(kType));
}

HandlerResult RequestVideoQuality(const Context& context, const SessionPtr& session,
                                  const Object& message) {
  constexpr std::string_view kType = "request_video_quality";
  auto data = GetDataObject(message);
  if (!data) return DataInvalid(kType, data.error());
  auto& dataset = *context.dataset;
  // Exclusive because the meeting's quality is changed below. Connect sends the stored value to
  // those who join later.
  std::unique_lock lock(dataset.Mutex);
  const std::string& connectID = SessionState::Of(*session).ConnectID;
  auto* found = dataset.GetMeeting(connectID);
  if (!found)
    return DataInvalid(
        kType,
        logger::ErrorWithLogf(
            "request_video_quality error: target meeting information is not found: connectID: [{}]",
            connectID));
  auto resolution = mapper::GetStringFromMap("resolution", **data);
  if (!resolution) {
    logger::Printf("info", "[{}]: {}", kType, resolution.error().text);
    return HandlerResult::Ok(Reply::Failure("DATA_INVALID", kType));
  }
  found->VideoQuality.Resolution = *resolution;
  auto frameRate = mapper::GetStringFromMap("frameRate", **data);
  if (!frameRate) {
    logger::Printf("info", "[{}]: {}", kType, frameRate.error().text);
    return HandlerResult::Ok(Reply::Failure("DATA_INVALID", kType));
  }
  found->VideoQuality.FrameRate = *frameRate;

  // The meeting receives the sender's whole "data" object, including members not read here.
  Object notice;
  notice["data"] = **data;
  // The posted function takes the registry lock itself and must not run inside this call, which
  // still holds it exclusively; post guarantees that it does not.
  boost::asio::post(session->Executor(),
                    [dataset = context.dataset, notice = std::move(notice), connectID] {
                      std::shared_lock lock(dataset->Mutex);
                      ToMeeting(*dataset, notice, connectID);
                    });
  return HandlerResult::Ok(Reply::OfType("push"));
}

HandlerResult AwaitRequest(const Context& context, const SessionPtr& session,
                           const Object& message) {
  constexpr std::string_view kType = "await_request";
  auto data = GetDataObject(message);
  if (!data) return DataInvalid(kType, data.error());
  // Checked before the lock is taken. It also makes the `at` and `get_string` below valid, which
  // would throw for a missing or non-string "_user_id".
  for (const char* key : {"_awaitID", "_user_id"}) {
    auto value = mapper::GetStringFromMap(key, **data);
    if (!value) return DataInvalid(kType, logger::ErrorWithLog(value.error().text));
  }
  std::string addressedUser(data.value()->at("_user_id").get_string());

  const auto& dataset = *context.dataset;
  std::shared_lock lock(dataset.Mutex);
  const SessionState& info = SessionState::Of(*session);
  const auto* found = dataset.GetMeeting(info.ConnectID);
  if (!found)
    return DataInvalid(
        kType, logger::ErrorWithLogf(
                   "await_request error: target meeting information is not found: connectID: [{}]",
                   info.ConnectID));
  Object request = **data;
  // Both sender fields are set from the server's own state after the copy, so values the client
  // put under these keys are overwritten.
  request["_reqClientId"] = info.ClientID;
  request["_reqUserId"] = UserIDOf(*found, info.ClientID);

  for (const auto& [client, user] : found->UserIDMap) {
    // "_user_id" names a user, while delivery needs a client id, hence the search. Without a match
    // nothing is sent, and the requester still gets the "push" reply.
    if (user != addressedUser) continue;
    Object notice;
    notice["data"] = std::move(request);
    // The loop variables refer to map entries that may be gone once the lock is released, so the
    // client id and meeting id are copied into the posted function.
    boost::asio::post(session->Executor(), [dataset = context.dataset, notice = std::move(notice),
                                            client = client, connectID = info.ConnectID] {
      std::shared_lock lock(dataset->Mutex);
      ToClient(*dataset, notice, client, connectID);
    });
    // `request` was moved into the notice, so the loop must stop at the first match.
    break;
  }
  return HandlerResult::Ok(Reply::OfType("push"));
}

HandlerResult AwaitResponse(const Context& context, const SessionPtr& session,
                            const Object& message) {
  constexpr std::string_view kType = "await_response";
  auto data = GetDataObject(message);
  if (!data) return DataInvalid(kType, data.error());
  // The response is addressed by client id, which the requester's "_reqClientId" supplied, so no
  // search by user is needed.
  auto target = mapper::GetStringFromMap("_target_client_id", **data);
  if (!target) return DataInvalid(kType, logger::ErrorWithLog(target.error().text));
  auto cmd = mapper::GetStringFromMap("cmd", **data);
  if (!cmd) return DataInvalid(kType, logger::ErrorWithLog(cmd.error().text));
  Object notice;
  Object response = **data;
  // The receiver sees the command under a changed name: "cmd" of "mute" arrives as
  // "mute_response". The rest of "data" is passed on as it came.
  response["cmd"] = *cmd + "_response";
  notice["data"] = std::move(response);

  const auto& dataset = *context.dataset;
  std::shared_lock lock(dataset.Mutex);
  // Sent directly under the shared lock, unlike AwaitRequest's posted notice, so the response is
  // handed over before Answer writes this sender's reply.
  ToClient(dataset, notice, *target, SessionState::Of(*session).ConnectID);
  return HandlerResult::Ok(Reply::OfType("push"));
}

}  // namespace webmeeting
