// The help, the /start greeting, the unknown-command line and the command
// menu, through the real dispatcher and the fake Bot API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/help/help.h"
#include "support/bot_harness.h"
#include "support/legacy_markdown.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends messages to a bot with the help plugin and one small plugin beside it, and checks what the
// fake Bot API received in return. The prefixes given to Options steer most of it: which texts
// count as commands, which prefix the help shows and whether the command menu is registered. Shown
// turns a Markdown reply into the text a user reads, so the tests can compare names and prefixes
// without their escapes. The menu tests look at the setMyCommands requests and at the bot's main
// log.
constexpr int64_t kGroupChat = -100500;

// The help plugin beside one plugin of another name, so that a known word is
// dispatched to it and not taken for an unknown one.
testsupport::BotHarnessOptions Options(std::optional<std::string> prefixes) {
  testsupport::BotHarnessOptions options;
  options.prefixes = std::move(prefixes);
  options.configure = [](tessera::Bot& bot) {
    plugins::RegisterHelp(bot);
    bot.AddPlugins({tessera::NewPlugin("Known")
                        .Command(
                            [](const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
                              // Echoes what is left after the command word, so a test can see
                              // which arguments got through as well as that the command ran.
                              ctx.Answer(ctx.Text.empty() ? "known" : "known " + ctx.Text);
                            },
                            "known")
                        .Build()});
  };
  return options;
}

std::vector<std::string> Texts(const std::vector<testsupport::Request>& replies) {
  std::vector<std::string> texts;
  // A request without a text becomes an empty string, so it still counts as a reply and fails a
  // comparison with an empty list.
  for (const auto& r : replies) texts.push_back(r.body.value("text", ""));
  return texts;
}

// A reply the Bot API takes: Markdown that parses, shown as the plain text.
std::string Shown(const std::string& markdown) {
  auto [parsed, err] = testsupport::ParseLegacyMarkdown(markdown);
  // ASSERT can't be used in a function that returns a value, so a bad reply is recorded as a
  // failure and the test goes on with whatever was parsed.
  EXPECT_FALSE(err) << (err ? err->Message() : "") << "\n" << markdown;
  return parsed.plain;
}

std::string ReadFile(const std::filesystem::path& path) {
  // A file that can't be opened reads as an empty string.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HelpTest, EachWordListsTheCommandsOneLineEach) {
  testsupport::BotHarness harness(Options("!;/"));
  const struct {
    // The setting "!;/" gives two prefixes, and the help must show the one the user typed, not the
    // first. Spaces around the prefix and the word don't matter.
    std::string text, prefix;
  } cases[] = {{"!помощь", "!"}, {"!help", "!"}, {"!команды", "!"}, {"/help", "/"}, {" ! помощь ", "!"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto replies = harness.Send(c.text);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body.value("parse_mode", ""), "Markdown");
    const std::string shown = Shown(replies[0].body.value("text", ""));
    EXPECT_THAT(shown, StartsWith("📖 Команды:\n"));
    EXPECT_THAT(shown, HasSubstr("\n" + c.prefix + "профиль (" + c.prefix + "profile) — "));
    EXPECT_THAT(shown, HasSubstr("\n" + c.prefix + "устроиться (" + c.prefix + "getajob) N — "));
    EXPECT_THAT(shown, HasSubstr("\n" + c.prefix + "о группе (" + c.prefix + "group) — "));
    EXPECT_THAT(shown, HasSubstr("\n" + c.prefix + "впоиск (" + c.prefix + "wsearch) — "));
    // One line per command: every line after the heading names a command after the prefix.
    std::istringstream lines(shown);
    std::string line;
    std::getline(lines, line);
    int count = 0;
    while (std::getline(lines, line)) {
      ++count;
      EXPECT_THAT(line, StartsWith(c.prefix));
      EXPECT_THAT(line, HasSubstr(" — "));
    }
    // The exact number of commands in the help; a command added to or taken from the list changes
    // it.
    EXPECT_EQ(count, 12);
  }
}

TEST(HelpTest, MarkdownMarksInThePrefixAreEscaped) {
  // A line such as "_профиль (_profile)" holds a pair of underscores, which unescaped would parse
  // as italics and vanish from the shown text without an error.
  testsupport::BotHarness harness(Options("_"));
  const auto replies = harness.Send("_помощь");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_THAT(Shown(replies[0].body.value("text", "")), HasSubstr("\n_профиль (_profile) — "));
}

TEST(HelpTest, StartGreetsThenHelpsWhateverThePrefixes) {
  // /start is answered even where the slash is no prefix, so the help that follows can't take its
  // prefix from the message: it shows the first one set, or "!" when none is. Payloads,
  // surrounding spaces and this bot's own name in any case are accepted.
  const struct {
    std::optional<std::string> prefixes;
    std::string text;
    int64_t chat;
    std::string shownPrefix;
  } cases[] = {
      {std::nullopt, "/start", 0, "!"},
      {"!;/", "/start", 0, "!"},
      {"/", "/start", 0, "/"},
      {"!", "/start ref-42", 0, "!"},               // a deep link's payload
      {"!", "  /start  ", kGroupChat, "!"},         // groups too
      {"!;/", "/start@test_bot", kGroupChat, "!"},  // addressed to this bot (the fake's getMe)
      {"!;/", "/start@Test_Bot ref-42", kGroupChat, "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefixes.value_or("(unset)") + " " + c.text);
    // The prefixes are fixed when the bot is built, so each case gets its own harness.
    testsupport::BotHarness harness(Options(c.prefixes));
    const auto replies = harness.Send(c.text, 1001, "Ва_ся", c.chat);
    ASSERT_EQ(replies.size(), 1u) << "the greeting alone, no unknown-command line";
    const std::string shown = Shown(replies[0].body.value("text", ""));
    EXPECT_THAT(shown, StartsWith("👋 Привет, Ва_ся! "));
    EXPECT_THAT(shown, HasSubstr("\n\n📖 Команды:\n" + c.shownPrefix + "профиль"));
  }
}

TEST(HelpTest, UnknownCommandAnswersOneLineOnlyInPrivateChats) {
  // An empty list means the bot keeps silent. With "!;" the second prefix is empty and matches any
  // text, so without an exception for it ordinary talk would be answered as an unknown command.
  const struct {
    std::string name;
    std::optional<std::string> prefixes;
    std::string text;
    int64_t chat;
    std::vector<std::string> want;
  } cases[] = {
      {"private, unknown word",
       "!",
       "!нетакой 1 2",
       0,
       {"🤔 Нет такой команды. Список команд: !помощь"}},
      {"names the prefix used",
       "!;/",
       "/nothing",
       0,
       {"🤔 Нет такой команды. Список команд: /помощь"}},
      {"group, unknown word", "!", "!нетакой", kGroupChat, {}},
      {"known word", "!", "!known", 0, {"known"}},
      {"prefix alone", "!", "!", 0, {}},
      {"no prefix", "!", "привет", 0, {}},
      {"empty prefix: plain talk", "!;", "привет", 0, {}},
      {"/start@other is not the greeting", "/", "/start@other_bot", kGroupChat, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::BotHarness harness(Options(c.prefixes));
    EXPECT_EQ(Texts(harness.Send(c.text, 1001, "Тест", c.chat)), c.want);
  }
}

// "/word@name" in a group is for the bot named: this one (the fake's getMe
// says test_bot) runs it as "/word"; for any other nothing runs, not even the
// unknown-command line. Other prefixes match as they always do.
TEST(HelpTest, SlashCommandsAddressedToABot) {
  // The name is compared without regard to case and as a whole, so test_bot2 is another bot. The
  // private chat rows show that a foreign name silences the unknown-command line there too. After
  // "!" the name has no meaning and reaches the command as its argument, giving "known @otherbot".
  const struct {
    std::string text;
    int64_t chat;
    std::vector<std::string> want;
  } cases[] = {
      {"/known@test_bot", kGroupChat, {"known"}},
      {"/known@TEST_bot 2", kGroupChat, {"known 2"}},
      {"/known@otherbot", kGroupChat, {}},
      {"/known@otherbot 2", kGroupChat, {}},
      {"/known@test_bot2", kGroupChat, {}},
      {"/nothing@test_bot", 0, {"🤔 Нет такой команды. Список команд: /помощь"}},
      {"/nothing@otherbot", 0, {}},
      {"/known@otherbot", 0, {}},
      {"!known@otherbot", kGroupChat, {"known @otherbot"}},
  };
  testsupport::BotHarness harness(Options("!;/"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Texts(harness.Send(c.text, 1001, "Тест", c.chat)), c.want);
  }
}

testsupport::BotHarnessOptions MenuOptions(std::optional<std::string> prefixes) {
  testsupport::BotHarnessOptions options = Options(std::move(prefixes));
  // A copy of the first configure step, taken before it is replaced. The new step holds it by
  // value because it runs after this function has returned.
  auto inner = options.configure;
  options.configure = [inner](tessera::Bot& bot) {
    inner(bot);
    plugins::RegisterCommandMenu(bot);
  };
  return options;
}

TEST(CommandMenuTest, RegisteredWhenSlashIsAPrefix) {
  testsupport::BotHarness harness(MenuOptions("!;/"));
  // The menu is registered while the harness sets up the bot, so the request is already there
  // without a message being sent.
  const auto calls = harness.Api().Requests("setMyCommands");
  ASSERT_EQ(calls.size(), 1u);
  const auto& commands = calls[0].body["commands"];
  std::vector<std::string> words;
  for (const auto& c : commands) words.push_back(c.value("command", ""));
  // A superset check: further commands may join the menu without a change here.
  EXPECT_THAT(words, ::testing::IsSupersetOf({"start", "help", "profile", "work", "getajob", "wsearch"}));
  for (const auto& c : commands) EXPECT_FALSE(c.value("description", "").empty()) << c.dump();
  // The fake checks the menu as the Bot API does; a refusal would be logged.
  auto [status, answer] = harness.Api().Call("setMyCommands", calls[0].body);
  EXPECT_EQ(status, 200) << answer.dump();
  EXPECT_THAT(ReadFile(harness.LogDir() / "main.log"), ::testing::Not(HasSubstr("setMyCommands")));
}

TEST(CommandMenuTest, NotRegisteredWithoutTheSlash) {
  testsupport::BotHarness harness(MenuOptions("!"));
  // Telegram clients send a menu entry as "/word", which a bot that listens to "!" alone wouldn't
  // take as a command.
  EXPECT_EQ(harness.Api().RequestCount("setMyCommands"), 0u);
}

TEST(CommandMenuTest, SetMyCommandsReportsARefusal) {
  testsupport::BotHarness harness(Options("!"));
  // A Status is false when there is no error, so this is the accepted call; the refused menus
  // below must each give one.
  EXPECT_FALSE(harness.Bot().SetMyCommands({{"help", "список команд"}}));
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> menu;
    std::string want;
  } refused[] = {
      {"upper case", {{"Help", "список"}}, "BOT_COMMAND_INVALID"},
      {"cyrillic word", {{"помощь", "список"}}, "BOT_COMMAND_INVALID"},
      {"empty description", {{"help", ""}}, "description"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const utils::Status err = harness.Bot().SetMyCommands(c.menu);
    ASSERT_TRUE(err);
    EXPECT_THAT(err->Message(), HasSubstr(c.want));
  }
}

TEST(CommandMenuTest, AFailedRegistrationIsLoggedAndTheBotGoesOn) {
  testsupport::BotHarness harness(Options("/"));
  // The refusal has to be in place before the menu is registered, so this test builds the bot with
  // Options and calls RegisterCommandMenu itself.
  harness.Api().FailNext("setMyCommands", 1, 400, "Bad Request: BOT_COMMANDS_TOO_MUCH");
  plugins::RegisterCommandMenu(harness.Bot());
  EXPECT_THAT(ReadFile(harness.LogDir() / "main.log"),
              HasSubstr("setMyCommands: [400] Bad Request: BOT_COMMANDS_TOO_MUCH"));
  // The refused menu must not stop the bot: a command sent afterwards still gets its one reply.
  EXPECT_EQ(Texts(harness.Send("/help")).size(), 1u);
}

}  // namespace
