/*
 * Runs the terminal side of a chat with the bot: typed lines become updates pushed to the fake Bot
 * API, and replies and rate limits reported by its listeners are printed. HandleLine cleans and
 * echoes a line, tries it as one of the simulator's own commands, and otherwise sends it as text.
 * One mutex, mu_, guards the output, the current player and group, the known names and the reply
 * counters, since input and listeners both use them. A send records the reply count and time
 * before pushing, and the waiting methods compare against these.
 */
#include "tools/bot-sim/terminal_chat.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <sstream>
#include <vector>

#include "tools/bot-sim/typed_text.h"

namespace botsim {
namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kRed = "\x1b[31m";
// Returns to the start of the line and erases it, so a printed message replaces the waiting
// prompt.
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
  // Expects a line that starts with a slash. In "/as 5 Bob" the blank is at index 3, which gives
  // "as" and "5 Bob".
  const size_t space = line.find_first_of(" \t");
  if (space == std::string::npos) return {line.substr(1), ""};
  return {line.substr(1, space - 1), Trim(line.substr(space + 1))};
}

}  // namespace

// The id depends only on the photo's number and size, so the same photo has the same ids in every
// run. A size outside 0 to 2 is taken as the nearest one; number 3 with size 1 ends in "sim3m".
std::string SimPhotoFileId(int n, int size) {
  static constexpr const char* kSizes[] = {"s", "m", "x"};
  return "AgACAgIAAxk_sim" + std::to_string(n) + kSizes[std::clamp(size, 0, 2)];
}

TerminalChat::TerminalChat(std::ostream& out, testsupport::FakeBotApi& server, Player player, bool colour, bool echo)
    : server_(server), colour_(colour), echo_(echo), out_(out), player_(std::move(player)) {
  // Reads the member, as the parameter has been moved from. The first player's name is kept so
  // that a later reply to them can be labelled after /as has changed the player.
  names_[player_.id] = player_.firstName;
}

std::string TerminalChat::HelpText() {
  return "Each line you type is a message from the current player in the current chat.\n"
         "  /as ID [NAME]      become the player with Telegram id ID (and first name NAME)\n"
         "  /group ID [TITLE]  write in the group chat ID (titled TITLE) from now on\n"
         "  /private           write in the private chat with the bot again\n"
         "  /photo [CAPTION]   send a photo with that caption (try: /photo !uploadPhoto)\n"
         "  /wait [SECONDS]    wait for the bot's reply to the last message (default 5)\n"
         "  //TEXT             send /TEXT as it stands\n"
         "  /help              this text\n"
         "  /quit              end (so does Ctrl-D)";
}

// The caller holds mu_, because the player and group can change between lines.
std::string TerminalChat::promptLocked() const {
  std::string prompt = player_.firstName + " (" + std::to_string(player_.id) + ")";
  if (group_.id != 0) prompt += " in " + group_.title + " (" + std::to_string(group_.id) + ")";
  prompt += "> ";
  return colour_ ? kDim + prompt + kReset : prompt;
}

void TerminalChat::ShowPrompt() {
  // Without colour no prompt waits on the screen; the prompt then appears only in front of an
  // echoed line.
  if (!colour_) return;
  std::lock_guard lock(mu_);
  out_ << promptLocked() << std::flush;
}

// The caller holds mu_, so clearing the prompt, writing the text and drawing the prompt again
// cannot mix with another message.
void TerminalChat::printLocked(const std::string& text) {
  if (colour_) out_ << kClearLine;
  out_ << text << '\n';
  if (colour_) out_ << promptLocked();
  out_ << std::flush;
}

// Takes mu_ itself, so it must be called with mu_ free; the command code closes its locked blocks
// before calling it.
void TerminalChat::Note(const std::string& text) {
  std::lock_guard lock(mu_);
  printLocked(colour_ ? std::string(kDim) + text + kReset : text);
}

void TerminalChat::ShowRateLimit(const std::string& method, int64_t chatId, int64_t retryAfter) {
  std::lock_guard lock(mu_);
  // Remembered per chat, so the next reply there is shown as a retry and not as ordinary pacing.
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
    // Whole tenths, cut and not rounded: 1280 ms gives 12, shown as "+1.2 s".
    const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() / 100;
    std::string line =
        std::string(retried ? "↻ sent again after the Bot API's wait" : "⏳ the reply waited for the chat's pace") +
        ": +" + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
    printLocked(colour_ ? std::string(kDim) + line + kReset : line);
  }
  // The mark serves one reply. A refusal clears it as well, though it prints no wait line.
  refusedWithWait_.erase(reply.chatId);
  std::string to;
  // Only a reply to some chat other than the current one names its target. In a private chat the
  // chat id is the player's id.
  if (reply.chatId != (group_.id != 0 ? group_.id : player_.id)) {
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
  // A refusal counts as a reply too, so /wait ends on it. Count and time change under the lock
  // before the wake-up, so a waiting thread sees both.
  ++replies_;
  lastReply_ = std::chrono::steady_clock::now();
  replied_.notify_all();
}

// Returns false only when the chat should end. Blank lines send nothing.
bool TerminalChat::HandleLine(std::string rawLine) {
  if (!rawLine.empty() && rawLine.back() == '\r') rawLine.pop_back();
  // A terminal passes at most this much of a line: the rest of a longer paste is lost.
  constexpr size_t kTerminalLineLimit = 4095;
  // A full-length line typed at a terminal was probably cut, perhaps inside a character, which
  // would explain invalid UTF-8 at its end. Echoed input is not typed, so the limit does not apply
  // to it.
  const bool maybeCut = !echo_ && rawLine.size() >= kTerminalLineLimit;
  size_t replaced = 0;
  const std::string line = ValidUtf8(rawLine, &replaced);
  if (Trim(line).empty()) {
    ShowPrompt();
    return true;
  }

  Player from;
  {
    std::lock_guard lock(mu_);
    // A copy taken under the lock, so the rest of the line works with one sender without holding
    // mu_.
    from = player_;
    if (echo_) out_ << promptLocked() << line << '\n' << std::flush;
  }
  if (replaced > 0) {
    Note(std::string("(") +
         (replaced == 1 ? "an invalid UTF-8 sequence is" : std::to_string(replaced) + " invalid UTF-8 sequences are") +
         " sent as \xEF\xBF\xBD" +
         (maybeCut ? "; the terminal passes at most 4095 bytes a line: longer texts go through a pipe or --script"
                   : "") +
         ")");
  }

  // The first slash is dropped on sending, so "//help" reaches the bot as "/help" instead of
  // showing the simulator's help.
  const bool literal = line.rfind("//", 0) == 0;
  if (line[0] == '/' && !literal) {
    auto [word, rest] = SplitCommand(line);
    bool keepGoing = true;
    if (handleOwnLine(word, rest, from, keepGoing)) return keepGoing;
    // Any other "/word" is a message like every other line (the bot may use "/" as a prefix).
  }
  sendText(literal ? line.substr(1) : line, from);
  ShowPrompt();
  return true;
}

// Returns true when the word was one of the simulator's own, even if its arguments were wrong;
// false lets the caller send the line to the bot. Only quit and exit change keepGoing.
bool TerminalChat::handleOwnLine(const std::string& word, const std::string& rest, const Player& from,
                                 bool& keepGoing) {
  if (word == "quit" || word == "exit") {
    keepGoing = false;
    return true;
  }
  if (word == "help") {
    Note(HelpText());
    return true;
  }
  if (word == "as" || word == "group") {
    std::istringstream in(rest);
    std::string idText, name;
    in >> idText;
    // Takes all that follows the id, so a name may contain spaces: "5 Anna Maria" gives id 5 and
    // "Anna Maria".
    std::getline(in, name);
    name = Trim(name);
    int64_t id = 0;
    auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    // The whole word must be used up, so "12a" is refused, and a number too large for int64 fails
    // through ec.
    const bool number = !idText.empty() && ec == std::errc() && end == idText.data() + idText.size();
    if (word == "as") {
      if (!number || id <= 0) {
        Note("usage: /as ID [NAME]  (ID a positive whole number)");
        return true;
      }
      {
        std::lock_guard lock(mu_);
        // Without a name the last one known for this id is used again, and a new id gets a name
        // made from its number.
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
    // Group chats have negative ids; a positive one is taken as its negative.
    if (!number || id == 0 || id == INT64_MIN) {
      Note("usage: /group ID [TITLE]  (ID a whole number other than 0; group chat ids are negative)");
      return true;
    }
    if (id > 0) id = -id;
    {
      std::lock_guard lock(mu_);
      if (name.empty()) {
        auto it = names_.find(id);
        name = it != names_.end() ? it->second : "Группа " + std::to_string(-id);
      }
      group_ = {id, name};
      names_[id] = name;
    }
    Note("now writing in the group " + name + " (chat " + std::to_string(id) + "); /private goes back");
    return true;
  }
  if (word == "private") {
    {
      std::lock_guard lock(mu_);
      // An id of 0 means no group, which the prompt, the reply labels and the sending code test
      // for.
      group_ = {};
    }
    Note("now writing in the private chat with the bot");
    return true;
  }
  if (word == "photo") {
    sendPhoto(rest, from);
    // Sending prints nothing, so the prompt has to be drawn here; the commands that end in a note
    // get it back from the print.
    ShowPrompt();
    return true;
  }
  if (word == "wait") {
    double seconds = 5;
    if (!rest.empty()) {
      try {
        // Text that is not a number throws and leaves the default of 5 seconds.
        seconds = std::stod(rest);
      } catch (const std::exception&) {
      }
    }
    if (!(seconds >= 0)) seconds = 0;  // negative or not a number
    // Capped before the conversion to whole milliseconds, because a huge value would not fit
    // int64.
    seconds = std::min(seconds, 3600.0);
    if (!WaitReply(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)))) Note("(no reply yet)");
    return true;
  }
  return false;
}

namespace {

// A message of the fake moved into a group chat, as Telegram shows a group to a bot.
nlohmann::json InGroup(nlohmann::json message, const GroupChat& group) {
  // With no group chosen the message keeps its private chat. Otherwise only the chat is replaced
  // and the sender stays: -1001234567890 becomes a supergroup, -5 a basic group.
  if (group.id == 0) return message;
  // Supergroup ids start with -100 followed by at least 10 digits; smaller ones are basic groups.
  constexpr int64_t kSupergroupIds = -1000000000000;
  message["chat"] = {
      {"id", group.id}, {"type", group.id <= kSupergroupIds ? "supergroup" : "group"}, {"title", group.title}};
  return message;
}

}  // namespace

void TerminalChat::sendText(const std::string& text, const Player& from) {
  const std::vector<std::string> pieces = SplitMessage(text);
  if (pieces.size() > 1) {
    Note("(longer than " + std::to_string(kMaxMessageUnits) + " characters: sent as " + std::to_string(pieces.size()) +
         " messages, as Telegram's apps do)");
  }
  GroupChat group;
  {
    std::lock_guard lock(mu_);
    // Recorded before the push: a bot that answers at once would otherwise be counted as having
    // replied before the message, and /wait would miss it.
    repliesAtLastSend_ = replies_;
    lastSend_ = std::chrono::steady_clock::now();
    group = group_;
  }
  std::vector<nlohmann::json> updates;
  for (const auto& piece : pieces) {
    updates.push_back(
        {{"message", InGroup(testsupport::FakeBotApi::TextMessage(piece, from.id, from.firstName), group)}});
  }
  // All pieces go in one call, in the order of the text.
  server_.PushUpdates(std::move(updates));
}

void TerminalChat::sendPhoto(const std::string& caption, const Player& from) {
  int n = 0;
  GroupChat group;
  {
    std::lock_guard lock(mu_);
    repliesAtLastSend_ = replies_;
    lastSend_ = std::chrono::steady_clock::now();
    // Numbered under the lock, so each photo sent has its own file ids.
    n = ++photos_;
    group = group_;
  }
  const std::vector<std::string> sizes = {SimPhotoFileId(n, 0), SimPhotoFileId(n, 1), SimPhotoFileId(n, 2)};
  server_.PushUpdate(
      {{"message", InGroup(testsupport::FakeBotApi::PhotoMessage(caption, sizes, from.id, from.firstName), group)}});
}

// Returns true at once if a reply has come since the last send, and false when the limit passes
// without one. It does not check which chat the reply was for.
bool TerminalChat::WaitReply(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return replied_.wait_for(lock, limit, [this] { return replies_ > repliesAtLastSend_; });
}

// Waits until no reply has come for the quiet time, but no longer than the limit. With 1.5 s of
// quiet and one reply 1 s after the start, it returns at about 2.5 s.
void TerminalChat::WaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  std::unique_lock lock(mu_);
  while (true) {
    // Counting from the start at the earliest keeps an old reply, or none at all, from ending the
    // wait immediately.
    const auto quietUntil = std::max(lastReply_, start) + quiet;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || now >= quietUntil) return;
    // A new reply wakes this early and the loop moves the quiet end forward; a wake-up without a
    // reply just waits again.
    replied_.wait_until(lock, std::min(quietUntil, deadline));
  }
}

}  // namespace botsim
