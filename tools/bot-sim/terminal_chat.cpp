#include "tools/bot-sim/terminal_chat.h"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace botsim {
namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kClearLine = "\r\x1b[2K";
constexpr const char* kIndent = "   ";
// A reply this long after the message is shown with its wait: the bot keeps to
// about a message a second per chat, so a longer gap is its pacing (or a retry).
constexpr std::chrono::milliseconds kShowWaitFrom{900};

// Every line after the first starts with the indent, so a reply reads as one block.
std::string Indented(const std::string& text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(kIndent);
  }
  return out;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// "/word rest" -> ("word", "rest").
std::pair<std::string, std::string> SplitCommand(const std::string& line) {
  const size_t space = line.find_first_of(" \t");
  if (space == std::string::npos) return {line.substr(1), ""};
  return {line.substr(1, space - 1), Trim(line.substr(space + 1))};
}

}  // namespace

std::string SimPhotoFileId(int n, int size) {
  static constexpr const char* kSizes[] = {"s", "m", "x"};
  return "AgACAgIAAxk_sim" + std::to_string(n) + kSizes[std::clamp(size, 0, 2)];
}

TerminalChat::TerminalChat(std::ostream& out, testsupport::FakeBotApi& server, Player player, bool colour, bool echo)
    : server_(server), colour_(colour), echo_(echo), out_(out), player_(std::move(player)) {
  names_[player_.id] = player_.firstName;
}

std::string TerminalChat::HelpText() {
  return "Each line you type is a message from the current player to the bot.\n"
         "  /as ID [NAME]    become the player with Telegram id ID (and first name NAME)\n"
         "  /photo [CAPTION] send a photo with that caption (try: /photo !uploadPhoto)\n"
         "  /wait [SECONDS]  wait for the bot's reply to the last message (default 5)\n"
         "  //TEXT           send /TEXT as it stands\n"
         "  /help            this text\n"
         "  /quit            end (so does Ctrl-D)";
}

std::string TerminalChat::promptLocked() const {
  const std::string prompt = player_.firstName + " (" + std::to_string(player_.id) + ")> ";
  return colour_ ? kDim + prompt + kReset : prompt;
}

void TerminalChat::ShowPrompt() {
  if (!colour_) return;
  std::lock_guard lock(mu_);
  out_ << promptLocked() << std::flush;
}

void TerminalChat::printLocked(const std::string& text) {
  if (colour_) out_ << kClearLine;
  out_ << text << '\n';
  if (colour_) out_ << promptLocked();
  out_ << std::flush;
}

void TerminalChat::Note(const std::string& text) {
  std::lock_guard lock(mu_);
  printLocked(colour_ ? std::string(kDim) + text + kReset : text);
}

void TerminalChat::ShowRateLimit(const std::string& method, int64_t chatId, int64_t retryAfter) {
  std::lock_guard lock(mu_);
  refusedWithWait_[chatId] = true;
  std::string line = "⏳ Bot API: 429 Too Many Requests for " + method + " to chat " + std::to_string(chatId) +
                     ", retry after " + std::to_string(retryAfter) + " s (the bot waits, then sends again)";
  printLocked(colour_ ? std::string(kDim) + line + kReset : line);
}

void TerminalChat::ShowReply(const testsupport::Reply& reply) {
  std::lock_guard lock(mu_);
  // A reply that comes a while after the message waited for its turn
  // (the chat's pace) or for a retry; say so, with how long.
  const auto waited = std::chrono::steady_clock::now() - lastSend_;
  const bool retried = refusedWithWait_.count(reply.chatId) != 0;
  if (!reply.refusal && (retried || waited >= kShowWaitFrom)) {
    const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() / 100;
    std::string line =
        std::string(retried ? "↻ sent again after the Bot API's wait" : "⏳ the reply waited for the chat's pace") +
        ": +" + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
    printLocked(colour_ ? std::string(kDim) + line + kReset : line);
  }
  refusedWithWait_.erase(reply.chatId);
  std::string to;
  if (reply.chatId != player_.id) {
    auto it = names_.find(reply.chatId);
    to = "→ " + (it != names_.end() ? it->second : std::string("?")) + " (" + std::to_string(reply.chatId) + "): ";
  }
  const bool photo = reply.method == "sendPhoto";
  const std::string head = (reply.refusal ? "" : "🤖 ") + to;
  if (reply.refusal) {
    std::string line = "✖ Bot API refused " + reply.method + ": " + *reply.refusal;
    if (colour_) line = kRed + line + kReset;
    std::string sent = photo ? "photo " + reply.photo + ", caption: " + reply.text : "text: " + reply.text;
    if (colour_) sent = kDim + sent + kReset;
    printLocked(head + line + "\n" + kIndent + Indented(sent));
  } else {
    const std::string& text = colour_ ? reply.terminal : reply.plain;
    std::string body = photo ? "[photo " + reply.photo + "]" + (text.empty() ? "" : "\n" + text) : text;
    printLocked(head + Indented(body));
  }
  ++replies_;
  lastReply_ = std::chrono::steady_clock::now();
  replied_.notify_all();
}

bool TerminalChat::HandleLine(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (Trim(line).empty()) {
    ShowPrompt();
    return true;
  }

  Player from;
  {
    std::lock_guard lock(mu_);
    from = player_;
    if (echo_) out_ << promptLocked() << line << '\n' << std::flush;
  }

  const bool literal = line.rfind("//", 0) == 0;
  if (line[0] == '/' && !literal) {
    auto [word, rest] = SplitCommand(line);
    if (word == "quit" || word == "exit") return false;
    if (word == "help") {
      Note(HelpText());
      return true;
    }
    if (word == "as") {
      std::istringstream in(rest);
      std::string idText, name;
      in >> idText;
      std::getline(in, name);
      name = Trim(name);
      int64_t id = 0;
      auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
      if (idText.empty() || ec != std::errc() || end != idText.data() + idText.size() || id <= 0) {
        Note("usage: /as ID [NAME]  (ID a positive whole number)");
        return true;
      }
      {
        std::lock_guard lock(mu_);
        if (name.empty()) {
          auto it = names_.find(id);
          name = it != names_.end() ? it->second : "Игрок " + std::to_string(id);
        }
        player_ = {id, name};
        names_[id] = name;
      }
      Note("now chatting as " + name + " (id " + std::to_string(id) + ")");
      return true;
    }
    if (word == "photo") {
      int n = 0;
      {
        std::lock_guard lock(mu_);
        repliesAtLastSend_ = replies_;
        lastSend_ = std::chrono::steady_clock::now();
        n = ++photos_;
      }
      server_.PushPhoto(rest, {SimPhotoFileId(n, 0), SimPhotoFileId(n, 1), SimPhotoFileId(n, 2)}, from.id,
                        from.firstName);
      ShowPrompt();
      return true;
    }
    if (word == "wait") {
      double seconds = 5;
      if (!rest.empty()) {
        try {
          seconds = std::stod(rest);
        } catch (const std::exception&) {
        }
      }
      if (!WaitReply(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)))) Note("(no reply yet)");
      return true;
    }
    // Any other "/word" is a message like every other line (the bot may use "/" as a prefix).
  }

  {
    std::lock_guard lock(mu_);
    repliesAtLastSend_ = replies_;
    lastSend_ = std::chrono::steady_clock::now();
  }
  server_.PushText(literal ? line.substr(1) : line, from.id, from.firstName);
  ShowPrompt();
  return true;
}

bool TerminalChat::WaitReply(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return replied_.wait_for(lock, limit, [this] { return replies_ > repliesAtLastSend_; });
}

void TerminalChat::WaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  std::unique_lock lock(mu_);
  while (true) {
    const auto quietUntil = std::max(lastReply_, start) + quiet;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || now >= quietUntil) return;
    replied_.wait_until(lock, std::min(quietUntil, deadline));
  }
}

}  // namespace botsim
