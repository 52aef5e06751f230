// Settings from the environment, the log files NewBot opens, the version.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/env_guard.h"
#include "tessera/runtime/bot.h"
#include "tessera/runtime/settings.h"

namespace {

using Env = testsupport::EnvGuard;

// NothingSet relies on this list: a variable LoadSettingsFromEnv reads that is absent here would
// keep the value of the shell that runs the tests, and the defaults would seem wrong there.
const char* kAllVariables[] = {"TG_TOKEN",     "DEBUG",       "ERROR_TEMPLATE", "PREFIXES",
                               "UPDATE_TYPES", "USE_REQ_LOG", "TG_API_URL"};

// Passing std::nullopt unsets a variable, which is not the same as setting it to "": an unset
// PREFIXES gives "!", an empty one gives a single empty prefix.
void UnsetAll(Env& env) {
  for (const char* v : kAllVariables) env.Set(v, std::nullopt);
}

// mkdtemp writes the final name over the X's in place, so pattern must be a writable string and
// holds the real path afterwards. The caller removes the directory. EXPECT is used because ASSERT
// cannot return from a function that yields a value.
std::filesystem::path TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessera-settings.XXXXXX").string();
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  return pattern;
}

TEST(SettingsTest, NothingSet) {
  Env env;
  UnsetAll(env);
  tessera::BotSettings s = tessera::LoadSettingsFromEnv();
  EXPECT_EQ(s.Token, "");
  EXPECT_FALSE(s.Debug);
  EXPECT_EQ(s.ErrorTemplate, "");
  EXPECT_EQ(s.Prefixes, std::vector<std::string>{"!"});
  // Splitting an absent value still yields one element, the empty string, so callers see a list of
  // size one and not an empty list.
  EXPECT_EQ(s.UpdateTypes, std::vector<std::string>{""});
  EXPECT_FALSE(s.UseRequestLogger);
  EXPECT_EQ(s.LoggerBasePath, "");
  EXPECT_EQ(s.ApiURL, "https://api.telegram.org");
}

TEST(SettingsTest, Prefixes) {
  struct Case {
    std::optional<std::string> value;
    // Empty pieces are kept: "!;" splits into "!" and "", so a trailing separator adds an empty
    // prefix.
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, {"!"}}, {"", {""}}, {"!;/", {"!", "/"}}, {"!;", {"!", ""}}, {"/", {"/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    Env env;
    env.Set("PREFIXES", c.value);
    EXPECT_EQ(tessera::LoadPrefixesFromEnv(), c.want);
    EXPECT_EQ(tessera::LoadSettingsFromEnv().Prefixes, c.want);
  }
}

TEST(SettingsTest, FlagsAreTrueOnlyForExactlyTrue) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {{"true", true}, {"TRUE", false}, {"True", false}, {"1", false}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    Env env;
    env.Set("DEBUG", c.value).Set("USE_REQ_LOG", c.value);
    tessera::BotSettings s = tessera::LoadSettingsFromEnv();
    EXPECT_EQ(s.Debug, c.want);
    EXPECT_EQ(s.UseRequestLogger, c.want);
  }
}

TEST(SettingsTest, OtherVariables) {
  Env env;
  UnsetAll(env);
  env.Set("TG_TOKEN", "1:abc").Set("ERROR_TEMPLATE", "oops %s").Set("UPDATE_TYPES", "message;callback_query");
  // Both trailing slashes must go, not just one, as the expected ApiURL below ends at the port.
  env.Set("TG_API_URL", "http://127.0.0.1:8081//");
  tessera::BotSettings s = tessera::LoadSettingsFromEnv();
  EXPECT_EQ(s.Token, "1:abc");
  EXPECT_EQ(s.ErrorTemplate, "oops %s");
  EXPECT_EQ(s.UpdateTypes, (std::vector<std::string>{"message", "callback_query"}));
  EXPECT_EQ(s.ApiURL, "http://127.0.0.1:8081");
}

TEST(SettingsTest, VersionIs014) { EXPECT_EQ(tessera::Version(), "0.1.4"); }

// The directories under the fresh temporary one do not exist yet, so NewBot has to create them,
// nested ones included, and accept a base path with no, one or two trailing slashes.
TEST(NewBotTest, LogFilesUnderTheBasePath) {
  const auto dir = TempDir();
  struct Case {
    std::string base;
    std::filesystem::path want;
  } cases[] = {
      {(dir / "a").string() + "/", dir / "a" / "main.log"},
      {(dir / "b" / "c").string() + "//", dir / "b" / "c" / "main.log"},
      {(dir / "d").string(), dir / "d" / "main.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    tessera::BotSettings s;
    s.LoggerBasePath = c.base;
    auto bot = tessera::NewBot(s);
    EXPECT_TRUE(std::filesystem::exists(c.want));
    EXPECT_FALSE(std::filesystem::exists(c.want.parent_path() / "requests.log"));
  }
  std::filesystem::remove_all(dir);
}

TEST(NewBotTest, EmptyBasePathMeansTheWorkingDirectory) {
  const auto dir = TempDir();
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  {
    // The inner block ends the bot's life before the working directory changes back.
    tessera::BotSettings s;
    auto bot = tessera::NewBot(s);
    // NewBot takes the settings by reference and writes the path it settled on back into them.
    EXPECT_EQ(s.LoggerBasePath, "./");
    EXPECT_TRUE(std::filesystem::exists(dir / "main.log"));
  }
  // The working directory belongs to the whole process, so it is restored before the temporary one
  // is deleted; otherwise later tests would run in a directory that is gone.
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
}

TEST(NewBotTest, RequestLoggerOnlyWhenAsked) {
  const auto dir = TempDir();
  tessera::BotSettings s;
  s.LoggerBasePath = dir.string();
  s.UseRequestLogger = true;
  auto bot = tessera::NewBot(s);
  EXPECT_TRUE(std::filesystem::exists(dir / "requests.log"));
  std::filesystem::remove_all(dir);
}

}  // namespace
