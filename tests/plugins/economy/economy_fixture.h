// A fresh game database and a whole bot with the Economy plugin (without its
// background task) for each test, the clock fixed at kNow.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "database/psql/store.h"
#include "database/psql/values.h"
#include "plugins/economy/economy.h"
#include "support/bot_harness.h"
#include "support/pg_fixture.h"
#include "utils/clock.h"

namespace economy_test {

using namespace std::chrono_literals;

inline constexpr int64_t kTg = 5001;
inline const utils::TimePoint kNow =
    utils::TimePoint{std::chrono::sys_days{std::chrono::year{2024} / std::chrono::May / 1} + 12h};

// A time stamp literal for SQL: "2024-05-01 11:50:00.400000+00".
inline std::string Ts(utils::TimePoint t) { return database::psql::FormatTimestamp(t); }

// A time stamp literal n before kNow, quoted for SQL.
inline std::string Ago(std::chrono::microseconds n) { return "'" + Ts(kNow - n) + "'"; }

class EconomyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::SetClockForTesting([] { return kNow; });
    Fresh();
  }
  void TearDown() override {
    harness_.reset();
    db_.reset();
    utils::SetClockForTesting({});
  }

  // A new database (schema only: group 1 and job 1) and a new bot on it, so
  // that each case of a table starts from the same state.
  void Fresh() {
    harness_.reset();
    db_.reset();
    db_ = std::make_unique<testsupport::PgTestDatabase>(testsupport::PgTestOptions{.loadSample = false});
    ASSERT_TRUE(db_->Ok());
    harness_ = std::make_unique<testsupport::BotHarness>(
        [](tessera::Bot& bot) { plugins::RegisterEconomy(bot, plugins::EconomyOptions{.StartPassiveIncome = false}); });
  }

  // The texts of the replies that the command caused.
  std::vector<std::string> Replies(const std::string& text, const std::string& firstName = "Foo",
                                   int64_t fromId = kTg) {
    std::vector<std::string> texts;
    for (const auto& request : harness_->Send(text, fromId, firstName)) {
      texts.push_back(request.body.value("text", std::string("<no text>")));
    }
    return texts;
  }
  // The text of the one reply the command caused.
  std::string Reply(const std::string& text, const std::string& firstName = "Foo", int64_t fromId = kTg) {
    const auto texts = Replies(text, firstName, fromId);
    if (texts.size() != 1) {
      ADD_FAILURE() << text << ": " << texts.size() << " replies";
      return "";
    }
    return texts.front();
  }
  static std::string ErrorReply(const std::string& message) {
    std::string text = testsupport::kHarnessErrorTemplate;
    return text.replace(text.find("%s"), 2, message);
  }

  database::psql::User Player(int64_t tg = kTg) {
    auto [user, err] = database::psql::GetUser(tg);
    EXPECT_FALSE(err) << err->Message();
    return user;
  }

  std::unique_ptr<testsupport::PgTestDatabase> db_;
  std::unique_ptr<testsupport::BotHarness> harness_;
};

}  // namespace economy_test
