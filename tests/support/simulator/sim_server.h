// The local Bot API of the simulator: private chats with made-up players,
// served over HTTP on 127.0.0.1 the way the Bot API serves a bot. getUpdates
// long-polls (held up to its timeout), sendMessage and sendPhoto go through the
// Bot API's legacy Markdown rules and are refused as the Bot API would refuse
// them; every reply, accepted or refused, is handed to the reply sink.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace botsim {

struct Player {
  int64_t id = 0;
  std::string firstName;
};

// One sendMessage or sendPhoto as the simulator judged it.
struct Reply {
  std::string method;     // "sendMessage" or "sendPhoto"
  int64_t chatId = 0;
  std::string text;       // the text or caption as sent
  std::string photo;      // sendPhoto: the file id
  std::string parseMode;  // as sent, "" for none
  std::string plain;      // accepted: the text as a chat shows it
  std::string terminal;   // accepted: the same with bold/italic as ECMA-48 sequences
  std::optional<std::string> refusal;  // refused: the Bot API's description
};

// The answer to one Bot API call: the envelope and its HTTP status.
struct ApiAnswer {
  int status = 200;
  nlohmann::json body;
};

class SimServer {
 public:
  using ReplySink = std::function<void(const Reply&)>;

  // The sink is called from the server's threads, one call per reply, never
  // under the server's lock.
  explicit SimServer(ReplySink sink);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Listens on 127.0.0.1:port (0 picks a free port) in a thread of its own.
  utils::Status Start(int port);
  int Port() const { return port_; }
  // Releases every held getUpdates and stops listening. Idempotent.
  void Stop();

  // A text or a photo message from the player in the private chat with the
  // bot (chat id = player id). Returns the update id.
  int64_t SendText(const Player& from, const std::string& text);
  int64_t SendPhoto(const Player& from, const std::string& caption);

  // Updates queued and not yet confirmed by a getUpdates with a higher offset.
  size_t Unconfirmed() const;
  // Waits up to `limit` until every queued update has been handed out at
  // least once; true when they have.
  bool WaitDelivered(std::chrono::milliseconds limit) const;

  // One Bot API call by method name and parameters, as the HTTP handler runs
  // it; public so that tests can call it without a socket.
  ApiAnswer Call(const std::string& method, const nlohmann::json& params);

 private:
  ApiAnswer getUpdates(const nlohmann::json& params);
  ApiAnswer getMe();
  ApiAnswer sendReply(const std::string& method, const nlohmann::json& params);
  nlohmann::json newMessage(const Player& from);
  int64_t enqueue(nlohmann::json message);

  ReplySink sink_;
  std::unique_ptr<httplib::Server> http_;
  std::thread listener_;
  int port_ = 0;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable changed_;
  std::deque<nlohmann::json> updates_;  // unconfirmed, in update_id order
  int64_t nextUpdateId_ = 1;
  int64_t nextMessageId_ = 1;
  int64_t handedOut_ = 0;   // highest update_id returned by getUpdates
  uint64_t pollGeneration_ = 0;  // a newer getUpdates ends the one held before it
  std::map<int64_t, std::string> chats_;  // private chats: player id -> first name
  int photoCount_ = 0;
  bool closing_ = false;
};

// The file id of the simulator's n-th photo in size `size` (0..2). One
// underscore, as in real file ids, so a caption holding it unescaped is refused.
std::string SimPhotoFileId(int n, int size);

}  // namespace botsim
