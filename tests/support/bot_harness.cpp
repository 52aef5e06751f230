/*
 * Runs a real bot on its own thread against a fake Bot API and turns what it sends into replies a
 * test can check. The constructor takes settings from environment variables, wires the bot and
 * starts it. SendUpdate pushes an update, waits until the bot has taken it and gone idle, and
 * returns the messages and photos sent since; Send and SendPhoto go through it. Replies are told
 * apart by their position in the list of requests, so calls on one harness must not overlap.
 */
#include "support/bot_harness.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/env_guard.h"

namespace testsupport {
namespace {

bool IsReply(const Request& r) { return r.method == "sendMessage" || r.method == "sendPhoto"; }

}  // namespace

std::filesystem::path FreshTempDir(const std::string& prefix) {
  // mkdtemp replaces the six X in place and creates the directory, so the string must be writable
  // and afterwards holds the real name. Removing the directory is left to the caller.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("bot harness: mkdtemp failed");
  return pattern;
}

tessera::BotSettings SettingsFor(const FakeBotApi& api, const std::filesystem::path& logDir) {
  tessera::BotSettings s;
  s.Token = api.Token();
  s.ApiURL = api.BaseURL();
  s.Prefixes = {"!"};
  s.LoggerBasePath = logDir.string();
  return s;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> ReplyParts(const std::vector<std::string>& texts) {
  std::vector<std::string> parts;
  for (const std::string& text : texts) {
    size_t from = 0;
    for (;;) {
      const size_t end = text.find("\n\n", from);
      std::string part = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
      if (part.starts_with("[")) {
        // The link must come before the first "): ", so a part that merely starts with a bracket
        // stays whole.
        if (const size_t at = part.find("): "); at != std::string::npos && part.find("](tg://user?id=") < at) {
          part.erase(0, at + 3);
        }
      }
      parts.push_back(std::move(part));
      if (end == std::string::npos) break;
      from = end + 2;
    }
  }
  return parts;
}

void UnpacedForTests(tessera::BotSettings& settings) {
  settings.ChatRate = 0;
  settings.GroupRate = 0;
  settings.GlobalRate = 0;
  settings.Retry.initial = std::chrono::milliseconds(5);
  settings.Retry.max = std::chrono::milliseconds(40);
  settings.Retry.budget = std::chrono::milliseconds(2000);
}

BotHarness::BotHarness(std::function<void(tessera::Bot&)> configure, tessera::DatabaseContext db)
    : BotHarness([&] {
        BotHarnessOptions options;
        options.db = std::move(db);
        options.configure = std::move(configure);
        return options;
      }()) {}

BotHarness::BotHarness(BotHarnessOptions options)
    : api_(options.api), logDir_(FreshTempDir()), timeout_(options.timeout) {
  {
    EnvGuard env;
    env.Set("TG_TOKEN", api_.Token());
    env.Set("TG_API_URL", api_.BaseURL());
    env.Set("PREFIXES", options.prefixes);
    // nullopt stands for an unset variable, which keeps values from the surrounding shell out of
    // the settings.
    env.Set("DEBUG", options.debug ? std::optional<std::string>("true") : std::nullopt);
    env.Set("USE_REQ_LOG", std::nullopt);
    env.Set("ERROR_TEMPLATE", std::nullopt);
    tessera::BotSettings settings = tessera::LoadSettingsFromEnv();
    settings.LoggerBasePath = logDir_.string();
    // Runs after the other settings are made, so a test can override any of them, the log
    // directory included.
    if (options.settings) options.settings(settings);
    bot_ = tessera::NewBot(settings);
  }
  bot_->ErrorTemplate(kHarnessErrorTemplate);
  bot_->InitDatabaseContext(options.db);
  if (options.configure) options.configure(*bot_);
  // Comes last, because the bot has to be fully wired before the thread uses it.
  runThread_ = std::thread([this] { bot_->Run(); });
}

BotHarness::~BotHarness() {
  bot_->Stop();
  // A poll the fake is still holding would keep Run from returning, and the join below would hang.
  // The bot may be destroyed only after that join, since the thread uses it.
  api_.ReleasePolls();
  if (runThread_.joinable()) runThread_.join();
  bot_.reset();
  api_.Stop();
  std::error_code ec;
  // The error code overload keeps a failed clean-up from throwing out of the destructor.
  std::filesystem::remove_all(logDir_, ec);
}

std::vector<Request> BotHarness::SendUpdate(nlohmann::json update) {
  const size_t before = api_.Requests().size();
  const int64_t id = api_.PushUpdate(std::move(update));
  if (!api_.WaitForOffsetBeyond(id, timeout_)) {
    ADD_FAILURE() << "the bot did not take update " << id << " within " << timeout_.count() << " ms";
    return {};
  }
  // Useful only after the wait above: before the bot has taken the update it may already be idle,
  // and the reply would be missed.
  bot_->WaitForIdle();
  std::vector<Request> all = api_.Requests();
  std::vector<Request> replies;
  for (size_t i = before; i < all.size(); ++i) {
    if (IsReply(all[i])) replies.push_back(std::move(all[i]));
  }
  return replies;
}

std::vector<Request> BotHarness::Send(const std::string& text, int64_t fromId, const std::string& firstName,
                                      int64_t chatId) {
  return SendUpdate({{"message", FakeBotApi::TextMessage(text, fromId, firstName, chatId)}});
}

std::vector<Request> BotHarness::SendPhoto(const std::string& caption, const std::vector<std::string>& fileIds,
                                           int64_t fromId, const std::string& firstName, int64_t chatId) {
  return SendUpdate({{"message", FakeBotApi::PhotoMessage(caption, fileIds, fromId, firstName, chatId)}});
}

}  // namespace testsupport
