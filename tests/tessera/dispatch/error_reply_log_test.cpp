// The error-reply log lines: one per reply, at most one per kind per interval,
// the ones left out counted on the next.
#include "tessera/dispatch/error_reply_log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/bot_harness.h"

namespace {

using namespace std::chrono_literals;

// Checks the log line for error replies first on its own and then through a whole bot. The first
// test hands ErrorReplyLog a series of made-up moments and compares the text it gives back, or the
// lack of one. The other two register a plugin whose command calls ctx.Error, send that command
// through BotHarness, and compare two outcomes of the same error: the text the player receives and
// the line in main.log.
TEST(ErrorReplyLogTest, OneLinePerKindPerIntervalAndACountOfTheRest) {
  tessera::ErrorReplyLog log;
  // Note takes the time from its caller, so each case adds its offset to this base and the test
  // never sleeps.
  const auto t0 = tessera::ErrorReplyLog::Clock::time_point{} + 100s;
  const utils::Error generic("Нет денег");
  const utils::Error busy("занято", utils::ErrorKind::kBusy);
  struct Case {
    std::chrono::milliseconds at;
    const utils::Error* err;
    std::optional<std::string> want;
  } cases[] = {
      {0ms, &generic, R"(error reply to a player: command "работать", kind generic: Нет денег)"},
      {0ms, &busy, R"(error reply to a player: command "работать", kind busy: занято)"},  // kinds apart
      {10ms, &generic, std::nullopt},
      {500ms, &generic, std::nullopt},
      {999ms, &generic, std::nullopt},
      {1000ms, &generic,
       R"(error reply to a player: command "работать", kind generic: Нет денег (3 more of this kind not logged))"},
      {1500ms, &busy, R"(error reply to a player: command "работать", kind busy: занято)"},
      {5000ms, &generic, R"(error reply to a player: command "работать", kind generic: Нет денег)"},
  };
  // All cases share one log, so their order matters. The generic error is logged at 0 ms, held
  // back at 10, 500 and 999 ms, and logged again at 1000 ms with those 3 counted. Nothing is held
  // back after that, so the line at 5000 ms has no count; nor has the busy one at 1500 ms.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.at.count()) + " ms " + c.err->Message());
    EXPECT_EQ(log.Note("работать", *c.err, t0 + c.at), c.want);
  }
}

// Regression: error replies reached players and nothing reached the log.
TEST(ErrorReplyLogTest, AnErrorReplyIsLoggedWithItsCommandWordAndKind) {
  testsupport::BotHarness harness([](tessera::Bot& bot) {
    bot.AddPlugins({*tessera::NewPlugin("p")
                         .Command(
                             [](const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
                               // A kind other than the default generic shows that the log line
                               // takes it from the error itself.
                               ctx.Error(utils::Error("Нет денег", utils::ErrorKind::kNotFound));
                             },
                             "работать")
                         .Build()});
  });
  const auto replies = harness.Send("!работать");
  ASSERT_EQ(replies.size(), 1u);
  // The expected text is the harness template with the two characters of "%s" replaced by the
  // message; the kind appears only in the log.
  EXPECT_EQ(replies[0].body.value("text", ""),
            std::string(testsupport::kHarnessErrorTemplate)
                .replace(std::string(testsupport::kHarnessErrorTemplate).find("%s"), 2, "Нет денег"))
      << "the player's reply is unchanged";
  // The harness is still alive here, so the line has to be in the file by the time Send returns.
  const std::string log = testsupport::ReadText(harness.LogDir() / "main.log");
  EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(error reply to a player: command "работать", kind not found: Нет денег)"), std::string::npos)
      << log;
}

// Regression: a failed database login reached every player with host, port
// and role. An error of an outside service is told by what failed; the game's
// own errors keep their text; the log line keeps the detail.
TEST(ErrorReplyLogTest, PlayersAreToldWhatFailedNotTheServicesMessage) {
  using utils::ErrorKind;
  using utils::ErrorSource;
  // One text serves every outside-service case, so a difference in what the player is told can
  // come only from the source and the kind.
  const std::string detail =
      R"(connection to server at "127.0.0.1", port 43210 failed: FATAL: password authentication failed for user "bot")";
  struct Case {
    utils::Error err;
    std::string told;
  };
  // The first two errors name no source and keep their text. For the rest both values count:
  // kTimeout reads differently for kDatabase and kNetwork, while kBroken and kDenied of the
  // database share one text.
  const std::vector<Case> cases = {
      {utils::Error("record not found", ErrorKind::kNotFound), "record not found"},
      {utils::Error("группа игрока не найдена"), "группа игрока не найдена"},
      {utils::Error(detail, ErrorKind::kBroken, ErrorSource::kDatabase), "база данных недоступна"},
      {utils::Error(detail, ErrorKind::kDenied, ErrorSource::kDatabase), "база данных недоступна"},
      {utils::Error(detail, ErrorKind::kTimeout, ErrorSource::kDatabase), "база данных не ответила вовремя"},
      {utils::Error(detail, ErrorKind::kBusy, ErrorSource::kDatabase), "база данных перегружена"},
      {utils::Error(detail, ErrorKind::kInDoubt, ErrorSource::kDatabase),
       "связь с базой данных прервалась при сохранении"},
      {utils::Error(detail, ErrorKind::kGeneric, ErrorSource::kDatabase), "ошибка базы данных"},
      {utils::Error(detail, ErrorKind::kGeneric, ErrorSource::kBotApi), "Telegram не выполнил запрос"},
      {utils::Error(detail, ErrorKind::kGeneric, ErrorSource::kNetwork), "нет связи с Telegram"},
      {utils::Error(detail, ErrorKind::kTimeout, ErrorSource::kNetwork), "Telegram не ответил вовремя"},
  };
  testsupport::BotHarness harness([&cases](tessera::Bot& bot) {
    bot.AddPlugins({*tessera::NewPlugin("p")
                         .Command(
                             [&cases](const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
                               // The command's argument is an index into cases, so "!ошибка 2"
                               // raises the kBroken database error.
                               ctx.Error(cases.at(std::stoul(ctx.Args.at(0))).err);
                             },
                             "ошибка")
                         .Build()});
  });
  const std::string tmpl = testsupport::kHarnessErrorTemplate;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].told);
    const auto replies = harness.Send("!ошибка " + std::to_string(i), 2000 + static_cast<int64_t>(i));
    ASSERT_EQ(replies.size(), 1u);
    // replace changes its string in place, so each round works on a copy and tmpl keeps its "%s"
    // for the next.
    EXPECT_EQ(replies[0].body.value("text", ""), std::string(tmpl).replace(tmpl.find("%s"), 2, cases[i].told));
  }
  const std::string log = testsupport::ReadText(harness.LogDir() / "main.log");
  // The kBroken case is the first and only one of its kind, so the limit per kind cannot hold its
  // line back. A kGeneric case would not do here, as the second case has already used that kind.
  EXPECT_NE(log.find(R"(kind broken connection: )" + detail), std::string::npos) << log;
}

}  // namespace
