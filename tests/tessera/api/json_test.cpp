// Wire records <-> JSON: keys, omission of empty fields, escapes, decoding.
#include <gtest/gtest.h>

#include "tessera/api/json.h"

namespace {

// Checks the JSON layer in both directions. For encoding, a record goes through StructToMap and
// then MapToJson, and the text is compared with a literal byte for byte, so key order, escapes and
// left-out fields all count. For decoding, parsed JSON goes through MapToStruct, whose returned
// status tests true on failure. The last test feeds one integer field with values at and beyond
// the int64 limits.
std::string Encode(const tessera::JsonMap& m) {
  auto [text, err] = tessera::MapToJson(m);
  EXPECT_FALSE(err);
  return text;
}

template <class T>
std::string EncodeRecord(const T& record) {
  auto [m, err] = tessera::StructToMap(record);
  EXPECT_FALSE(err);
  return Encode(m);
}

TEST(JsonTest, SendMessageKeepsOnlySetFields) {
  tessera::SendMessageP p;
  p.ChatID = -1001234567890123;
  p.Text = "a<b> & c";
  p.ParseMode = "Markdown";
  EXPECT_EQ(EncodeRecord(p),
            R"({"chat_id":-1001234567890123,"parse_mode":"Markdown","text":"a\u003cb\u003e \u0026 c"})");
  tessera::SendMessageP bare;
  bare.ChatID = 5;
  // An empty text is still written, while an empty parse_mode leaves no key.
  EXPECT_EQ(EncodeRecord(bare), R"({"chat_id":5,"text":""})");
}

TEST(JsonTest, SendPhotoAlwaysHoldsSpoilerAndCaptionPosition) {
  tessera::SendPhotoP p;
  p.ChatID = 7;
  p.Photo = "AgAD";
  p.ParseMode = "Markdown";
  EXPECT_EQ(
      EncodeRecord(p),
      R"({"chat_id":7,"has_spoiler":false,"parse_mode":"Markdown","photo":"AgAD","show_caption_above_media":false})");
  p.Caption = "Котик";
  EXPECT_EQ(
      EncodeRecord(p),
      R"({"caption":"Котик","chat_id":7,"has_spoiler":false,"parse_mode":"Markdown","photo":"AgAD","show_caption_above_media":false})");
}

TEST(JsonTest, NestedParameterRecords) {
  tessera::SendMessageP p;
  p.ChatID = 1;
  p.Text = "t";
  p.ReplyParameters = tessera::ReplyParameters{};
  p.ReplyParameters->MessageID = 9;
  // The braces nest as markup, rows, one row, one button. The button's empty second value leaves
  // no key, and the markup is written under reply_markup.
  p.InlineKeyboardMarkup = tessera::InlineKeyboardMarkup{{{tessera::InlineKeyboardButton{"b", "", "cb"}}}};
  EXPECT_EQ(
      EncodeRecord(p),
      R"({"chat_id":1,"reply_markup":{"inline_keyboard":[[{"callback_data":"cb","text":"b"}]]},"reply_parameters":{"message_id":9},"text":"t"})");
}

TEST(JsonTest, MessageWritesFieldsThatAreNeverOmitted) {
  tessera::Message m;
  m.MessageID = 3;
  // An unset reply is written as null rather than left out.
  EXPECT_EQ(EncodeRecord(m), R"({"message_id":3,"reply_to_message":null,"text":""})");
}

TEST(JsonTest, UpdateDecodingIgnoresUnknownKeysAndKeepsIdsExact) {
  const auto j = tessera::JsonMap::parse(R"({
    "update_id": 9007199254740993,
    "unknown": {"x": [1, 2]},
    "message": {
      "message_id": 11, "date": 1700000000,
      "from": {"id": 9223372036854775807, "is_bot": false, "first_name": "Аня", "is_premium": true},
      "chat": {"id": -1009876543210, "type": "supergroup", "title": "Чат"},
      "text": "!work",
      "photo": [{"file_id": "f1", "file_unique_id": "u1", "width": 90, "height": 90}],
      "reply_to_message": {"message_id": 10, "text": "earlier"}
    },
    "callback_query": {"id": "q", "from": {"id": 5, "first_name": "B"}, "data": "abc",
                       "message": {"message_id": 4, "date": 17, "chat": {"id": 2, "type": "private"}}}
  })");
  tessera::Update u;
  ASSERT_FALSE(tessera::MapToStruct(j, u));
  // This is 2^53 + 1, which a double would round to 9007199254740992, so a pass shows the id never
  // went through floating point.
  EXPECT_EQ(u.UpdateID, 9007199254740993);
  // ASSERT ends the test here if the message is missing, before the lines below dereference it.
  ASSERT_TRUE(u.Message);
  ASSERT_TRUE(u.Message->From);
  EXPECT_EQ(u.Message->From->ID, 9223372036854775807);
  EXPECT_TRUE(u.Message->From->IsPremium);
  EXPECT_EQ(u.Message->Chat->ID, -1009876543210);
  EXPECT_EQ(u.Message->Chat->Title, "Чат");
  EXPECT_EQ(u.Message->Text, "!work");
  ASSERT_EQ(u.Message->Photo.size(), 1u);
  EXPECT_EQ(u.Message->Photo[0].FileID, "f1");
  ASSERT_TRUE(u.Message->ReplyToMessage);
  EXPECT_EQ(u.Message->ReplyToMessage->Text, "earlier");
  ASSERT_TRUE(u.CallbackQuery);
  EXPECT_EQ(u.CallbackQuery->Data, "abc");
  ASSERT_TRUE(u.CallbackQuery->Message);
  EXPECT_EQ(u.CallbackQuery->Message->Date, 17);
  EXPECT_FALSE(u.EditedMessage);
}

TEST(JsonTest, DecodingErrors) {
  tessera::Update u;
  EXPECT_TRUE(tessera::MapToStruct(tessera::JsonMap::parse(R"({"update_id": "seven"})"), u));
  EXPECT_TRUE(tessera::MapToStruct(tessera::JsonMap::parse(R"([1])"), u));
  // The error lies two levels down, so it must travel up through the message to the update's
  // status.
  EXPECT_TRUE(tessera::MapToStruct(tessera::JsonMap::parse(R"({"message": {"chat": 5}})"), u));
}

TEST(JsonTest, MapAppliesInOrder) {
  std::vector<int> in{1, 2, 3};
  EXPECT_EQ(tessera::Map(in, [](int v) { return std::to_string(v * 2); }), (std::vector<std::string>{"2", "4", "6"}));
  EXPECT_TRUE(tessera::Map(std::vector<int>{}, [](int v) { return v; }).empty());
}

}  // namespace

namespace {

// Regression: numbers beyond int64 became other ids (2^63 -> INT64_MIN,
// 2^64-1 -> -1, 1e19 -> garbage), so distinct users shared one player.
TEST(JsonTest, IntegerFieldsNeverWrapOrCut) {
  struct Case {
    // Raw JSON text, spliced in unquoted, so a case can be a number, a boolean or a quoted string.
    std::string id;
    std::optional<int64_t> decoded;  // nothing: the record does not decode
  };
  // A fraction part makes the parser yield a double: 1001.0 is whole and small enough to be exact,
  // but 9007199254740993.0 has already been rounded by then, so it must be refused.
  const std::vector<Case> cases = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1e19", std::nullopt},
      {"1e30", std::nullopt},
      {"-1e30", std::nullopt},
      {"9007199254740993.0", std::nullopt},
      {"1001.0", 1001},
      {"true", std::nullopt},
      {"\"1001\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    tessera::User user;
    const utils::Status err =
        tessera::MapToStruct(tessera::JsonMap::parse(R"({"id":)" + c.id + R"(,"first_name":"x"})"), user);
    if (c.decoded) {
      // A failure here ends the whole test, leaving later cases unrun; the EXPECT checks let the
      // loop go on.
      ASSERT_FALSE(err) << err->Message();
      EXPECT_EQ(user.ID, *c.decoded);
    } else {
      EXPECT_TRUE(err);
    }
  }
}

}  // namespace
