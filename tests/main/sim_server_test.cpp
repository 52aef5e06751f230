// The simulator's Bot API and terminal front end, without the bot: what it
// refuses the way the Bot API would, how a held getUpdates ends, and what the
// terminal shows.
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/simulator/sim_server.h"
#include "tests/support/simulator/terminal_chat.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The id serves twice: as the sender of a message and as the number of the private chat, so
// replies to this player go to chat_id 1001.
const botsim::Player kPlayer{1001, "Тест"};

// One call and its expected outcome. The refusal decides which checks run: if it is empty, plain
// is compared with the text shown; otherwise plain is ignored.
struct ReplyCase {
  std::string name;
  std::string method;
  json params;
  std::string refusal;  // "" = accepted
  std::string plain;    // accepted: the text as shown
};

TEST(SimServerTest, JudgesRepliesLikeTheBotApi) {
  // Exactly 4096 characters pass and one more is refused. The offsets in the parse errors count
  // bytes from 0 to the unclosed mark: 1 in "a_b", 4 in "AgAC_x".
  const std::string longest(4096, 'x');
  const std::vector<ReplyCase> cases = {
      {"bold", "sendMessage", {{"chat_id", 1001}, {"text", "*жирный* текст"}, {"parse_mode", "Markdown"}}, "",
       "жирный текст"},
      {"escaped underscore", "sendMessage", {{"chat_id", 1001}, {"text", "a\\_b"}, {"parse_mode", "Markdown"}}, "",
       "a_b"},
      {"lone underscore", "sendMessage", {{"chat_id", 1001}, {"text", "a_b"}, {"parse_mode", "Markdown"}},
       "Bad Request: can't parse entities: Can't find end of the entity starting at byte offset 1", ""},
      {"lone underscore, no parse mode", "sendMessage", {{"chat_id", 1001}, {"text", "a_b"}}, "", "a_b"},
      {"empty text", "sendMessage", {{"chat_id", 1001}, {"text", ""}}, "Bad Request: message text is empty", ""},
      {"nothing left after the marks", "sendMessage", {{"chat_id", 1001}, {"text", "**"}, {"parse_mode", "Markdown"}},
       "Bad Request: message text is empty", ""},
      {"unknown chat", "sendMessage", {{"chat_id", 5}, {"text", "x"}}, "Bad Request: chat not found", ""},
      {"longest text", "sendMessage", {{"chat_id", 1001}, {"text", longest}}, "", longest},
      {"text too long", "sendMessage", {{"chat_id", 1001}, {"text", longest + "я"}}, "Bad Request: message is too long",
       ""},
      {"photo caption with a lone underscore", "sendPhoto",
       {{"chat_id", 1001}, {"photo", "AgAC_x"}, {"caption", "AgAC_x"}, {"parse_mode", "Markdown"}},
       "Bad Request: can't parse entities: Can't find end of the entity starting at byte offset 4", ""},
      {"photo without caption", "sendPhoto", {{"chat_id", 1001}, {"photo", "AgACx"}, {"parse_mode", "Markdown"}}, "",
       ""},
      {"no photo", "sendPhoto", {{"chat_id", 1001}, {"photo", ""}}, "Bad Request: there is no photo in the request",
       ""},
  };

  // Declared before the server because the callback holds a reference to it; this way it also
  // outlives the server.
  std::vector<botsim::Reply> seen;
  botsim::SimServer server([&](const botsim::Reply& r) { seen.push_back(r); });
  // Without this message chat 1001 would be as unknown as chat 5 in the table, and each case would
  // end in "chat not found".
  server.SendText(kPlayer, "привет");  // opens the private chat
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    const botsim::ApiAnswer answer = server.Call(c.method, c.params);
    // The callback hears of refused replies as well as accepted ones, so each call must leave
    // exactly one entry. This is an ASSERT because seen[0] is read next.
    ASSERT_EQ(seen.size(), 1u);
    if (c.refusal.empty()) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body["ok"], true);
      EXPECT_FALSE(seen[0].refusal.has_value());
      EXPECT_EQ(seen[0].plain, c.plain);
      EXPECT_EQ(answer.body["result"]["chat"]["id"], 1001);
    } else {
      EXPECT_EQ(answer.status, 400);
      // The whole body is compared, so an additional field in a refusal would fail too.
      EXPECT_EQ(answer.body, (json{{"ok", false}, {"error_code", 400}, {"description", c.refusal}}));
      EXPECT_EQ(seen[0].refusal.value_or(""), c.refusal);
    }
  }
}

TEST(SimServerTest, GetUpdatesHoldsUntilAMessageAndForgetsWhatTheOffsetConfirms) {
  // No reply is sent in this test, so the server gets no callback.
  botsim::SimServer server(nullptr);
  // Nothing waiting: held for the whole timeout, then an empty list.
  const auto start = std::chrono::steady_clock::now();
  botsim::ApiAnswer empty = server.Call("getUpdates", {{"offset", 0}, {"timeout", 1}});
  // The lower bound lies a little under the 1 second asked for, which leaves room for timer
  // rounding while still telling a held poll from one answered at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(empty.body, (json{{"ok", true}, {"result", json::array()}}));

  // A message typed while a poll is held ends it at once.
  auto held = std::async(std::launch::async, [&] { return server.Call("getUpdates", {{"offset", 0}, {"timeout", 30}}); });
  const int64_t first = server.SendText(kPlayer, "!профиль");
  // 5 seconds is far below the 30 the poll asked for, so being ready by then means that the
  // message ended it and not its timeout.
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  // Copied by value, since the answer returned by get() is a temporary that is gone after this
  // line. get() can be called only once on a future.
  const json got = held.get().body["result"];
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["update_id"], first);
  EXPECT_EQ(got[0]["message"]["text"], "!профиль");
  EXPECT_EQ(got[0]["message"]["from"]["id"], 1001);
  EXPECT_EQ(got[0]["message"]["chat"], (json{{"id", 1001}, {"type", "private"}, {"first_name", "Тест"}}));

  // Not confirmed yet: delivered again; an offset beyond it confirms it.
  const int64_t second = server.SendText(kPlayer, "!работать");
  // The offset is the lowest update id still wanted. Asking from first itself confirms nothing, so
  // the first update comes again together with the second.
  const json again = server.Call("getUpdates", {{"offset", first}, {"timeout", 0}}).body["result"];
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]["update_id"], second);
  // An offset of first + 1 confirms the first update, which is then forgotten. The second is
  // delivered here but stays unconfirmed, hence the count of 1 below.
  const json rest = server.Call("getUpdates", {{"offset", first + 1}, {"timeout", 0}}).body["result"];
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["update_id"], second);
  EXPECT_EQ(server.Unconfirmed(), 1u);
}

// Both rounds do the same; only the colour flag differs, and with it the escape sequences expected
// in the output.
TEST(SimServerTest, TerminalShowsRepliesAndSendsWhatIsTyped) {
  for (const bool colour : {false, true}) {
    SCOPED_TRACE(colour ? "terminal" : "pipe");
    std::ostringstream out;
    // The server wants its callback when it is built, and the terminal wants the server, so the
    // callback goes through a pointer filled in afterwards. No reply may be sent before it is set.
    botsim::TerminalChat* chat = nullptr;
    botsim::SimServer server([&](const botsim::Reply& r) { chat->ShowReply(r); });
    botsim::TerminalChat terminal(out, server, kPlayer, colour, /*echo=*/false);
    chat = &terminal;

    ASSERT_TRUE(terminal.HandleLine("!профиль"));
    ASSERT_TRUE(terminal.HandleLine("/photo !uploadPhoto"));
    // A single slash starts a command of the terminal itself; a doubled one sends the text with
    // one slash, so the bot receives "/start".
    ASSERT_TRUE(terminal.HandleLine("//start"));
    ASSERT_TRUE(terminal.HandleLine("/as 42 Вася"));
    ASSERT_TRUE(terminal.HandleLine("!работать"));
    const json updates = server.Call("getUpdates", {{"timeout", 0}}).body["result"];
    // Five lines give four updates, because /as only changes who writes from then on.
    ASSERT_EQ(updates.size(), 4u);
    EXPECT_EQ(updates[0]["message"]["text"], "!профиль");
    EXPECT_EQ(updates[1]["message"]["caption"], "!uploadPhoto");
    EXPECT_EQ(updates[1]["message"]["photo"][0]["file_id"], botsim::SimPhotoFileId(1, 0));
    EXPECT_EQ(updates[2]["message"]["text"], "/start");
    EXPECT_EQ(updates[3]["message"]["from"], (json{{"id", 42}, {"is_bot", false}, {"first_name", "Вася"}, {"language_code", "ru"}}));

    server.Call("sendMessage", {{"chat_id", 42}, {"text", "*Ты* заработал\nвсё"}, {"parse_mode", "Markdown"}});
    // The lone underscore makes this a refused reply. It goes to chat 1001 while player 42 is
    // writing, so the output must name the chat and show the raw text beside the reason.
    server.Call("sendMessage", {{"chat_id", 1001}, {"text", "x_y"}, {"parse_mode", "Markdown"}});
    server.Call("sendPhoto", {{"chat_id", 42}, {"photo", "AgACid"}, {"caption", "подпись"}, {"parse_mode", "Markdown"}});
    EXPECT_FALSE(terminal.HandleLine("/quit"));

    const std::string shown = out.str();
    // The Markdown stars become the terminal's bold sequence with colour and vanish without it.
    // The second line is indented by three spaces to stand under the text after the robot.
    EXPECT_NE(shown.find(colour ? "🤖 \x1b[1mТы\x1b[0m заработал\n   всё" : "🤖 Ты заработал\n   всё"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("→ Тест (1001): "), std::string::npos) << shown;
    EXPECT_NE(shown.find("✖ Bot API refused sendMessage: Bad Request: can't parse entities: "
                         "Can't find end of the entity starting at byte offset 1"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("text: x_y"), std::string::npos) << shown;
    EXPECT_NE(shown.find("🤖 [photo AgACid]\n   подпись"), std::string::npos) << shown;
    // Checked in both directions: escape sequences must appear with colour on and must be absent
    // from piped output.
    EXPECT_EQ(shown.find('\x1b') != std::string::npos, colour) << shown;
  }
}

}  // namespace
