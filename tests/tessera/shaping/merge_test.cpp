// Merging of waiting replies: what joins, what stays alone, the mentions in
// every parse mode, and the length limit. Legacy Markdown results are read
// back with the fake Bot API's own parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/legacy_markdown.h"
#include "tessera/shaping/merge.h"

namespace {

using tessera::Markup;
using tessera::MergedMessage;
using tessera::NextMessage;
using tessera::UnitsShown;
using tessera::WaitingReply;

WaitingReply Text(const std::string& text, const std::string& mode = "Markdown", int64_t player = 7,
                  const std::string& name = "Вася") {
  static uint64_t ref = 0;
  return WaitingReply{"sendMessage", text, mode, {player, name}, ++ref, false};
}

TEST(MergeTest, UnitsShownCountWhatEachParseModeShows) {
  struct Case {
    std::string text;
    Markup markup;
    size_t want;
  } cases[] = {
      {"*bold* [link](http://x) \\_", Markup::kMarkdown, 11},
      {"*bold*", Markup::kNone, 6},
      {"*bold* \\. [a\\]b](http://x/\\)) ||s|| `c*d` ```\nx_y```", Markup::kMarkdownV2, 21},
      {">quote", Markup::kMarkdownV2, 5},
      {"<b>bold</b> &lt;&amp;&#128512; <a href=\"x\">l</a>", Markup::kHtml, 11},
      {"a & b", Markup::kHtml, 5},  // a lone ampersand is a character
      {"ж😀", Markup::kHtml, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UnitsShown(c.text, c.markup), c.want);
  }
}

TEST(MergeTest, ALoneReplyGoesOutExactlyAsItWasMade) {
  for (bool group : {false, true}) {
    SCOPED_TRACE(group);
    const std::vector<WaitingReply> waiting = {Text("*Ты заработал* 5¥")};
    const MergedMessage m = NextMessage(waiting, group);
    EXPECT_EQ(m.count, 1u);
    EXPECT_EQ(m.text, "*Ты заработал* 5¥");
    EXPECT_EQ(m.parseMode, "Markdown");
    EXPECT_EQ(m.refs, std::vector<uint64_t>{waiting[0].ref});
  }
  EXPECT_EQ(NextMessage({}, true).count, 0u);
}

TEST(MergeTest, InAPrivateChatPartsAreJoinedWithoutMentions) {
  const std::vector<WaitingReply> waiting = {Text("r1"), Text("*r2*"), Text("r3")};
  const MergedMessage m = NextMessage(waiting, false);
  EXPECT_EQ(m.count, 3u);
  EXPECT_EQ(m.method, "sendMessage");
  EXPECT_EQ(m.text, "r1\n\n*r2*\n\nr3");
  EXPECT_EQ(m.refs, (std::vector<uint64_t>{waiting[0].ref, waiting[1].ref, waiting[2].ref}));
}

TEST(MergeTest, InAGroupEachPartNamesItsPlayerEscapedForTheParseMode) {
  struct Case {
    std::string mode;
    std::string name;
    std::string want;
  } cases[] = {
      {"Markdown", "Ва_ся] *", "[Ва_ся *](tg://user?id=7): a\n\n[Ва_ся *](tg://user?id=7): b"},
      {"Markdown", "]", "[7](tg://user?id=7): a\n\n[7](tg://user?id=7): b"},
      {"MarkdownV2", "a.b_(c)!", "[a\\.b\\_\\(c\\)\\!](tg://user?id=7): a\n\n[a\\.b\\_\\(c\\)\\!](tg://user?id=7): b"},
      {"HTML", "<b>&",
       "<a href=\"tg://user?id=7\">&lt;b&gt;&amp;</a>: a\n\n<a href=\"tg://user?id=7\">&lt;b&gt;&amp;</a>: b"},
      {"", " *Вася*\n", "*Вася*: a\n\n*Вася*: b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.name);
    const std::vector<WaitingReply> waiting = {Text("a", c.mode, 7, c.name), Text("b", c.mode, 7, c.name)};
    const MergedMessage m = NextMessage(waiting, true);
    EXPECT_EQ(m.count, 2u);
    EXPECT_EQ(m.text, c.want);
    EXPECT_EQ(m.parseMode, c.mode);
    if (c.mode == "Markdown") {
      auto [parsed, err] = testsupport::ParseLegacyMarkdown(m.text);
      ASSERT_FALSE(err) << err->Message();
      EXPECT_EQ(parsed.plain.substr(0, parsed.plain.find(':')), c.name == "]" ? "7" : "Ва_ся *");
    }
  }
}

TEST(MergeTest, WithoutParseModeTheMentionsAreLinksOverTheNames) {
  const std::vector<WaitingReply> waiting = {Text("раз", "", 11, "Аня"), Text("два 😀", "", 12, "Bob"),
                                             Text("три", "", 13, "Ёж")};
  const MergedMessage m = NextMessage(waiting, true);
  ASSERT_EQ(m.count, 3u);
  EXPECT_EQ(m.text, "Аня: раз\n\nBob: два 😀\n\nЁж: три");
  ASSERT_EQ(m.links.size(), 3u);
  // Offsets in UTF-16 units: the emoji counts two.
  const std::vector<std::tuple<size_t, size_t, std::string>> want = {
      {0, 3, "tg://user?id=11"}, {10, 3, "tg://user?id=12"}, {23, 2, "tg://user?id=13"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m.links[i].offset, std::get<0>(want[i])) << i;
    EXPECT_EQ(m.links[i].length, std::get<1>(want[i])) << i;
    EXPECT_EQ(m.links[i].url, std::get<2>(want[i])) << i;
  }
}

TEST(MergeTest, WhatCannotShareAMessageEndsTheRunOrGoesAlone) {
  WaitingReply photo = Text("подпись");
  photo.method = "sendPhoto";
  WaitingReply alone = Text("с кнопками");
  alone.alone = true;
  struct Case {
    std::string name;
    std::vector<WaitingReply> waiting;
    bool group;
    size_t want;
  } cases[] = {
      {"another parse mode ends the run", {Text("a"), Text("b"), Text("c", "")}, false, 2},
      {"a photo ends the run", {Text("a"), photo, Text("b")}, false, 1},
      {"a photo goes alone", {photo, Text("a")}, false, 1},
      {"a reply marked alone", {Text("a"), alone}, false, 1},
      {"Markdown that does not parse", {Text("a"), Text("*b")}, false, 1},
      {"and nothing joins it", {Text("_a"), Text("b")}, false, 1},
      {"an unknown parse mode", {Text("a", "markdownv3"), Text("b", "markdownv3")}, false, 1},
      {"a group reply without its player", {Text("a"), Text("b", "Markdown", 0)}, true, 1},
      {"the same in a private chat merges", {Text("a"), Text("b", "Markdown", 0)}, false, 2},
      {"a blank reply", {Text("a"), Text(" \n")}, false, 1},
      {"the parse mode's case does not matter", {Text("a", "HTML"), Text("b", "html")}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextMessage(c.waiting, c.group).count, c.want);
  }
}

TEST(MergeTest, AMergedMessageStaysUnderTheLimitAndNeverCutsAReply) {
  // Replies of 100 to 400 characters; with mentions in a group.
  std::vector<WaitingReply> waiting;
  for (int i = 0; i < 200; ++i) {
    waiting.push_back(Text("*Игрок " + std::to_string(i) + "*: " + std::string(100 + (i * 37) % 300, 'x'), "Markdown",
                           1000 + i, "Игрок_" + std::to_string(i)));
  }
  waiting.push_back(Text(std::string(5000, 'y')));  // over the limit: alone, split later as any long text
  std::span<const WaitingReply> rest(waiting);
  size_t messages = 0;
  tessera::MergeTally tally(true);
  size_t tallied = 0;
  for (const auto& r : waiting) tallied += tally.Add(r) ? 1 : 0;
  while (!rest.empty()) {
    const MergedMessage m = NextMessage(rest, true);
    ASSERT_GT(m.count, 0u);
    ++messages;
    if (m.count > 1) {
      EXPECT_LE(UnitsShown(m.text, Markup::kMarkdown), tessera::kMaxTextUnits);
      auto [parsed, err] = testsupport::ParseLegacyMarkdown(m.text);
      EXPECT_FALSE(err);
      // Every part is there whole, after its mention.
      size_t at = 0;
      for (size_t i = 0; i < m.count; ++i) {
        at = m.text.find("(tg://user?id=" + std::to_string(rest[i].author.id) + "): " + rest[i].text, at);
        EXPECT_NE(at, std::string::npos) << i;
      }
      // Nothing more would have fit.
      if (m.count < rest.size() && rest[m.count].text.size() < 1000) {
        EXPECT_GT(UnitsShown(m.text, Markup::kMarkdown) + 2 + UnitsShown(rest[m.count].text, Markup::kMarkdown),
                  tessera::kMaxTextUnits - 40);
      }
    } else {
      EXPECT_EQ(m.text, rest[0].text);
    }
    rest = rest.subspan(m.count);
  }
  EXPECT_EQ(messages, tallied) << "the tally counts the messages that NextMessage makes";
  EXPECT_LT(messages, 30u);
}

TEST(MergeTest, TheLimitIsCountedExactly) {
  // Private chat: two replies of 2047 characters and the blank line make 4096.
  for (size_t second : {size_t{2047}, size_t{2048}}) {
    SCOPED_TRACE(second);
    const std::vector<WaitingReply> waiting = {Text(std::string(2047, 'a')), Text(std::string(second, 'b'))};
    EXPECT_EQ(NextMessage(waiting, false).count, second == 2047 ? 2u : 1u);
  }
  // A reply that fits alone but not with its mention is not merged.
  const std::vector<WaitingReply> waiting = {Text(std::string(4090, 'a'), "Markdown", 7, "Вася"), Text("b")};
  EXPECT_EQ(NextMessage(waiting, true).count, 1u);
}

}  // namespace
