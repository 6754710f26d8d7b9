/*
 * Checks string lookup in a session's values: a missing key and a non-string value give different
 * error texts.
 */
#include "integratedServer/session_values.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = common::json;

class FakeSession : public integratedServer::Session {
 public:
  FakeSession() : Session({}) {}
  integratedServer::WriteResult Write(const integratedServer::Message&) override {
    return integratedServer::WriteResult::kQueued;
  }
  void Close() override {}
  // An empty executor, so work posted through it would throw; the lookups here run synchronously.
  boost::asio::any_io_executor Executor() override { return {}; }
};

TEST(SessionValues, GetStringFromSession) {
  FakeSession s;
  EXPECT_EQ(integratedServer::GetStringFromSession("k", s).error().text, "key [k] is not present.");
  s.Set("k", std::string("v"));
  // Present but numeric, so "n" must fail on type, not absence.
  s.Set("n", json::Value(1.0));
  EXPECT_EQ(integratedServer::GetStringFromSession("k", s).value(), "v");
  EXPECT_EQ(integratedServer::GetStringFromSession("n", s).error().text, "key [n] is not string.");
}

}  // namespace
