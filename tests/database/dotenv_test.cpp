#include "database/dotenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace database {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct ParseCase {
  std::string name;
  std::string content;
  Pairs expected;
};

TEST(ParseDotenv, Rules) {
  const std::vector<ParseCase> cases = {
      {"plain", "FOO=bar", {{"FOO", "bar"}}},
      {"export", "export FOO=bar\nexport\t \tBAZ=1", {{"FOO", "bar"}, {"BAZ", "1"}}},
      {"export is only a word before a blank", "exportFOO=1\nexport=2", {{"exportFOO", "1"}, {"export", "2"}}},
      {"colon separator", "FOO: bar\nBAZ:qux", {{"FOO", "bar"}, {"BAZ", "qux"}}},
      {"blanks around key and value", "  FOO \t= \tbar baz \t", {{"FOO", "bar baz"}}},
      {"key characters", "A.B_c 1=x", {{"A.B_c 1", "x"}}},
      {"comments", "# top\nFOO=1\n   # indented\n\nBAR=2 # tail", {{"FOO", "1"}, {"BAR", "2"}}},
      {"last comment on the line is cut", "FOO=a #b #c", {{"FOO", "a #b"}}},
      {"tab before comment", "FOO=a\t#b", {{"FOO", "a"}}},
      {"hash inside a word stays", "FOO=a#b", {{"FOO", "a#b"}}},
      {"only a comment after the separator", "FOO= #nothing", {{"FOO", ""}}},
      {"empty values", "FOO=\nBAR=", {{"FOO", ""}, {"BAR", ""}}},
      {"unquoted backslashes stay", "FOO=a\\nb\\c", {{"FOO", "a\\nb\\c"}}},
      {"crlf", "FOO=1\r\nBAR='x\r\ny'\r\n", {{"FOO", "1"}, {"BAR", "x\ny"}}},
      {"single quotes are raw", "FOO=1\nBAR='$FOO \\n \"x\"'", {{"FOO", "1"}, {"BAR", "$FOO \\n \"x\""}}},
      {"single quotes over lines", "FOO='line1\nline2'\nBAR=2", {{"FOO", "line1\nline2"}, {"BAR", "2"}}},
      {"escaped single quote does not close", "FOO='it\\'s'", {{"FOO", "it\\'s"}}},
      {"double quote escapes", "FOO=\"x\\ty\"\nBAR=\"a\\nb\\rc\"", {{"FOO", "xty"}, {"BAR", "a\nb\rc"}}},
      {"escaped double quote and backslash", "FOO=\"say \\\"hi\\\" \\\\o/\"", {{"FOO", "say \"hi\" \\o/"}}},
      {"double quotes over lines", "FOO=\"a\nb\"", {{"FOO", "a\nb"}}},
      {"hash inside quotes stays", "FOO=\"a #b\" # c\nBAR='x #y'", {{"FOO", "a #b"}, {"BAR", "x #y"}}},
      {"quoted value with blanks kept", "FOO=\"  a  \"", {{"FOO", "  a  "}}},
      {"expansion forms",
       "FOO=1\nBAR=$FOO\nBAZ=\"${FOO}-$FOO\"\nQUX=${BAR}x$FOOx",
       {{"FOO", "1"}, {"BAR", "1"}, {"BAZ", "1-1"}, {"QUX", "1x1x"}}},
      {"expansion sees only earlier statements", "BAR=$FOO\nFOO=1", {{"BAR", ""}, {"FOO", "1"}}},
      {"expansion uses the latest earlier value", "FOO=1\nFOO=2\nBAR=$FOO", {{"FOO", "2"}, {"BAR", "2"}}},
      {"escaped dollar",
       "FOO=1\nBAR=\\$FOO\nBAZ=\"\\$FOO ${FOO}\"\nQUX=\\${FOO}",
       {{"FOO", "1"}, {"BAR", "$FOO"}, {"BAZ", "$FOO 1"}, {"QUX", "${FOO}"}}},
      {"other dollars stay",
       "FOO=1\nA=$ 5\nB=$foo\nC=${FOO\nD=${}\nE=$\nF=\\$",
       {{"FOO", "1"}, {"A", "$ 5"}, {"B", "$foo"}, {"C", "${FOO"}, {"D", "${}"}, {"E", "$"}, {"F", "\\$"}}},
      {"key given twice keeps the last value in first place", "FOO=1\nBAR=2\nFOO=3", {{"FOO", "3"}, {"BAR", "2"}}},
      {"statement after closing quote", "FOO=\"a\" BAR=b", {{"FOO", "a"}, {"BAR", "b"}}},
      {"empty file", "", {}},
      {"blank file", " \n\t\r\n\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [pairs, err] = ParseDotenv(c.content);
    ASSERT_FALSE(err) << err->Message();
    EXPECT_EQ(pairs, c.expected);
  }
}

TEST(ParseDotenv, ExpansionDoesNotReadTheProcessEnvironment) {
  ::setenv("DOTENV_PARSE_FROM_PROCESS", "proc", 1);
  auto [pairs, err] = ParseDotenv("A=$DOTENV_PARSE_FROM_PROCESS");
  ::unsetenv("DOTENV_PARSE_FROM_PROCESS");
  ASSERT_FALSE(err);
  EXPECT_EQ(pairs, (Pairs{{"A", ""}}));
}

TEST(ParseDotenv, SyntaxErrorsGiveNoPairs) {
  const std::vector<std::string> cases = {
      "FOO",       "FOO=1\nBAR", "FOO\nBAR=1", "FOO-BAR=1",          "FOO@=1",   "=1",
      "export =1", "FOO=\"abc",  "FOO='abc",   "FOO=1\nBAR=\"a\\\"", "FOO='a'b", "FOO=\"a\" b",
  };
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    auto [pairs, err] = ParseDotenv(content);
    EXPECT_TRUE(err);
    EXPECT_TRUE(pairs.empty());
  }
  auto [pairs, err] = ParseDotenv("A=1\n\nB C D\n");
  ASSERT_TRUE(err);
  EXPECT_NE(err->Message().find("line 3"), std::string::npos) << err->Message();
}

TEST(ParseDotenv, NeverCrashesOnRandomInput) {
  std::mt19937 rng(20240517);
  const std::string alphabet = "AZaz09_.=:#'\"\\${} \t\r\nexport";
  for (int i = 0; i < 4000; ++i) {
    std::string content(rng() % 200, '\0');
    const bool anyByte = i % 2 == 0;
    for (char& c : content) {
      c = anyByte ? static_cast<char>(rng() & 0xff) : alphabet[rng() % alphabet.size()];
    }
    (void)ParseDotenv(content);
  }
}

// Files in a fresh temporary directory; variable names carry the process id so
// that concurrent test runs do not meet.
class LoadDotenvFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dotenv_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const auto& name : names_) ::unsetenv(name.c_str());
    std::filesystem::remove_all(dir_);
  }

  std::string Var(const std::string& suffix) {
    names_.push_back("DOTENV_TEST_" + std::to_string(::getpid()) + "_" + suffix);
    ::unsetenv(names_.back().c_str());
    return names_.back();
  }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static const char* Get(const std::string& name) { return ::getenv(name.c_str()); }

  std::string dir_;
  std::vector<std::string> names_;
};

TEST_F(LoadDotenvFilesTest, ProcessEnvironmentWinsAlsoWhenEmpty) {
  const auto fresh = Var("FRESH");
  const auto set = Var("SET");
  const auto empty = Var("EMPTY");
  ::setenv(set.c_str(), "process", 1);
  ::setenv(empty.c_str(), "", 1);
  const auto env = Write(".env", fresh + "=file\n" + set + "=file\n" + empty + "=file\n");

  EXPECT_FALSE(LoadDotenvFiles({env}));
  ASSERT_NE(Get(fresh), nullptr);
  EXPECT_STREQ(Get(fresh), "file");
  EXPECT_STREQ(Get(set), "process");
  EXPECT_STREQ(Get(empty), "");
}

TEST_F(LoadDotenvFilesTest, FirstFileWinsOverTheSecond) {
  const auto shared = Var("SHARED");
  const auto onlySecond = Var("ONLY_SECOND");
  const auto fromFirst = Var("FROM_FIRST");
  const auto env = Write(".env", shared + "=env\n" + fromFirst + "=1\n");
  const auto production =
      Write(".env.production", shared + "=production\n" + onlySecond + "=2\nREF=$" + fromFirst + "\n");
  names_.push_back("REF");
  ::unsetenv("REF");

  EXPECT_FALSE(LoadDotenvFiles({env, production}));
  EXPECT_STREQ(Get(shared), "env");
  EXPECT_STREQ(Get(onlySecond), "2");
  // Expansion reads the same file only, not what the first file set.
  EXPECT_STREQ(Get("REF"), "");
}

TEST_F(LoadDotenvFilesTest, MissingFirstFileLeavesTheSecondUnread) {
  const auto second = Var("SECOND");
  const auto production = Write(".env.production", second + "=2\n");

  const auto err = LoadDotenvFiles({Path(".env"), production});
  ASSERT_TRUE(err);
  EXPECT_NE(err->Message().find(".env"), std::string::npos);
  EXPECT_EQ(Get(second), nullptr);
}

TEST_F(LoadDotenvFilesTest, MissingSecondFileKeepsTheFirstApplied) {
  const auto first = Var("FIRST");
  const auto env = Write(".env", first + "=1\n");

  EXPECT_TRUE(LoadDotenvFiles({env, Path(".env.production")}));
  EXPECT_STREQ(Get(first), "1");
}

TEST_F(LoadDotenvFilesTest, SyntaxErrorAppliesNothingOfItsFileAndStops) {
  const auto first = Var("FIRST");
  const auto beforeError = Var("BEFORE_ERROR");
  const auto third = Var("THIRD");
  const auto a = Write("a.env", first + "=1\n");
  const auto b = Write("b.env", beforeError + "=2\nNOT VALID\n");
  const auto c = Write("c.env", third + "=3\n");

  EXPECT_TRUE(LoadDotenvFiles({a, b, c}));
  EXPECT_STREQ(Get(first), "1");
  EXPECT_EQ(Get(beforeError), nullptr);
  EXPECT_EQ(Get(third), nullptr);
}

TEST_F(LoadDotenvFilesTest, WindowsLineEndingsAndQuotedValues) {
  const auto multi = Var("MULTI");
  const auto escaped = Var("ESCAPED");
  const auto env = Write(".env", "export " + multi + "='a\r\nb'\r\n" + escaped + ": \"x\\ty\"\r\n");

  EXPECT_FALSE(LoadDotenvFiles({env}));
  EXPECT_STREQ(Get(multi), "a\nb");
  EXPECT_STREQ(Get(escaped), "xty");
}

}  // namespace
}  // namespace database
