// Long replies split for the Bot API's length limits, and the plain form of
// unparsable Markdown. Every piece is checked with the fake Bot API's own
// Markdown judge.
#include <gtest/gtest.h>

#include "support/legacy_markdown.h"
#include "tessera/delivery/replies.h"
#include "tessera/shaping/split.h"

namespace {

using tessera::ShownUnits;
using tessera::SplitText;

// A list like the waifu list: numbered bold names, one a line.
std::string List(int lines) {
  // In the List(203) used below, the heading shows 8 units with its line break and a row shows 20
  // plus twice its digits: 8 + 9×22 + 90×24 + 104×26 = 5070, the last line break included.
  std::string s = "*Список:*\n";
  for (int i = 1; i <= lines; ++i) s += std::to_string(i) + ". *Вайфу номер " + std::to_string(i) + "* ⭐⭐⭐⭐\n";
  return s;
}

// Returns void because ASSERT_FALSE needs that. A piece that fails to parse ends only this helper,
// so the calling test still runs its remaining checks.
void ExpectPiecesParseAndFit(const std::vector<std::string>& pieces, size_t limit) {
  for (const auto& p : pieces) {
    auto [parsed, err] = testsupport::ParseLegacyMarkdown(p);
    ASSERT_FALSE(err) << err->Message() << "\n" << p;
    // Measured with the marks left out, so a piece may hold more bytes than the limit and still
    // fit.
    EXPECT_LE(ShownUnits(p, true), limit);
    EXPECT_FALSE(p.empty());
  }
}

TEST(SplitTest, ShownUnitsCountLikeTheBotApi) {
  struct Case {
    std::string text;
    bool markdown;
    // UTF-16 units left once marks, escaping backslashes and link targets are gone. For the mixed
    // row that is bold 4, it 2, c 1, link 4 and three spaces, 14 in all. Without Markdown the
    // asterisks count too, so *bold* gives 6.
    size_t want;
  } cases[] = {
      {"abc", true, 3},
      {"*bold* _it_ `c` [link](http://x)", true, 14},
      {"\\*not bold\\*", true, 10},
      {"*bold*", false, 6},
      {"ж😀", true, 3},  // a character beyond U+FFFF is two UTF-16 units
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ShownUnits(c.text, c.markdown), c.want);
  }
}

TEST(SplitTest, AListOf5000CharactersBecomesTwoMessagesCutAtALineBreak) {
  const std::string text = List(203);
  // These two bounds make two pieces the smallest possible answer. If List changes its wording,
  // they fail first and show that the input, not the splitter, is off.
  ASSERT_GT(ShownUnits(text, true), 4096u);
  ASSERT_LT(ShownUnits(text, true), 8192u);
  const auto pieces = SplitText(text, true);
  ASSERT_EQ(pieces.size(), 2u);
  ExpectPiecesParseAndFit(pieces, 4096);
  EXPECT_TRUE(pieces[0] + "\n" + pieces[1] == text) << "cut exactly at a line break, nothing lost";
}

TEST(SplitTest, NeverInsideAnEntity) {
  // A bold entity spanning lines across the limit moves whole into the next piece.
  std::string text(4000, 'a');
  // Shown length is 4000 + 1 + 50 + 1 + 100 + 1 + 3 = 4156. Unit 4096 falls among the c's, and the
  // nearest line break before it lies inside the bold text, so a splitter that only looked for
  // line breaks would cut the entity.
  text += "\n*" + std::string(50, 'b') + "\n" + std::string(100, 'c') + "*\nend";
  const auto pieces = SplitText(text, true);
  ASSERT_EQ(pieces.size(), 2u);
  ExpectPiecesParseAndFit(pieces, 4096);
  // The line break at the cut belongs to neither piece.
  EXPECT_EQ(pieces[0], std::string(4000, 'a'));
  EXPECT_EQ(pieces[1].front(), '*');
}

TEST(SplitTest, WithoutLineBreaks) {
  struct Case {
    const char* name;
    std::string text;
    // The smallest count that can hold the text: 6000 units of words need 2, 2100 emoji are 4200
    // units and need 2, and 9000 bold letters need 3. Counting emoji as single characters would
    // wrongly leave them whole. The bold entity has to be cut, yet each of its pieces must still
    // parse alone.
    size_t pieces;
  } cases[] = {
      {"words",
       [] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += "слово ";
         return s;
       }(),
       2},
      {"one long word of emoji",
       [] {
         std::string s;
         for (int i = 0; i < 2100; ++i) s += "😀";
         return s;
       }(),
       2},
      {"one bold entity longer than the limit", "*" + std::string(9000, 'x') + "*", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pieces = SplitText(c.text, true);
    EXPECT_EQ(pieces.size(), c.pieces);
    ExpectPiecesParseAndFit(pieces, 4096);
  }
}

TEST(SplitTest, MarksDoNotCountAndShortTextsStayWhole) {
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "*a*";  // 4500 bytes, 1500 shown
  EXPECT_EQ(SplitText(text, true), std::vector<std::string>{text});
  // The same 4500 bytes are now all shown, which is over 4096.
  EXPECT_EQ(SplitText(text, false).size(), 2u) << "without a parse mode every byte counts";
}

TEST(SplitTest, StripMarkdown) {
  struct Case {
    // Paired marks go, an escaped mark stays without its backslash, an unclosed mark is dropped
    // too, and a link keeps its full source form.
    std::string text, want;
  } cases[] = {
      {"*жирный* и _курсив_", "жирный и курсив"},
      {"Ва\\_ся \\*звезда\\*", "Ва_ся *звезда*"},
      {"*не закрыто", "не закрыто"},
      {"`код` [ссылка](http://x)", "код [ссылка](http://x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(tessera::StripMarkdown(c.text), c.want) << c.text;
}

TEST(SplitTest, ALongCaptionIsCutAndTheRestFollowsAsMessages) {
  std::string caption;
  for (int i = 0; i < 60; ++i) caption += "строка подписи номер " + std::to_string(i) + "\n";  // ~1400 units
  tessera::JsonMap params = {{"chat_id", -7},        {"photo", "AgAD"},
                             {"caption", caption},   {"parse_mode", "Markdown"},
                             {"has_spoiler", false}, {"show_caption_above_media", false}};
  // The caption shows 10×23 + 50×24 = 1430 units against a caption limit of 1024, so the remainder
  // fits easily in one message.
  const auto calls = tessera::ReplyCalls("sendPhoto", params);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "sendPhoto");
  EXPECT_LE(ShownUnits(calls[0].params["caption"].get<std::string>(), true), 1024u);
  EXPECT_EQ(calls[1].method, "sendMessage");
  // The text is compared with itself here. What this checks is the set of keys: the follow-up
  // keeps the chat and parse mode but none of the photo's own parameters. The text is checked by
  // the next expectation.
  EXPECT_EQ(calls[1].params,
            (tessera::JsonMap{{"chat_id", -7}, {"parse_mode", "Markdown"}, {"text", calls[1].params["text"]}}));
  EXPECT_TRUE(calls[0].params["caption"].get<std::string>() + "\n" + calls[1].params["text"].get<std::string>() ==
              caption);
}

}  // namespace
