// The fake Bot API's webhook methods, checked the way the Bot API checks them.
#include <algorithm>

#include "tests/support/fake_bot_api.h"

namespace testsupport {
namespace {

// Wraps a result in the success envelope; the error counterpart, BadRequest, carries error_code
// and description in place of result.
std::string Ok(const nlohmann::json& result) { return nlohmann::json{{"ok", true}, {"result", result}}.dump(); }

std::pair<int, std::string> BadRequest(const std::string& description) {
  return {400,
          nlohmann::json{{"ok", false}, {"error_code", 400}, {"description", "Bad Request: " + description}}.dump()};
}

bool SecretCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Only a JSON true counts: an absent key, the string "true" or the number 1 all read as false.
bool Flag(const nlohmann::json& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Runs with mu_ held by the caller, since it reads and replaces webhook_ and updates_ without
// locking. A new webhook is built in next and stored after the last check, so a refused setWebhook
// leaves the previous one in force.
std::pair<int, std::string> FakeBotApi::AnswerWebhook(const std::string& method, const nlohmann::json& params) {
  if (method == "getWebhookInfo") {
    nlohmann::json info = {
        {"url", webhook_.url}, {"has_custom_certificate", false}, {"pending_update_count", updates_.size()}};
    if (!webhook_.url.empty()) {
      info["max_connections"] = webhook_.maxConnections;
      if (webhook_.allowedUpdates.is_array()) info["allowed_updates"] = webhook_.allowedUpdates;
    }
    return {200, Ok(info)};
  }
  if (method == "deleteWebhook") {
    webhook_ = Webhook{};
    // Only the queue is emptied; nextUpdateId_ stays, so later updates get higher ids than the
    // dropped ones.
    if (Flag(params, "drop_pending_updates")) updates_.clear();
    return {200, Ok(true)};
  }
  // setWebhook
  auto url = params.find("url");
  if (url == params.end() || !url->is_string()) return BadRequest("url is required");
  const std::string u = url->get<std::string>();
  if (u.empty()) {  // an empty url removes the webhook
    webhook_ = Webhook{};
    return {200, Ok(true)};
  }
  if (u.rfind("https://", 0) != 0) return BadRequest("bad webhook: HTTPS url must be provided for webhook");
  Webhook next;
  next.url = u;
  if (auto secret = params.find("secret_token"); secret != params.end()) {
    if (!secret->is_string()) return BadRequest("secret token must be a string");
    next.secretToken = secret->get<std::string>();
    // The length must be 1 to 256. Emptiness needs its own test because all_of is true for an
    // empty range.
    if (next.secretToken.empty() || next.secretToken.size() > 256 ||
        !std::all_of(next.secretToken.begin(), next.secretToken.end(), SecretCharacter)) {
      return BadRequest("secret token contains unallowed characters");
    }
  }
  if (auto max = params.find("max_connections"); max != params.end()) {
    if (!max->is_number_integer()) return BadRequest("max_connections must be a number");
    // Out-of-range integers are pulled to the nearest bound rather than refused: 0 becomes 1 and
    // 500 becomes 100.
    next.maxConnections = std::clamp<int>(max->get<int>(), 1, 100);
  }
  // Stored whatever its JSON type, but getWebhookInfo reports it only when it is an array.
  if (auto allowed = params.find("allowed_updates"); allowed != params.end()) next.allowedUpdates = *allowed;
  webhook_ = next;
  if (Flag(params, "drop_pending_updates")) updates_.clear();
  return {200, Ok(true)};
}

FakeBotApi::Webhook FakeBotApi::CurrentWebhook() const {
  std::lock_guard lock(mu_);
  return webhook_;
}

}  // namespace testsupport
