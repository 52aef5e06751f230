// The fake Bot API as the simulator runs it, and the terminal front end,
// without the bot: what it refuses the way the Bot API would, how a held
// getUpdates ends, and what the terminal shows.
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_bot_api.h"
#include "tools/bot-sim/terminal_chat.h"
#include "tools/bot-sim/typed_text.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using testsupport::FakeBotApi;

// The id doubles as the private chat's number: messages pushed with it open chat 1001, to which
// the replies below are addressed.
const botsim::Player kPlayer{1001, "Тест"};

// The simulator's fake: any token, a free port, the judge, known chats only.
FakeBotApi::Options Simulator() { return FakeBotApi::SimulatorOptions(0); }

// A filled refusal is the exact description expected with status 400, and plain is then not looked
// at. An empty one means status 200 and a comparison with plain.
struct ReplyCase {
  std::string name;
  std::string method;
  json params;
  std::string refusal;  // "" = accepted
  std::string plain;    // accepted: the text as shown
};

TEST(SimulatorTest, EnforcesTheBotApisSendingLimits) {
  FakeBotApi server(Simulator());
  // The simulator accepts replies only to chats it knows, so both players write first. The second
  // chat later shows that the limit is kept per chat.
  server.PushText("привет", kPlayer.id, kPlayer.firstName);
  server.PushText("привет", 2002, "Другой");
  // A burst of 3 and the allowance pass; the next message to the chat is refused.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server.Call("sendMessage", {{"chat_id", 1001}, {"text", "x"}}).first, 200) << i;
  int refused = 0;
  nlohmann::json answer;
  // Two tries, of which at least one must be refused: time passes between calls, so the allowance
  // may have let one more message through by then.
  for (int i = 0; i < 2; ++i) {
    auto [status, body] = server.Call("sendMessage", {{"chat_id", 1001}, {"text", "x"}});
    if (status == 429) {
      ++refused;
      answer = body;
    }
  }
  EXPECT_GE(refused, 1);
  EXPECT_EQ(answer["error_code"], 429);
  // The waiting time is given in seconds and must be at least 1; a 0 would invite the client to
  // try again at once.
  EXPECT_GE(answer["parameters"]["retry_after"].get<int>(), 1);
  EXPECT_EQ(server.Call("sendMessage", {{"chat_id", 2002}, {"text", "x"}}).first, 200)
      << "another chat is not held back";
  // The server's own count has to agree with the refusals seen here, so accepted messages must not
  // be counted in it.
  EXPECT_EQ(server.RateLimited(), static_cast<size_t>(refused));
}

TEST(SimulatorTest, JudgesRepliesLikeTheBotApi) {
  const std::string longest(4096, 'x');
  // Lengths are counted in UTF-16 units, where an emoji takes two: 4094 letters and one emoji make
  // 4096 and pass, 4095 and one make 4097 and are refused. Captions have a lower limit, so 1025
  // characters are already too many.
  const std::vector<ReplyCase> cases = {
      {"bold",
       "sendMessage",
       {{"chat_id", 1001}, {"text", "*жирный* текст"}, {"parse_mode", "Markdown"}},
       "",
       "жирный текст"},
      {"escaped underscore",
       "sendMessage",
       {{"chat_id", 1001}, {"text", "a\\_b"}, {"parse_mode", "Markdown"}},
       "",
       "a_b"},
      {"lone underscore",
       "sendMessage",
       {{"chat_id", 1001}, {"text", "a_b"}, {"parse_mode", "Markdown"}},
       "Bad Request: can't parse entities: Can't find end of the entity starting at byte offset 1",
       ""},
      {"lone underscore, no parse mode", "sendMessage", {{"chat_id", 1001}, {"text", "a_b"}}, "", "a_b"},
      {"empty text", "sendMessage", {{"chat_id", 1001}, {"text", ""}}, "Bad Request: message text is empty", ""},
      {"nothing left after the marks",
       "sendMessage",
       {{"chat_id", 1001}, {"text", "**"}, {"parse_mode", "Markdown"}},
       "Bad Request: message text is empty",
       ""},
      {"unknown chat", "sendMessage", {{"chat_id", 5}, {"text", "x"}}, "Bad Request: chat not found", ""},
      {"longest text", "sendMessage", {{"chat_id", 1001}, {"text", longest}}, "", longest},
      {"text too long",
       "sendMessage",
       {{"chat_id", 1001}, {"text", longest + "я"}},
       "Bad Request: message is too long",
       ""},
      {"emoji count twice",
       "sendMessage",
       {{"chat_id", 1001}, {"text", std::string(4094, 'x') + "🤖"}},
       "",
       std::string(4094, 'x') + "🤖"},
      {"emoji over the limit",
       "sendMessage",
       {{"chat_id", 1001}, {"text", std::string(4095, 'x') + "🤖"}},
       "Bad Request: message is too long",
       ""},
      {"caption too long",
       "sendPhoto",
       {{"chat_id", 1001}, {"photo", "AgACx"}, {"caption", std::string(1025, 'x')}},
       "Bad Request: message caption is too long",
       ""},
      {"photo caption with a lone underscore",
       "sendPhoto",
       {{"chat_id", 1001}, {"photo", "AgAC_x"}, {"caption", "AgAC_x"}, {"parse_mode", "Markdown"}},
       "Bad Request: can't parse entities: Can't find end of the entity starting at byte offset 4",
       ""},
      {"photo without caption",
       "sendPhoto",
       {{"chat_id", 1001}, {"photo", "AgACx"}, {"parse_mode", "Markdown"}},
       "",
       ""},
      {"no photo",
       "sendPhoto",
       {{"chat_id", 1001}, {"photo", ""}},
       "Bad Request: there is no photo in the request",
       ""},
  };

  // Must outlive the server, whose listener holds a reference to it, and so is declared first.
  std::vector<testsupport::Reply> seen;
  FakeBotApi::Options options = Simulator();
  // Nearly all the cases go to the same chat without a pause. With the limits on, a 429 would soon
  // take the place of the answer under test.
  options.sendLimits = {};  // the judge alone; the limits have a test of their own
  FakeBotApi server(options);
  server.SetReplyListener([&](const testsupport::Reply& r) { seen.push_back(r); });
  server.PushText("привет", kPlayer.id, kPlayer.firstName);  // opens the private chat
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    const auto [status, body] = server.Call(c.method, c.params);
    // A refused reply reaches the listener too, so each case leaves exactly one entry. The
    // assertion guards the access to seen[0] that follows.
    ASSERT_EQ(seen.size(), 1u);
    if (c.refusal.empty()) {
      EXPECT_EQ(status, 200);
      EXPECT_EQ(body["ok"], true);
      EXPECT_FALSE(seen[0].refusal.has_value());
      EXPECT_EQ(seen[0].plain, c.plain);
      EXPECT_EQ(body["result"]["chat"]["id"], 1001);
    } else {
      EXPECT_EQ(status, 400);
      // The full body is compared, which fixes the set of fields as well as the wording.
      EXPECT_EQ(body, (json{{"ok", false}, {"error_code", 400}, {"description", c.refusal}}));
      EXPECT_EQ(seen[0].refusal.value_or(""), c.refusal);
    }
  }
  // A refused reply is still on the record.
  EXPECT_EQ(server.RequestCount("sendMessage") + server.RequestCount("sendPhoto"), cases.size());
}

TEST(SimulatorTest, TheTestsFakeJudgesTooButKnowsEveryChat) {
  // With default options nobody has to write first: chat 5 gets a parse error here, where the
  // simulator's options would answer "chat not found". The correct Markdown that follows is
  // accepted.
  FakeBotApi strict;
  const auto [status, body] = strict.Call("sendMessage", {{"chat_id", 5}, {"text", "a_b"}, {"parse_mode", "Markdown"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["description"],
            "Bad Request: can't parse entities: Can't find end of the entity starting at byte offset 1");
  EXPECT_EQ(strict.Call("sendMessage", {{"chat_id", 5}, {"text", "*a*"}, {"parse_mode", "Markdown"}}).first, 200);
  EXPECT_EQ(strict.RequestCount("sendMessage"), 2u);
}

TEST(SimulatorTest, KeepsABoundedRecord) {
  FakeBotApi::Options options = Simulator();
  // Six calls are made and three are kept. The getUpdates at the end of the record shows that the
  // oldest entries are the ones dropped.
  options.recordLimit = 3;
  FakeBotApi server(options);
  for (int i = 0; i < 5; ++i) server.Call("getMe", json::object());
  server.Call("getUpdates", {{"offset", 0}, {"timeout", 0}});
  const auto kept = server.Requests();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.back().method, "getUpdates");
}

TEST(SimulatorTest, GetUpdatesHoldsUntilAMessageAndForgetsWhatTheOffsetConfirms) {
  FakeBotApi server(Simulator());
  // Nothing waiting: held for the whole timeout, then an empty list.
  const auto start = std::chrono::steady_clock::now();
  const json empty = server.Call("getUpdates", {{"offset", 0}, {"timeout", 1}}).second;
  // Slightly less than the timeout of 1 second, to allow for rounding; an answer given at once
  // would still fail.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(empty, (json{{"ok", true}, {"result", json::array()}}));

  // A message typed while a poll is held ends it at once.
  auto held = std::async(std::launch::async, [&] {
    return server.Call("getUpdates", {{"offset", 0}, {"timeout", 30}});
  });
  // The timed poll above was the first request and this is the second. Waiting for its arrival
  // makes sure that the message is pushed while the poll is there to be ended.
  ASSERT_TRUE(server.WaitForRequests("getUpdates", 2, 5s));
  const int64_t first = server.PushText("!профиль", kPlayer.id, kPlayer.firstName);
  // Ready within 5 seconds of a 30 second hold, so the message and not the timeout ended the poll.
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  // A wait of 0 ms only asks for the present state. Delivered is not the same as confirmed: the
  // update has been handed out, but the poll below still gets it again.
  EXPECT_TRUE(server.WaitDelivered(0ms));
  const json got = held.get().second["result"];
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["update_id"], first);
  EXPECT_EQ(got[0]["message"]["text"], "!профиль");
  EXPECT_EQ(got[0]["message"]["from"]["id"], 1001);
  EXPECT_EQ(got[0]["message"]["chat"], (json{{"id", 1001}, {"type", "private"}, {"first_name", "Тест"}}));

  // Not confirmed yet: delivered again (as many as the limit asks for); an
  // offset beyond it confirms it.
  const int64_t second = server.PushText("!работать", kPlayer.id, kPlayer.firstName);
  // The new message has not been handed to any poll yet, so the same question now has the opposite
  // answer.
  EXPECT_FALSE(server.WaitDelivered(0ms));
  // Two updates are waiting, but the limit of 1 returns only the older. Its own id as the offset
  // does not confirm it.
  const json one = server.Call("getUpdates", {{"offset", first}, {"limit", 1}, {"timeout", 0}}).second["result"];
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["update_id"], first);
  // The offset is passed as a string this time and must work like the number.
  const json again = server.Call("getUpdates", {{"offset", std::to_string(first)}, {"timeout", 0}}).second["result"];
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]["update_id"], second);
  // Asking from first + 1 drops the first update for good. The second has been delivered but not
  // confirmed, so it is the one left in the list.
  const json rest = server.Call("getUpdates", {{"offset", first + 1}, {"timeout", 0}}).second["result"];
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["update_id"], second);
  EXPECT_EQ(server.Unconfirmed().size(), 1u);

  // A negative offset keeps only the last -offset updates.
  const int64_t third = server.PushText("!вакансии", kPlayer.id, kPlayer.firstName);
  // Second and third are both waiting here. An offset of -1 keeps the last one and forgets the
  // second, although no poll ever confirmed it by number.
  const json last = server.Call("getUpdates", {{"offset", -1}, {"timeout", 0}}).second["result"];
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["update_id"], third);
  EXPECT_EQ(server.Unconfirmed().size(), 1u);

  // A newer poll ends the one held before it with the Bot API's conflict.
  server.Call("getUpdates", {{"offset", third + 1}, {"timeout", 0}});
  // Taken after the call that confirms the third update, so that polls + 1 below can only be
  // reached by the older of the two held polls.
  const size_t polls = server.RequestCount("getUpdates");
  auto older = std::async(std::launch::async, [&] {
    return server.Call("getUpdates", {{"offset", third + 1}, {"timeout", 30}});
  });
  // The older poll must have arrived before the newer one starts; otherwise thread timing would
  // decide which of them gets the conflict.
  ASSERT_TRUE(server.WaitForRequests("getUpdates", polls + 1, 5s));
  auto newer = std::async(std::launch::async, [&] {
    return server.Call("getUpdates", {{"offset", third + 1}, {"timeout", 30}});
  });
  ASSERT_EQ(older.wait_for(5s), std::future_status::ready);
  const auto [status, conflict] = older.get();
  EXPECT_EQ(status, 409);
  EXPECT_EQ(conflict["error_code"], 409);
  // With no message to come, the newer poll would last its full 30 seconds. The release ends it
  // early, and with a normal 200 rather than a conflict.
  server.ReleasePolls();
  ASSERT_EQ(newer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(newer.get().first, 200);
}

TEST(SimulatorTest, TerminalShowsARateLimitAndTheRetryAsTheyHappen) {
  std::ostringstream out;
  FakeBotApi server(Simulator());
  botsim::TerminalChat terminal(out, server, kPlayer, /*colour=*/false, /*echo=*/false);
  // Both listeners hold the terminal by reference, so they are set once it exists, and the server
  // is stopped at the end of the test before the terminal is destroyed.
  server.SetReplyListener([&](const testsupport::Reply& r) { terminal.ShowReply(r); });
  server.SetRateLimitListener([&](const std::string& method, int64_t chat, int64_t retryAfter) {
    terminal.ShowRateLimit(method, chat, retryAfter);
  });
  ASSERT_TRUE(terminal.HandleLine("!работать"));
  int status = 200;
  // The loop ends at the first 429. The bound of 10 is more than the burst, so missing limits fail
  // the assertion below instead of looping for ever.
  for (int i = 0; i < 10 && status != 429; ++i) {
    status = server.Call("sendMessage", {{"chat_id", 1001}, {"text", "ответ"}}).first;
  }
  ASSERT_EQ(status, 429);
  // The text stops before the number of seconds, since that depends on how fast the calls above
  // ran.
  EXPECT_NE(out.str().find("⏳ Bot API: 429 Too Many Requests for sendMessage to chat 1001, retry after "),
            std::string::npos)
      << out.str();
  server.Call("sendMessage", {{"chat_id", 2002}, {"text", "другому"}});
  EXPECT_EQ(out.str().find("↻"), std::string::npos) << "another chat's reply is no retry";
  server.Stop();
}

TEST(SimulatorTest, TerminalShowsRepliesAndSendsWhatIsTyped) {
  for (const bool colour : {false, true}) {
    SCOPED_TRACE(colour ? "terminal" : "pipe");
    std::ostringstream out;
    FakeBotApi server(Simulator());
    botsim::TerminalChat terminal(out, server, kPlayer, colour, /*echo=*/false);
    // The listener can be set after construction, so the terminal is built first and captured
    // directly. No reply is sent before this line.
    server.SetReplyListener([&](const testsupport::Reply& r) { terminal.ShowReply(r); });

    ASSERT_TRUE(terminal.HandleLine("!профиль"));
    ASSERT_TRUE(terminal.HandleLine("/photo !uploadPhoto"));
    // The terminal keeps single slashes for its own commands; the doubled one sends "/start" as
    // text.
    ASSERT_TRUE(terminal.HandleLine("//start"));
    ASSERT_TRUE(terminal.HandleLine("/as 42 Вася"));
    ASSERT_TRUE(terminal.HandleLine("!работать"));
    const json updates = server.Call("getUpdates", {{"timeout", 0}}).second["result"];
    // Five lines but four updates: /as sends nothing and only changes the sender of the lines
    // after it.
    ASSERT_EQ(updates.size(), 4u);
    EXPECT_EQ(updates[0]["message"]["text"], "!профиль");
    EXPECT_EQ(updates[1]["message"]["caption"], "!uploadPhoto");
    EXPECT_EQ(updates[1]["message"]["photo"][0]["file_id"], botsim::SimPhotoFileId(1, 0));
    EXPECT_EQ(updates[2]["message"]["text"], "/start");
    EXPECT_EQ(updates[3]["message"]["from"],
              (json{{"id", 42}, {"is_bot", false}, {"first_name", "Вася"}, {"language_code", "ru"}}));

    // The three replies cover three displays: bold text over two lines for the current player, a
    // refused reply to another player's chat, and a photo with a caption.
    server.Call("sendMessage", {{"chat_id", 42}, {"text", "*Ты* заработал\nвсё"}, {"parse_mode", "Markdown"}});
    server.Call("sendMessage", {{"chat_id", 1001}, {"text", "x_y"}, {"parse_mode", "Markdown"}});
    server.Call("sendPhoto",
                {{"chat_id", 42}, {"photo", "AgACid"}, {"caption", "подпись"}, {"parse_mode", "Markdown"}});
    EXPECT_FALSE(terminal.HandleLine("/quit"));
    // The terminal is declared after the server and so destroyed before it, while the listener
    // still refers to it. Stopping here comes before both that and the reading of the output.
    server.Stop();

    const std::string shown = out.str();
    // With colour the bold word is wrapped in escape sequences, without it the stars are just
    // removed. Either way the second line is indented by three spaces.
    EXPECT_NE(shown.find(colour ? "🤖 \x1b[1mТы\x1b[0m заработал\n   всё"
                                : "🤖 Ты заработал\n   всё"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("→ Тест (1001): "), std::string::npos) << shown;
    EXPECT_NE(shown.find("✖ Bot API refused sendMessage: Bad Request: can't parse entities: "
                         "Can't find end of the entity starting at byte offset 1"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("text: x_y"), std::string::npos) << shown;
    EXPECT_NE(shown.find("🤖 [photo AgACid]\n   подпись"), std::string::npos) << shown;
    // The comparison with colour covers both rounds: sequences are required in one and forbidden
    // in the other.
    EXPECT_EQ(shown.find('\x1b') != std::string::npos, colour) << shown;
  }
}

TEST(SimulatorTest, TypedTextBecomesValidUtf8) {
  struct Case {
    std::string name;
    std::string typed;
    std::string sent;
    // Counts the replacement characters put in, not the bytes taken out: an emoji cut after three
    // of its four bytes counts as 1.
    size_t replaced;
  };
  // The UTF-8 form of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  // A correct start of a character that breaks off becomes one replacement, while bytes that
  // cannot belong together get one each: after \xE0 an \x80 is not allowed, so \xE0\x80\xAF gives
  // three. Some literals are split because a hex escape would swallow a following "a" or "b" as a
  // digit.
  const std::vector<Case> cases = {
      {"valid, every length", "a\u00e9\u0434\u20ac\U0001F916", "a\u00e9\u0434\u20ac\U0001F916", 0},
      {"cut inside a Cyrillic letter", "!о боте \xD0", "!о боте " + fffd, 1},
      {"cut inside an emoji", "x\xF0\x9F\xA4", "x" + fffd, 1},
      {"stray continuation bytes",
       "\x80\xBF"
       "a",
       fffd + fffd + "a", 2},
      {"lead byte without its rest",
       "\xD0"
       "a"
       "\xE2\x82"
       "b",
       fffd + "a" + fffd + "b", 2},
      {"overlong slash", "\xC0\xAF", fffd + fffd, 2},
      {"overlong three bytes", "\xE0\x80\xAF", fffd + fffd + fffd, 3},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd, 3},
      {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, 4},
      {"no lead byte at all", "\xFF\xFE", fffd + fffd, 2},
      {"NUL stays", std::string("a\0b", 3), std::string("a\0b", 3), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No case expects 99, so the function has to write the count itself, even when it is 0.
    size_t replaced = 99;
    EXPECT_EQ(botsim::ValidUtf8(c.typed, &replaced), c.sent);
    EXPECT_EQ(replaced, c.replaced);
  }
}

TEST(SimulatorTest, LongTextsAreSplitIntoMessagesNeverInsideACharacter) {
  // A 10 KB paste of Cyrillic: 2 bytes, 1 UTF-16 unit each.
  std::string cyrillic;
  while (cyrillic.size() < 10240) cyrillic += "д";
  // 10240 bytes are 5120 letters. The first piece takes 4096 of them, which is 8192 bytes, and the
  // second the remaining 1024.
  const auto pieces = botsim::SplitMessage(cyrillic);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 2 * botsim::kMaxMessageUnits);
  // Joined together, the pieces must give back the input: a split neither drops nor adds anything.
  EXPECT_EQ(pieces[0] + pieces[1], cyrillic);

  // Emoji count two units: 4096 units hold 2048 of them.
  std::string emoji;
  // 2049 emoji make 4098 units, one emoji more than fits, so the second piece holds exactly that
  // one and no half of a surrogate pair.
  for (int i = 0; i < 2049; ++i) emoji += "🤖";
  const auto halves = botsim::SplitMessage(emoji);
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(halves[1], "🤖");

  // A break in the second half of a piece is where it ends.
  const std::string words = std::string(3000, 'a') + " " + std::string(3000, 'b');
  // The space at index 3000 lies past the middle of a 4096 unit piece, so the first piece ends
  // there and keeps the space. A cut by length alone would have taken 1095 of the b's along.
  const auto byWords = botsim::SplitMessage(words);
  ASSERT_EQ(byWords.size(), 2u);
  EXPECT_EQ(byWords[0], std::string(3000, 'a') + " ");
  EXPECT_EQ(byWords[1], std::string(3000, 'b'));

  // A text of exactly the limit is not split.
  EXPECT_EQ(botsim::SplitMessage(std::string(4096, 'x')).size(), 1u);
  // An empty text gives one piece, not an empty list.
  EXPECT_EQ(botsim::SplitMessage("").size(), 1u);
}

// What no typed line may do: end the simulator. Each bad line is sent (or
// refused with a line) and the chat goes on, its updates served as valid JSON.
TEST(SimulatorTest, NoTypedLineEndsTheChat) {
  std::string paste;
  while (paste.size() < 4094) paste += "ж";
  paste += "\xD0";  // where a terminal cuts a 10 KB paste: inside a letter
  // The lines mix broken UTF-8, commands with missing or unusable arguments, a lone carriage
  // return and texts of great length. Most of the commands send nothing, and /as and /photo have
  // to cope with broken bytes in their arguments.
  const std::vector<std::string> lines = {
      "!о боте \xD0",    "\xFF",     "/as \xD0",  "/as 42 \xD0\xBF\xD0",   "/group", "/group x", "/group 0",
      "/photo \xE2\x82", "/wait -5", "/wait nan", std::string(20000, 'y'), paste,    "\r",       "//\xC0",
  };
  std::ostringstream out;
  FakeBotApi server(Simulator());
  botsim::TerminalChat terminal(out, server, kPlayer, /*colour=*/false, /*echo=*/false);
  for (const auto& line : lines) {
    // PrintToString escapes the raw bytes, so that a failure names the line readably.
    SCOPED_TRACE(::testing::PrintToString(line));
    EXPECT_TRUE(terminal.HandleLine(line));
  }
  const auto [status, answer] = server.Call("getUpdates", {{"timeout", 0}});
  ASSERT_EQ(status, 200);
  const json updates = answer["result"];
  ASSERT_TRUE(updates.is_array());
  size_t texts = 0;
  for (const auto& u : updates) {
    // A photo carries its words in caption and not in text, so the caption is the fallback.
    const std::string text = u["message"].value("text", u["message"].value("caption", ""));
    // Valid text passes through ValidUtf8 unchanged, so equality shows that the terminal had
    // already repaired what it sent.
    EXPECT_EQ(botsim::ValidUtf8(text), text);
    // A generous bound in bytes: UTF-8 needs at most three bytes for one UTF-16 unit, so no
    // message within the unit limit can exceed it.
    EXPECT_LE(text.size(), 4 * botsim::kMaxMessageUnits);
    ++texts;
  }
  // "!о боте", "\xFF", the photo, 20000 y in 5 messages, the paste, "/\xC0".
  EXPECT_EQ(texts, 10u);
  // The lone lead byte at the end of the line arrives as one replacement character, and the words
  // before it are untouched.
  EXPECT_EQ(updates[0]["message"]["text"], "!о боте \xEF\xBF\xBD");
  EXPECT_NE(out.str().find("usage: /group ID [TITLE]"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("sent as 5 messages"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("an invalid UTF-8 sequence is sent as"), std::string::npos) << out.str();
  server.Stop();
}

TEST(SimulatorTest, GroupPutsThePlayerInAGroupChatAndPrivateBack) {
  std::ostringstream out;
  FakeBotApi server(Simulator());
  botsim::TerminalChat terminal(out, server, kPlayer, /*colour=*/false, /*echo=*/false);
  server.SetReplyListener([&](const testsupport::Reply& r) { terminal.ShowReply(r); });
  // Chat and player are separate settings: /group changes where the lines go, /as who writes them.
  // That is why Вася's message further down still lands in the club.
  ASSERT_TRUE(terminal.HandleLine("/group -100500 Клуб"));
  ASSERT_TRUE(terminal.HandleLine("!о группе"));
  ASSERT_TRUE(terminal.HandleLine("/photo !uploadPhoto"));
  ASSERT_TRUE(terminal.HandleLine("/as 42 Вася"));
  ASSERT_TRUE(terminal.HandleLine("!работать"));
  // The number is typed without its minus sign and the update must carry the negative id. No title
  // is given either, so one is made from the number as typed.
  ASSERT_TRUE(terminal.HandleLine("/group 1001234567890"));
  ASSERT_TRUE(terminal.HandleLine("!профиль"));
  ASSERT_TRUE(terminal.HandleLine("/private"));
  ASSERT_TRUE(terminal.HandleLine("!профиль"));
  const json updates = server.Call("getUpdates", {{"timeout", 0}}).second["result"];
  // Nine lines, of which four only change the chat or the player, leave five updates.
  ASSERT_EQ(updates.size(), 5u);
  const json club = {{"id", -100500}, {"type", "group"}, {"title", "Клуб"}};
  EXPECT_EQ(updates[0]["message"]["chat"], club);
  EXPECT_EQ(updates[0]["message"]["from"]["id"], 1001);
  EXPECT_EQ(updates[1]["message"]["chat"], club);
  EXPECT_EQ(updates[1]["message"]["caption"], "!uploadPhoto");
  EXPECT_EQ(updates[2]["message"]["chat"], club);
  EXPECT_EQ(updates[2]["message"]["from"]["id"], 42);
  // The long id is reported as a supergroup, while the short -100500 above is a plain group.
  EXPECT_EQ(updates[3]["message"]["chat"],
            (json{{"id", -1001234567890}, {"type", "supergroup"}, {"title", "Группа 1001234567890"}}));
  // /private leads to the chat of whoever is writing now, which is player 42 since /as, and not
  // back to the 1001 the terminal began with.
  EXPECT_EQ(updates[4]["message"]["chat"]["id"], 42);
  EXPECT_EQ(updates[4]["message"]["chat"]["type"], "private");

  // The group is a known chat now: replies to it are accepted and shown.
  ASSERT_TRUE(terminal.HandleLine("/group -100500"));
  EXPECT_EQ(server.Call("sendMessage", {{"chat_id", -100500}, {"text", "в группу"}}).first, 200);
  // The group is the current chat, so its reply is shown without a name. This one goes to another
  // chat and must therefore be marked with "→ Вася (42)".
  EXPECT_EQ(server.Call("sendMessage", {{"chat_id", 42}, {"text", "в личку"}}).first, 200);
  // The listener refers to the terminal, which is destroyed before the server, so the server is
  // stopped while both still exist.
  server.Stop();
  EXPECT_NE(out.str().find("now writing in the group Клуб (chat -100500)"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("🤖 в группу"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("🤖 → Вася (42): в личку"), std::string::npos) << out.str();
}

}  // namespace
