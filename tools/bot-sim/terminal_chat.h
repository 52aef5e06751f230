// The terminal front end of the simulator: each typed line is a message from
// the current player in the current chat (private, or a group after /group),
// a few lines beginning with "/" steer the chat, and the bot's replies are
// printed as they arrive. No line ends the chat but /quit: text that is no
// valid UTF-8 is sent with U+FFFD in place of the bad bytes, and a text longer
// than a message may be is sent as several messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

#include "tests/support/fake_bot_api.h"

namespace botsim {

struct Player {
  int64_t id = 0;
  std::string firstName;
};

// The chat the player writes in: a group (negative id) or, with id 0, the
// private chat with the bot.
struct GroupChat {
  int64_t id = 0;
  std::string title;
};

// The file id of the simulator's n-th photo in size `size` (0..2). One
// underscore, as in real file ids, so a caption holding it unescaped is refused.
std::string SimPhotoFileId(int n, int size);

class TerminalChat {
 public:
  // colour: print ECMA-48 sequences (bold replies, a prompt); off when the
  // output is not a terminal. echo: repeat each typed line, for transcripts.
  TerminalChat(std::ostream& out, testsupport::FakeBotApi& server, Player player, bool colour, bool echo);

  // Handles one typed line; false when the chat should end (/quit).
  bool HandleLine(std::string line);
  // Prints one reply of the bot; called from the server's threads.
  void ShowReply(const testsupport::Reply& reply);
  // Shows that the Bot API refused a send with 429 (the bot is to wait and send again).
  void ShowRateLimit(const std::string& method, int64_t chatId, int64_t retryAfter);
  // A line of the simulator itself (not from the bot).
  void Note(const std::string& text);
  void ShowPrompt();

  // Waits up to `limit` for a reply after the last message sent; true when one came.
  bool WaitReply(std::chrono::milliseconds limit);
  // Waits until no reply has come for `quiet`, at most `limit` in all.
  void WaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

  static std::string HelpText();

 private:
  void printLocked(const std::string& text);
  std::string promptLocked() const;
  // Handles the simulator's own "/word rest" lines; false when the word is none of them.
  bool handleOwnLine(const std::string& word, const std::string& rest, const Player& from, bool& keepGoing);
  // Sends a text or a photo from `from` into the current chat.
  void sendText(const std::string& text, const Player& from);
  void sendPhoto(const std::string& caption, const Player& from);

  testsupport::FakeBotApi& server_;
  const bool colour_;
  const bool echo_;

  mutable std::mutex mu_;  // guards out_ and everything below
  std::condition_variable replied_;
  std::ostream& out_;
  Player player_;
  GroupChat group_;                       // id 0: the private chat
  std::map<int64_t, std::string> names_;  // players and groups met so far, for /as and /group without a name
  int photos_ = 0;                        // photos sent so far, for their file ids
  uint64_t replies_ = 0;
  uint64_t repliesAtLastSend_ = 0;
  std::chrono::steady_clock::time_point lastReply_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastSend_ = std::chrono::steady_clock::now();
  std::map<int64_t, bool> refusedWithWait_;  // chats whose last send got 429
};

}  // namespace botsim
