// The sender's look at an answer without its tree: it must never call
// something a plain acceptance that the parser refuses or reads otherwise.
#include "tessera/api/envelope_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tessera/api/json.h"

namespace tessera {
namespace {

// What the whole parse makes of body: a plain acceptance or not.
bool ParsedAsPlainAcceptance(const std::string& body) {
  if (!JsonMap::accept(body)) return false;
  const JsonMap j = JsonMap::parse(body);
  if (!j.is_object()) return false;
  const auto ok = j.find("ok");
  const auto result = j.find("result");
  if (ok == j.end() || !ok->is_boolean() || !ok->get<bool>()) return false;
  if (result == j.end() || !(result->is_object() || result->is_array() || result->is_boolean())) return false;
  if (const auto d = j.find("description"); d != j.end() && !d->is_null() && !d->is_string()) return false;
  if (const auto c = j.find("error_code"); c != j.end() && !c->is_null() && !c->is_number_integer()) return false;
  return true;
}

TEST(EnvelopeScanTest, TellsPlainAcceptancesFromEverythingElse) {
  const std::string message =
      R"({"message_id":7,"from":{"id":1,"is_bot":true,"first_name":"TestBot"},"chat":{"id":-5,"type":"supergroup"},)"
      R"("date":1700000000,"text":"💼 Ты поработал: +1 234 ¥ \"кавычки\" \\ \/ \b\f\n\r\t \u00e9 \ud83d\ude00"})";
  // plain: what the scan says; the parser says the same, except where
  // parsed is set: the scan leaves to the parser some answers it takes.
  struct Case {
    std::string body;
    bool plain;
    bool parsed = false;
  };
  const Case cases[] = {
      {R"({"ok":true,"result":)" + message + "}", true},
      {" \t\r\n{ \"ok\" : true , \"result\" : [ 1 , -2 , [ ] , { } ] } \n", true},
      {R"({"ok":true,"result":true})", true},
      {R"({"ok":true,"result":false,"description":"fine","error_code":null,"parameters":{"retry_after":3}})", true},
      {R"({"result":{},"ok":true})", true},
      {R"({"ok":false,"result":{},"ok":true})", true},  // the last of a repeated key counts
      // Not accepted, or not plainly: the whole parse reads them.
      {R"({"ok":true,"result":{},"parameters":{"retry_after":1.5}})", false, true},
      {R"({"ok":true,"result":{},"ok":false})", false},
      {R"({"ok":false,"error_code":400,"description":"Bad Request"})", false},
      {R"({"ok":true})", false},
      {R"({"ok":true,"result":null})", false},
      {R"({"ok":true,"result":"text"})", false},
      {R"({"ok":true,"result":5})", false},
      {R"({"ok":"true","result":{}})", false},
      {R"({"ok":null,"result":{}})", false},
      {R"({"ok":true,"result":{},"description":5})", false},
      {R"({"ok":true,"result":{},"error_code":"400"})", false},
      {R"({"ok":true,"result":{},"error_code":400.0})", false},
      {R"({"\u006fk":true,"result":{}})", false, true},
      {R"([{"ok":true,"result":{}}])", false},
      {"\xEF\xBB\xBF{\"ok\":true,\"result\":{}}", false, true},
      {R"({"ok":true,"result":{"n":1e3}})", false, true},
      {R"({"ok":true,"result":{"n":1.5}})", false, true},
      {R"({"ok":true,"result":{"n":1234567890123456789}})", false, true},
      // Not JSON at all.
      {"", false},
      {R"({"ok":true,"result":{}} x)", false},
      {R"({"ok":true,"result":{},})", false},
      {R"({"ok":true,"result":[1,]})", false},
      {R"({"ok":true,"result":{"a" 1}})", false},
      {R"({"ok":true,"result":{"a":01}})", false},
      {R"({"ok":true,"result":{"a":-}})", false},
      {R"({"ok":true,"result":{"a":tru}})", false},
      {R"({"ok":true,"result":{"a":"\x"}})", false},
      {R"({"ok":true,"result":{"a":"\u12"}})", false},
      {R"({"ok":true,"result":{"a":"\ud83d"}})", false},
      {R"({"ok":true,"result":{"a":"\ude00"}})", false},
      {R"({"ok":true,"result":{"a":"\ud83d\u0041"}})", false},
      {"{\"ok\":true,\"result\":{\"a\":\"\x01\"}}", false},
      {std::string("{\"ok\":true,\"result\":{\"a\":\"\0\"}}", 31), false},
      {"{\"ok\":true,\"result\":{\"a\":\"\xC0\xAF\"}}", false},          // overlong
      {"{\"ok\":true,\"result\":{\"a\":\"\xED\xA0\x80\"}}", false},      // an encoded surrogate
      {"{\"ok\":true,\"result\":{\"a\":\"\xF4\x90\x80\x80\"}}", false},  // past U+10FFFF
      {"{\"ok\":true,\"result\":{\"a\":\"\xD0\"}}", false},              // cut short
      {R"({"ok":true,"result":{"a":"open})", false},
      {std::string(70, '[') + std::string(70, ']'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPlainAcceptance(c.body), c.plain) << c.body;
    EXPECT_EQ(ParsedAsPlainAcceptance(c.body), c.plain || c.parsed) << c.body;
  }
}

// Damaged answers (bytes changed, dropped, doubled): whatever the scan
// calls a plain acceptance, the parser does too.
TEST(EnvelopeScanTest, NeverTakesWhatTheParserRefuses) {
  const std::string base =
      R"({"ok":true,"result":{"message_id":12,"chat":{"id":-100,"type":"group"},"text":"Привет \"мир\" \u00e9\ud83d\ude00",)"
      R"("entities":[{"type":"bold","offset":0,"length":6}],"flag":false,"none":null},"description":"","error_code":0})";
  ASSERT_TRUE(IsPlainAcceptance(base));
  const std::string alphabet = "{}[]\":,\\ntrfalsu0123456789-.eE \x01\x80\xBF\xC3\xED\xF4";
  std::mt19937 rng(20270104);
  int plain = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string body = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % body.size();
      switch (rng() % 3) {
        case 0:
          body[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          body.erase(at, 1);
          break;
        default:
          body.insert(at, 1, body[at]);
      }
    }
    const bool scanned = IsPlainAcceptance(body);
    plain += scanned;
    if (scanned) {
      ASSERT_TRUE(ParsedAsPlainAcceptance(body)) << body;
    }
  }
  EXPECT_GT(plain, 0);  // some damage leaves valid JSON (a digit for a digit)
}

}  // namespace
}  // namespace tessera
