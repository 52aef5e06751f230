/*
 * Plays the Bot API for one bot over loopback HTTP, with its state in memory. SendText and
 * SendPhoto queue player messages as updates, getUpdates hands them out until a higher offset
 * confirms them, and sendReply judges the bot's answers and passes each to the sink. HTTP requests
 * and direct callers meet in Call. The queue, ids and chats are shared under mu_, and changed_
 * wakes held polls and waiters. A player must have written before the bot can reply to that chat.
 */
#include "tests/support/simulator/sim_server.h"

#include <algorithm>
#include <chrono>

#include <httplib.h>

#include "tests/support/legacy_markdown.h"
#include "utils/clock.h"

namespace botsim {
namespace {

using nlohmann::json;

constexpr int64_t kBotId = 7000000001;
constexpr const char* kBotName = "Tessera";
constexpr const char* kBotUsername = "tessera_sim_bot";
constexpr int kMaxPollSeconds = 50;   // the Bot API's own upper bound for timeout
constexpr size_t kMaxTextUnits = 4096;
constexpr size_t kMaxCaptionUnits = 1024;
constexpr size_t kHttpThreads = 16;  // held long polls and kept-alive connections each take one

json BotUser() {
  return {{"id", kBotId}, {"is_bot", true}, {"first_name", kBotName}, {"username", kBotUsername}};
}

ApiAnswer Ok(json result) { return {200, {{"ok", true}, {"result", std::move(result)}}}; }

ApiAnswer Refuse(int code, const std::string& description) {
  return {code, {{"ok", false}, {"error_code", code}, {"description", description}}};
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count();
}

// Telegram counts text length in UTF-16 code units.
size_t Utf16Units(const std::string& s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // A lead byte from 0xF0 up starts a four-byte character, which takes a surrogate pair in
    // UTF-16. One ASCII letter, one Cyrillic letter and one emoji are 7 bytes but 1 + 1 + 2 = 4
    // units.
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// A parameter as the Bot API reads it: JSON numbers, or numbers written as strings.
std::optional<int64_t> IntParam(const json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  if (it->is_string()) {
    try {
      size_t used = 0;
      const std::string& s = it->get_ref<const std::string&>();
      const int64_t v = std::stoll(s, &used);
      // The whole string must be a number: "12abc" stops after 2 of 5 characters and gives no
      // value. Empty or out-of-range text makes stoll throw and ends the same way.
      if (used == s.size()) return v;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::string StringParam(const json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Parameters from the query string or a form body, overlaid by a JSON body.
json ReadParams(const httplib::Request& req) {
  json params = json::object();
  for (const auto& [key, value] : req.params) params[key] = value;
  if (req.body.empty()) return params;
  const std::string type = req.get_header_value("Content-Type");
  // A prefix match, so a type followed by "; charset=utf-8" still counts as JSON.
  if (type.rfind("application/json", 0) != 0) return params;
  json body = json::parse(req.body, nullptr, false);
  // JSON null marks an unreadable body for the handler, which answers 400. A request without
  // parameters gives an empty object instead, so the two stay distinct.
  if (body.is_discarded() || !body.is_object()) return nullptr;
  for (auto& [key, value] : body.items()) params[key] = value;
  return params;
}

}  // namespace

std::string SimPhotoFileId(int n, int size) {
  static constexpr const char* kSizes[] = {"s", "m", "x"};
  return "AgACAgIAAxk_sim" + std::to_string(n) + kSizes[std::clamp(size, 0, 2)];
}

SimServer::SimServer(ReplySink sink) : sink_(std::move(sink)) {}

SimServer::~SimServer() { Stop(); }

utils::Status SimServer::Start(int port) {
  http_ = std::make_unique<httplib::Server>();
  http_->new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    ApiAnswer answer;
    const json params = ReadParams(req);
    if (params.is_null()) {
      answer = Refuse(400, "Bad Request: can't parse JSON object");
    } else {
      answer = Call(req.matches[2], params);
    }
    res.status = answer.status;
    // Text that is not valid UTF-8 is written with replacement characters; by default dump would
    // throw on it.
    res.set_content(answer.body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
  };
  const char* kPath = R"(/bot([^/]+)/([A-Za-z]+))";
  http_->Post(kPath, handle);
  http_->Get(kPath, handle);
  // httplib also runs this for errors the handler answered itself, so 400 and 409 must pass
  // untouched to keep their descriptions.
  http_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status != 404) return;
    res.set_content(json{{"ok", false}, {"error_code", 404}, {"description", "Not Found"}}.dump(),
                    "application/json");
  });

  if (port == 0) {
    port_ = http_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = http_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) {
    port_ = 0;
    return utils::Error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  // The port is bound before the thread starts, so Start can return a bind failure and Port() is
  // valid once it succeeds.
  listener_ = std::thread([this] { http_->listen_after_bind(); });
  return utils::Ok();
}

void SimServer::Stop() {
  {
    // Set under mu_, so a poll cannot miss the wake-up between testing its condition and going to
    // sleep. Held polls must end before the join below, because the listener waits for its worker
    // threads.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  if (http_) http_->stop();
  if (listener_.joinable()) listener_.join();
}

ApiAnswer SimServer::Call(const std::string& method, const json& params) {
  if (method == "getUpdates") return getUpdates(params);
  if (method == "getMe") return getMe();
  if (method == "sendMessage" || method == "sendPhoto") return sendReply(method, params);
  return Refuse(404, "Not Found");
}

json SimServer::newMessage(const Player& from) {
  // Called under mu_.
  chats_[from.id] = from.firstName;
  return {{"message_id", nextMessageId_++},
          {"from", {{"id", from.id}, {"is_bot", false}, {"first_name", from.firstName}, {"language_code", "ru"}}},
          {"chat", {{"id", from.id}, {"type", "private"}, {"first_name", from.firstName}}},
          {"date", UnixNow()}};
}

int64_t SimServer::enqueue(json message) {
  // Called under mu_.
  const int64_t id = nextUpdateId_++;
  updates_.push_back({{"update_id", id}, {"message", std::move(message)}});
  return id;
}

int64_t SimServer::SendText(const Player& from, const std::string& text) {
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    json message = newMessage(from);
    message["text"] = text;
    id = enqueue(std::move(message));
  }
  changed_.notify_all();
  return id;
}

int64_t SimServer::SendPhoto(const Player& from, const std::string& caption) {
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    json message = newMessage(from);
    const int n = ++photoCount_;
    static constexpr int kSides[] = {90, 320, 1280};
    json sizes = json::array();
    for (int size = 0; size < 3; ++size) {
      sizes.push_back({{"file_id", SimPhotoFileId(n, size)},
                       {"file_unique_id", "AQADsim" + std::to_string(n) + std::to_string(size)},
                       {"width", kSides[size]},
                       {"height", kSides[size] * 3 / 4},
                       {"file_size", kSides[size] * kSides[size] / 8}});
    }
    message["photo"] = std::move(sizes);
    if (!caption.empty()) message["caption"] = caption;
    id = enqueue(std::move(message));
  }
  changed_.notify_all();
  return id;
}

size_t SimServer::Unconfirmed() const {
  std::lock_guard lock(mu_);
  return updates_.size();
}

bool SimServer::WaitDelivered(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // nextUpdateId_ - 1 is the last id queued. After three messages handedOut_ must reach 3; with
  // nothing queued, 0 >= 0 holds at once.
  return changed_.wait_for(lock, limit, [this] { return handedOut_ >= nextUpdateId_ - 1; });
}

ApiAnswer SimServer::getUpdates(const json& params) {
  const int64_t offset = IntParam(params, "offset").value_or(0);
  const int64_t limit = std::clamp<int64_t>(IntParam(params, "limit").value_or(100), 1, 100);
  const int64_t timeout = std::clamp<int64_t>(IntParam(params, "timeout").value_or(0), 0, kMaxPollSeconds);
  bool wantsMessages = true;
  // A missing or empty list means messages are wanted. A list without "message" leaves the poll to
  // run out its timeout and return nothing.
  if (auto it = params.find("allowed_updates"); it != params.end() && it->is_array() && !it->empty()) {
    wantsMessages = std::find(it->begin(), it->end(), "message") != it->end();
  }

  std::unique_lock lock(mu_);
  // Each poll remembers its own number. If poll 1 is held when poll 2 arrives, poll 1 wakes, sees
  // 2 and answers 409.
  const uint64_t generation = ++pollGeneration_;
  changed_.notify_all();  // ends a getUpdates still held for an older poll

  // A positive offset confirms every update below it; a negative one keeps
  // only the last -offset updates.
  if (offset > 0) {
    while (!updates_.empty() && updates_.front()["update_id"].get<int64_t>() < offset) updates_.pop_front();
  } else if (offset < 0) {
    while (static_cast<int64_t>(updates_.size()) > -offset) updates_.pop_front();
  }
  auto ready = [&] { return closing_ || pollGeneration_ != generation || (wantsMessages && !updates_.empty()); };
  // The wait releases mu_, so players can queue messages meanwhile; with timeout 0 the condition
  // is tested without sleeping.
  changed_.wait_for(lock, std::chrono::seconds(timeout), ready);
  if (pollGeneration_ != generation) {
    return Refuse(409, "Conflict: terminated by other getUpdates request; make sure that only one bot instance is running");
  }

  json result = json::array();
  if (wantsMessages) {
    for (const json& update : updates_) {
      if (static_cast<int64_t>(result.size()) >= limit) break;
      // Copied, not removed: a poll repeated with the same offset gets the update again until a
      // higher offset confirms it.
      result.push_back(update);
      handedOut_ = std::max(handedOut_, update["update_id"].get<int64_t>());
    }
  }
  lock.unlock();
  // Wakes WaitDelivered, whose condition depends on handedOut_.
  changed_.notify_all();
  return Ok(std::move(result));
}

ApiAnswer SimServer::getMe() {
  json me = BotUser();
  me["can_join_groups"] = true;
  me["can_read_all_group_messages"] = false;
  me["supports_inline_queries"] = false;
  return Ok(std::move(me));
}

ApiAnswer SimServer::sendReply(const std::string& method, const json& params) {
  const bool photo = method == "sendPhoto";
  Reply reply;
  reply.method = method;
  reply.chatId = IntParam(params, "chat_id").value_or(0);
  reply.text = StringParam(params, photo ? "caption" : "text");
  reply.photo = StringParam(params, "photo");
  reply.parseMode = StringParam(params, "parse_mode");

  std::optional<std::string> refusal;
  json sent;
  {
    std::lock_guard lock(mu_);
    // A chat_id that is present but unreadable has become 0 and goes on to the chat lookup.
    if (params.find("chat_id") == params.end()) {
      refusal = "Bad Request: chat_id is empty";
    } else if (chats_.find(reply.chatId) == chats_.end()) {
      refusal = "Bad Request: chat not found";
    } else {
      // The message id is taken before the text is judged, so a reply refused further down leaves
      // a gap in the ids.
      sent = {{"message_id", nextMessageId_++},
              {"from", BotUser()},
              {"chat", {{"id", reply.chatId}, {"type", "private"}, {"first_name", chats_[reply.chatId]}}},
              {"date", UnixNow()}};
    }
  }

  if (!refusal && photo && reply.photo.empty()) refusal = "Bad Request: there is no photo in the request";
  if (!refusal && !photo && reply.text.empty()) refusal = "Bad Request: message text is empty";
  if (!refusal) {
    if (reply.parseMode == "Markdown") {
      auto [parsed, err] = testsupport::ParseLegacyMarkdown(reply.text);
      if (err) {
        refusal = err->Message();
      } else {
        reply.plain = std::move(parsed.plain);
        reply.terminal = std::move(parsed.terminal);
      }
    } else if (reply.parseMode.empty()) {
      reply.plain = reply.text;
      reply.terminal = reply.text;
    } else {
      refusal = "Bad Request: unsupported parse_mode";
    }
  }
  // Text that was not empty as sent can have nothing left once its markup is parsed away. A photo
  // may go without a caption.
  if (!refusal && !photo && reply.plain.empty()) refusal = "Bad Request: message text is empty";
  // The limit applies to the parsed text, so markup does not count: a caption of 1024 units passes
  // and one of 1025 is refused.
  if (!refusal && Utf16Units(reply.plain) > (photo ? kMaxCaptionUnits : kMaxTextUnits)) {
    refusal = photo ? "Bad Request: message caption is too long" : "Bad Request: message is too long";
  }

  reply.refusal = refusal;
  // Runs after mu_ is released, so the sink may call back into the server, and before the answer
  // returns, so the reply is recorded by the time the bot sees the result.
  if (sink_) sink_(reply);
  if (refusal) return Refuse(400, *refusal);

  if (photo) {
    sent["photo"] = json::array({{{"file_id", reply.photo},
                                  {"file_unique_id", "AQADsent"},
                                  {"width", 1280},
                                  {"height", 960}}});
    if (!reply.plain.empty()) sent["caption"] = reply.plain;
  } else {
    sent["text"] = reply.plain;
  }
  return Ok(std::move(sent));
}

}  // namespace botsim
