// A whole bot built with NewBot, pointed at a FakeBotApi and running Run() in a
// background thread. Send() pushes a message and returns the replies it caused.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_bot_api.h"
#include "tessera/runtime/bot.h"
#include "tessera/runtime/settings.h"

namespace testsupport {

inline constexpr const char* kHarnessErrorTemplate =
    "Во время выполнения команды произошла ошибка!\nСообщите об этом разработчику!\n\n%s";

// A new directory under the system's temporary one, named prefix.XXXXXX.
std::filesystem::path FreshTempDir(const std::string& prefix = "bot-harness");
// Settings for a bot built by hand on api: its token and URL, prefix "!",
// the logs in logDir.
tessera::BotSettings SettingsFor(const FakeBotApi& api, const std::filesystem::path& logDir);
// The whole text of a file (a log), empty when there is none.
std::string ReadText(const std::filesystem::path& path);

// The replies that sent messages carried: a merged message taken apart at its
// blank lines, each part's mention of its player ("[name](tg://user?id=N): ")
// left out. Replies that wait for a busy chat go out merged.
std::vector<std::string> ReplyParts(const std::vector<std::string>& texts);

// Settings for a test bot whose replies go out at once: no pacing, and retries
// after 5xx or an unreachable fake waiting milliseconds instead of seconds.
void UnpacedForTests(tessera::BotSettings& settings);

struct BotHarnessOptions {
  tessera::DatabaseContext db;                   // handed to InitDatabaseContext
  std::function<void(tessera::Bot&)> configure;  // registers plugins and middlewares
  std::optional<std::string> prefixes;           // PREFIXES; unset gives "!"
  bool debug = false;                            // DEBUG=true
  std::chrono::milliseconds timeout{10000};      // how long Send waits for the bot
  // Adjusts the settings before NewBot; by default UnpacedForTests.
  std::function<void(tessera::BotSettings&)> settings = UnpacedForTests;
  FakeBotApi::Options api;  // the fake Bot API's options
};

class BotHarness {
 public:
  explicit BotHarness(BotHarnessOptions options);
  // Shorthand: the default options with this registration callback.
  explicit BotHarness(std::function<void(tessera::Bot&)> configure, tessera::DatabaseContext db = {});
  ~BotHarness();
  BotHarness(const BotHarness&) = delete;
  BotHarness& operator=(const BotHarness&) = delete;

  // Pushes a text message, waits until the bot took it and went idle, and
  // returns the sendMessage/sendPhoto requests that arrived meanwhile.
  std::vector<Request> Send(const std::string& text, int64_t fromId = 1001, const std::string& firstName = "Тест",
                            int64_t chatId = 0);
  std::vector<Request> SendPhoto(const std::string& caption, const std::vector<std::string>& fileIds,
                                 int64_t fromId = 1001, const std::string& firstName = "Тест", int64_t chatId = 0);
  std::vector<Request> SendUpdate(nlohmann::json update);

  tessera::Bot& Bot() { return *bot_; }
  FakeBotApi& Api() { return api_; }
  const std::filesystem::path& LogDir() const { return logDir_; }

 private:
  FakeBotApi api_;
  std::filesystem::path logDir_;
  std::unique_ptr<tessera::Bot> bot_;
  std::thread runThread_;
  std::chrono::milliseconds timeout_;
};

}  // namespace testsupport
