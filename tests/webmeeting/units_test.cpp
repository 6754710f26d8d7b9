// The web meeting's small units: meeting removal, client ids, session
// information, query escaping, log masking, the ICE list and the dump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "common/query.hpp"
#include "fake_session.hpp"
#include "logger/logger.hpp"
#include "webmeeting/dump.hpp"
#include "webmeeting/ice_servers.hpp"
#include "webmeeting/mask.hpp"
#include "webmeeting/meeting.hpp"
#include "webmeeting/notice.hpp"
#include "webmeeting/session_state.hpp"
#include "webmeeting/unique_id.hpp"

namespace webmeeting {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Client "a" sits in every place a removal has to reach: twice in Chair, as the first WebRTCStatus
// entry, as a link target of both "b" and "c", and in UserIDMap. The link from "c" to "b" is the
// control that must survive. Tests index WebRTCStatus by position, so the order a, b, c matters.
Meeting ThreeMembers() {
  Meeting m;
  m.Chair = {"a", "c", "a"};
  m.Normal = {"b"};
  m.WebRTCStatus = {{"a", {}}, {"b", {{"a", "ready"}}}, {"c", {{"a", "started"}, {"b", "ready"}}}};
  m.UserIDMap = {{"a", "ua"}, {"b", "ub"}, {"c", "uc"}};
  return m;
}

TEST(MeetingDelete, RemovesEveryTraceOfTheFirstMember) {
  auto m = ThreeMembers();
  Delete(m, "a");
  // A fatal check, because the lines below index the vector and would read past its end if it were
  // shorter.
  ASSERT_EQ(m.WebRTCStatus.size(), 2u);
  EXPECT_EQ(m.WebRTCStatus[0].ID, "b");
  EXPECT_THAT(m.WebRTCStatus[0].OfferTo, IsEmpty());
  EXPECT_EQ(m.WebRTCStatus[1].ID, "c");
  EXPECT_EQ(m.WebRTCStatus[1].OfferTo.size(), 1u);
  EXPECT_EQ(m.WebRTCStatus[1].OfferTo.count("b"), 1u);
  EXPECT_THAT(m.Chair, ElementsAre("c"));  // both occurrences gone
  EXPECT_THAT(m.Normal, ElementsAre("b"));
  EXPECT_EQ(m.UserIDMap.count("a"), 0u);
}

TEST(MeetingDelete, ClientWithoutStatusEntryIsStillDroppedFromEveryLink) {
  auto m = ThreeMembers();
  // The links to "a" held by "b" and "c" remain, so Delete must go through the other entries even
  // when it finds none for the client itself.
  m.WebRTCStatus.erase(m.WebRTCStatus.begin());  // "a" has no entry of its own
  Delete(m, "a");
  for (const auto& status : m.WebRTCStatus) EXPECT_EQ(status.OfferTo.count("a"), 0u) << status.ID;
  EXPECT_EQ(m.WebRTCStatus.back().OfferTo.count("a"), 0u);
}

TEST(MeetingVideoQuality, UntouchedQualityIsTwoEmptyStringsInRecordOrder) {
  EXPECT_EQ(EncodeVideoQuality({}), R"({"Resolution":"","FrameRate":""})");
  EXPECT_EQ(EncodeVideoQuality({"1280x720", "<30>"}),
            R"({"Resolution":"1280x720","FrameRate":"\u003c30\u003e"})");
}

// A notice to the whole meeting goes to the members registered under its
// connect id, as often as they are listed. The list of recipients is kept
// between notices, so each change to the registry or to the member lists
// must show in the next notice.
TEST(MeetingNotice, ReachesTheRegisteredMembersAfterEveryChange) {
  boost::asio::io_context io;
  Dataset dataset;
  std::map<std::string, std::shared_ptr<testsupport::FakeSession>> sessions;
  // Registers a fresh session, then adds the client to the meeting, creating the meeting on first
  // use because operator[] yields a null pointer for a new key. A repeated client id replaces the
  // entry in `sessions`, so from then on only the newest session's writes are inspected.
  auto join = [&](const std::string& clientID, const std::string& connectID,
                  const std::string& role) {
    auto session = std::make_shared<testsupport::FakeSession>(io);
    sessions[clientID] = session;
    dataset.PutConnection(clientID, Connection{session, connectID});
    auto& slot = dataset.Meetings[connectID];
    if (!slot) slot = std::make_shared<Meeting>();
    slot->AddMember(clientID, role);
  };
  int sent = 0;
  auto notice = [&] {  // who got the next notice to meeting "m", by client id
    // The running number makes each notice's text unique, so a frame left over from an earlier
    // notice fails the comparison instead of counting as a new delivery. The message is given no
    // "type" here; the expected text shows that ToMeeting supplies it, ahead of "data".
    common::json::Object data, message;
    data["n"] = ++sent;
    message["data"] = std::move(data);
    ToMeeting(dataset, message, "m");
    std::string expected = R"({"type":"receive_push","data":{"n":)" + std::to_string(sent) + "}}";
    std::vector<std::string> got;
    // The result is grouped by client id in map order, not in sending order, and a client appears
    // once for each frame it received.
    for (auto& [clientID, session] : sessions)
      for (const auto& frame : session->TakeWrites()) {
        EXPECT_EQ(frame, expected);
        got.push_back(clientID);
      }
    return got;
  };
  join("n1", "m", "normal");
  join("c1", "m", "chair");
  join("v1", "m", "viewer");  // registered, in neither list
  EXPECT_THAT(notice(), UnorderedElementsAre("c1", "n1"));

  join("n2", "m", "normal");
  EXPECT_THAT(notice(), UnorderedElementsAre("c1", "n1", "n2"));

  dataset.EraseConnection("n1");  // the HTTP API's removal leaves the lists alone
  EXPECT_THAT(notice(), UnorderedElementsAre("c1", "n2"));

  join("c1", "other", "chair");  // the same client id, now registered elsewhere
  EXPECT_THAT(notice(), UnorderedElementsAre("n2"));

  // The reverse of the EraseConnection step: Delete gets only the meeting, so "n2" leaves the
  // lists while nothing here ends its registration. No recipient is left: "n1" is listed but
  // unregistered, "c1" is listed but registered under "other", and "v1" is registered but
  // unlisted.
  Delete(*dataset.Meetings.at("m"), "n2");
  EXPECT_THAT(notice(), IsEmpty());

  join("c2", "m", "chair");
  dataset.Meetings.at("m")->AddMember("c2", "chair");  // listed twice, reached twice
  EXPECT_THAT(notice(), ElementsAre("c2", "c2"));
}

// The parts take 4, 3, 2 and 3 bytes, 96 bits in all. At 5 bits a character that needs 20
// characters, with 4 bits to spare.
TEST(ClientID, LayoutIsBase32OfTimeMachineProcessCounter) {
  // 12 zero bytes and 12 0xff bytes: the extremes of the alphabet.
  EXPECT_EQ(EncodeID(MakeRawID(0, 0, 0, 0)), "00000000000000000000");
  // Nineteen characters carry 95 one bits, each group being 31, written "v". The last character
  // holds the remaining bit followed by four zero bits, 10000 or 16, which is "g".
  EXPECT_EQ(EncodeID(MakeRawID(0xFFFFFFFF, 0xFFFFFF, 0xFFFF, 0xFFFFFF)), "vvvvvvvvvvvvvvvvvvvg");
  // The seconds lead: a later second sorts after any earlier id.
  EXPECT_LT(EncodeID(MakeRawID(100, 0xFFFFFF, 0xFFFF, 0xFFFFFF)),
            EncodeID(MakeRawID(101, 0, 0, 0)));
  // A known value: 0x4d 0x88 0xe1 0x5b | 60 f4 86 | e4 28 | 41 2d c9.
  EXPECT_EQ(EncodeID(MakeRawID(0x4d88e15b, 0x60f486, 0xe428, 0x412dc9)), "9m4e2mr0ui3e8a215n4g");
}

TEST(ClientID, NewIdsAreTwentyLowerCaseDigitsAndOrdered) {
  std::set<std::string> seen;
  std::string previous;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewClientID();
    ASSERT_EQ(id.size(), 20u);
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v')) << id;
    // Sixteen characters cover 80 bits: the 72 of time, machine and process plus the counter's top
    // 8. Where they match, only the counter's low 16 bits can differ. A pair in which the counter
    // carries into its top byte, or wraps to zero, is therefore skipped rather than reported as
    // out of order.
    if (!previous.empty() && previous.substr(0, 16) == id.substr(0, 16)) {
      // Same second, machine and process: the counter orders them.
      EXPECT_LT(previous, id);
    }
    seen.insert(id);
    previous = id;
  }
  // The set drops duplicates, so a full 1000 proves uniqueness also for the pairs whose order was
  // not compared.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(SessionStateOf, FreshSessionHasEmptyIdsAndAnEmptyEventMetadata) {
  boost::asio::io_context io;
  auto session = std::make_shared<testsupport::FakeSession>(io);
  // Without a state (never connected through the feature), and with a
  // fresh one.
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected);
    // The first pass leaves the session without a state, so Of must still return a reference to
    // something readable.
    if (connected) session->SetState(std::make_unique<SessionState>());
    const SessionState& info = SessionState::Of(*session);
    EXPECT_EQ(info.ConnectID, "");
    EXPECT_EQ(info.ClientID, "");
    EXPECT_EQ(info.Role, "");
    // Present but empty is different from absent: the dump prints "null" for metadata that was
    // reset. The check is fatal because the next line dereferences the optional.
    ASSERT_TRUE(info.EventMetaData.has_value());
    EXPECT_TRUE(info.EventMetaData->empty());
  }
}

TEST(QueryEscaping, EscapesLikeAUrlQueryAndUnescapesBack) {
  EXPECT_EQ(common::QueryEscape("a b&c=d/é~._-"), "a+b%26c%3Dd%2F%C3%A9~._-");
  // A literal plus has to be escaped, since unescaping turns a bare one into a space.
  EXPECT_EQ(common::QueryEscape("+%"), "%2B%25");
  // The lower-case "%3d" is deliberate: escaping writes upper-case hex, while unescaping has to
  // accept both.
  auto back = common::QueryUnescape("a+b%26c%3dd%2F%C3%A9~");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "a b&c=d/é~");
  // In turn: no digit after the percent sign, only one digit, two characters that are not hex, and
  // a bad first digit after valid text.
  for (const char* bad : {"%", "%2", "%zz", "abc%g1"}) {
    auto r = common::QueryUnescape(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
}

TEST(MaskSecrets, HidesSessionAndTokenValuesPlainAndInsideEscapedJSON) {
  // The token's value contains an escaped quote. Masking must go past it to the real end, or "en"
  // would stay readable. The last member has "session" as its value, not its name, and is left
  // alone.
  EXPECT_EQ(MaskSecrets(R"({"session":"s3cr3t","token":"t0k\"en","x":"session"})"),
            R"({"session":"*****","token":"*****","x":"session"})");
  // One level deeper the quotes are themselves written as \", so here that pair ends the value
  // instead of belonging to it.
  EXPECT_EQ(MaskSecrets(R"({"metadata":"{\"session\":\"abc\",\"token\":\"xyz\",\"a\":1}"})"),
            R"({"metadata":"{\"session\":\"*****\",\"token\":\"*****\",\"a\":1}"})");
  // A number is masked without gaining quotes, spaces around the colon are kept, and a string cut
  // off before its closing quote is masked to the end of the text.
  EXPECT_EQ(MaskSecrets(R"({"token": 12345, "session" : "abc)"),
            R"({"token": *****, "session" : "*****)");
}

class IceServerLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("h7_ice_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void WriteFile(const std::string& content) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test calls Load.
    std::ofstream(dir_ / kIceServersFileName) << content;
  }
  std::filesystem::path dir_;
  IceServerDefaults defaults_{"example.net", "turnuser", "turnpass"};
};

TEST_F(IceServerLoad, FileContentsOverTheBuiltInEntry) {
  const std::string builtIn =
      R"([{"urls":["stun:ice001.example.net:3478","turn:ice001.example.net:3478"],"credential":"turnpass","username":"turnuser"}])";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::string expected;
    // Separate from `expected`, because a failed Load still leaves a usable list: a missing or
    // broken file gives the built-in entry together with an error status.
    bool ok;
  };
  // Defaults fill only the first entry; in "two entries" the second gets empty strings. In "wrong
  // member type" the string "x" cannot be a URL list, so the built-in URLs stay, while the valid
  // username "u2" is still taken and the status reports the failure.
  const Case cases[] = {
      {"no file", std::nullopt, builtIn, false},
      {"not JSON", "{oops", builtIn, false},
      {"only urls", R"([{"urls":["turn:a:1"]}])",
       R"([{"urls":["turn:a:1"],"credential":"turnpass","username":"turnuser"}])", true},
      {"two entries", R"([{"urls":["stun:a:1"]},{"urls":["stun:b:2"]}])",
       R"([{"urls":["stun:a:1"],"credential":"turnpass","username":"turnuser"},{"urls":["stun:b:2"],"credential":"","username":""}])",
       true},
      {"empty list", "[]", "[]", true},
      {"wrong member type", R"([{"urls":"x","username":"u2"}])",
       R"([{"urls":["stun:ice001.example.net:3478","turn:ice001.example.net:3478"],"credential":"turnpass","username":"u2"}])",
       false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / kIceServersFileName);
    if (c.file) WriteFile(*c.file);
    IceServerConfig config;
    auto status = config.Load(dir_.string(), defaults_);
    EXPECT_EQ(config.JSON(), c.expected) << c.name;
    EXPECT_EQ(status.ok(), c.ok) << c.name;
  }
}

TEST_F(IceServerLoad, WithoutADomainThereIsNoBuiltInEntryAndCredentialsAreMaskedInTheLog) {
  IceServerConfig config;
  (void)config.Load(dir_.string(), {"", "u", "p"});
  EXPECT_EQ(config.JSON(), "[]");
  (void)config.Load(dir_.string(), defaults_);
  // The second Load put the built-in entry, with its password, into the same object. The next
  // check is needed as well: an empty list would also contain no password.
  EXPECT_EQ(config.MaskedJSON().find("turnpass"), std::string::npos);
  EXPECT_NE(config.MaskedJSON().find("\"credential\":\"********\""), std::string::npos);
}

// Without a host domain: the default TURN user and credential still fill
// what the first file entry leaves out, and a list that ends up empty is
// reported in the error log (calls across NAT would fail).
TEST_F(IceServerLoad, WithoutADomainTheTurnDefaultsFillTheFirstFileEntry) {
  const IceServerDefaults noDomain{"", "turnuser", "turnpass"};
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string expected;
    bool errorLogged;
  };
  // Filling works member by member: "own user" keeps its username and gets only the default
  // credential.
  const Case cases[] = {
      {"no file", std::nullopt, "[]", true},
      {"empty list", "[]", "[]", true},
      {"only urls", R"([{"urls":["turn:a:1"]},{"urls":["stun:b:2"]}])",
       R"([{"urls":["turn:a:1"],"credential":"turnpass","username":"turnuser"},{"urls":["stun:b:2"],"credential":"","username":""}])",
       false},
      {"own user", R"([{"urls":["turn:a:1"],"username":"own"}])",
       R"([{"urls":["turn:a:1"],"credential":"turnpass","username":"own"}])", false},
  };
  for (const auto& c : cases) {
    logger::ResetForTest();
    std::filesystem::path logs = dir_ / "logs";
    // The first two cases write the message to error.log. Without a fresh directory the later
    // cases, which expect none, would find it there.
    std::filesystem::remove_all(logs);
    ASSERT_TRUE(logger::CreateLogger("error", logs.string(), "error.log", "", "").ok());
    ASSERT_TRUE(logger::CreateLogger("info", logs.string(), "rserver.log", "", "").ok());
    std::filesystem::remove(dir_ / kIceServersFileName);
    if (c.file) WriteFile(*c.file);
    IceServerConfig config;
    (void)config.Load(dir_.string(), noDomain);
    EXPECT_EQ(config.JSON(), c.expected) << c.name;
    std::ifstream in(logs / "error.log");
    std::stringstream errors;
    // With an empty log this inserts nothing and sets the stream's fail bit, but str() still
    // returns an empty string, which is what the cases without a message need.
    errors << in.rdbuf();
    EXPECT_EQ(
        errors.str().find("is not set: there is no built-in STUN/TURN server") != std::string::npos,
        c.errorLogged)
        << c.name << ": " << errors.str();
  }
  // Done before TearDown deletes the directory that holds the log files.
  logger::ResetForTest();
}

TEST(Dump, EmptyRegistryIsTheThreeFixedTexts) {
  Dataset empty;
  EXPECT_EQ(DumpText(empty),
            "\n\t=================== Connections ======================"
            "\n\n\tTotal number of connections: 0\n\n\n\t==================== Meetings "
            "========================"
            "\n\n\tTotal number of meetings: 0\n\t");
}

TEST(Dump, PopulatedRegistryShowsConnectionsMeetingsAndLinks) {
  boost::asio::io_context io;
  Dataset d;
  auto session = std::make_shared<testsupport::FakeSession>(io);
  auto& state = session->SetState(std::make_unique<SessionState>());
  state.ConnectID = "m1";
  state.ClientID = "c1";
  state.Role = "chair";
  // An absent value is printed as "null", unlike the empty metadata a fresh state starts with.
  state.EventMetaData.reset();  // authenticated without event metadata
  d.PutConnection("c1", Connection{session, "m1"});
  auto m = std::make_shared<Meeting>();
  m->Chair = {"c1"};
  m->UserIDMap = {{"c1", "u1"}};
  m->VideoQuality = {"720p", "30"};
  // One entry without links and one with a link cover both forms of the OfferTo block: "No Item",
  // or a heading followed by a row for the link. "c2" is in neither member list and has no user
  // id, yet its entry is printed.
  m->WebRTCStatus = {{"c1", {}}, {"c2", {{"c1", "started"}}}};
  d.Meetings["m1"] = m;
  EXPECT_EQ(DumpText(d),
            "\n\t=================== Connections ======================"
            "\n\t\t=============== Connection [c1] =================="
            "\n\t\t\tconnectID                 : m1"
            "\n\t\t\tsessionInfo.ClientID      : c1"
            "\n\t\t\tsessionInfo.ConnectID     : m1"
            "\n\t\t\tsessionInfo.Role          : chair"
            "\n\t\t\tsessionInfo.EventMetaData : null"
            "\n\n\tTotal number of connections: 1\n\n\n\t==================== Meetings "
            "========================"
            "\n\t\t=============== Meeting [m1] =================="
            "\n\t\t\tChair       : [c1]\n\t\t\tNormal      : []"
            "\n\t\t\tResolution  : 720p\n\t\t\tFrameRate   : 30"
            "\n\t\t\tUserIDMap -------------------------"
            "\n\t\t\t\t[clientID]           : [userID]"
            "\n\t\t\t\tc1 :       u1"
            "\n\t\t\tWebRTCStatus -------------------------"
            "\n\t\t\t\tID: c1\n\t\t\t\tOfferTo -------------------------\n\t\t\t\t\tNo Item"
            "\n\t\t\t\t---------------------------------\n\t\t\t\t"
            "\n\t\t\t\tID: c2\n\t\t\t\tOfferTo -------------------------"
            "\n\t\t\t\t\t[clientID]           : [state]"
            "\n\t\t\t\t\tc1 : started"
            "\n\t\t\t\t---------------------------------\n\t\t\t\t"
            "\n\n\tTotal number of meetings: 1\n\t");
}

}  // namespace
}  // namespace webmeeting
