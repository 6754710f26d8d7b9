// A stand-in for the product's smart viewer CGI (vcviewer) on a loopback
// port, answering the three commands from tables the test fills:
//
//   svwrlogindetail              -> {"status":"ok","id":..,"user_type":..}
//   svwrmeetingdetail            ->
//   {"status":"ok","data_id":..,"presenter_id":..,"current_status":..} svwrmeetingparticipantslist
//   -> {"status":"ok","list":{"item":[{"id":..},..]}}
//
// Every request is checked: GET, the query's keys in ascending order and
// form-encoded, "cmd" and the command's parameters present, the user's token
// as a parameter name with the value "1" (its last value: a token that names
// one of the other parameters follows that parameter's own value, which the
// CGI reads), no other pair, and the cookie "vczSid" holding
// the user's session id query-escaped. A request that breaks a rule is
// answered 400 and its fault recorded (Faults()). A session id that is not
// in the table is answered {"status":"ng","reason":"no session"}.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "webhook_standin.hpp"

namespace support {

class ViewerCgiStandIn {
 public:
  struct User {
    std::string token;
    std::string id;
    std::string userType = "user";
  };
  struct MeetingDetail {
    std::string dataId;
    std::string presenterId;
    std::string currentStatus = "begin";
  };

  ViewerCgiStandIn();

  // "http://127.0.0.1:<port>/scripts/vcor/vcviewer.exe"
  std::string Url() const;

  void AddUser(const std::string& sessionId, User user);
  void AddMeeting(const std::string& module, const std::string& id, MeetingDetail detail);
  void SetParticipants(const std::string& module, const std::string& dataId,
                       std::vector<std::string> ids);
  // A raw answer for a command instead of the tables (status and body).
  void Override(const std::string& cmd, WebhookAnswer answer);

  std::vector<WebhookRequest> Requests() const { return server_.Requests(); }
  std::vector<std::string> Faults() const;

  // Query-escaping as the CGI expects it (space as "+", unreserved kept).
  static std::string Escape(const std::string& text);

 private:
  WebhookAnswer Answer(const WebhookRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, User> users_;
  std::map<std::pair<std::string, std::string>, MeetingDetail> meetings_;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> participants_;
  std::map<std::string, WebhookAnswer> overrides_;
  std::vector<std::string> faults_;
  WebhookStandIn server_;
};

}  // namespace support
