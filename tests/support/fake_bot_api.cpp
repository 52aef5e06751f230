/*
 * Plays the Telegram Bot API over HTTP on the loopback address. One thread accepts connections and
 * gives each its own thread; a request passes from ServeConnection through Answer to Handle, which
 * records it, plays a queued script if there is one, and otherwise answers by method. Tests push
 * updates, queue scripts and read records from other threads, so shared state is guarded by mu_.
 * changed_ wakes those waiting for requests or deliveries, pollChanged_ the held getUpdates polls.
 * Listeners run with the lock released. Stop wakes and joins all threads.
 */
#include "support/fake_bot_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/legacy_markdown.h"

namespace testsupport {
namespace {

// Appends what the next recv gives; false when the peer closed or failed.
bool ReadMore(int fd, char* chunk, size_t size, std::string& buffer) {
  for (;;) {
    const ssize_t n = recv(fd, chunk, size, 0);
    // A signal that interrupts recv does not end the connection, so the call is made again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

constexpr int kBatchLimit = 100;         // the Bot API's default and largest getUpdates limit
constexpr int64_t kMaxPollSeconds = 50;  // the Bot API's own upper bound for timeout
// getMe and the sender of each answered message both use this id, so a bot can recognise its own
// messages.
constexpr int64_t kBotId = 777000111;
// Both limits are compared with the text after its markup has been taken out, counted by
// Utf16Units.
constexpr size_t kMaxTextUnits = 4096;
constexpr size_t kMaxCaptionUnits = 1024;
// Handle's status for a scripted drop: close the connection, answer nothing.
constexpr int kDropConnection = -1;

// Written out on the serving threads, where a throw would end the process: a
// string that is no UTF-8 (only a caller of the fake can put one in) is
// written with U+FFFD instead.
std::string Dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Envelope(const nlohmann::json& result) { return Dump(nlohmann::json{{"ok", true}, {"result", result}}); }

std::string ErrorEnvelope(int code, const std::string& description) {
  return Dump(nlohmann::json{{"ok", false}, {"error_code", code}, {"description", description}});
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    // A script can ask for any code, such as 502. The status line carries the number in any case,
    // so one filler does for the rest.
    default:
      return "Status";
  }
}

bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send may take just part of the data, so the loop goes on from what was sent. MSG_NOSIGNAL
    // turns a write to a connection the client has closed into an error; without it SIGPIPE would
    // end the test process.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 0x7F can have, hence the
  // cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

nlohmann::json UserJson(int64_t id, const std::string& firstName) {
  return {{"id", id}, {"is_bot", false}, {"first_name", firstName}, {"language_code", "ru"}};
}

nlohmann::json ChatJson(int64_t id, const std::string& firstName) {
  // The sign of the id decides the type: above zero is a private chat, anything else a supergroup.
  return {{"id", id}, {"type", id > 0 ? "private" : "supergroup"}, {"first_name", firstName}};
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Telegram counts text length in UTF-16 code units.
size_t Utf16Units(const std::string& s) {
  size_t units = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // A lead byte of 0xF0 or more starts a four-byte character, which takes two UTF-16 units; any
    // other takes one. The letter a, the sign ¥ and one four-byte emoji are 7 bytes but 4 units.
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// A parameter as the Bot API reads it: a JSON number, or a number written as a string.
std::optional<int64_t> IntParam(const nlohmann::json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  // The fraction is cut off, so 3.9 is read as 3.
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    try {
      size_t used = 0;
      const int64_t v = std::stoll(s, &used);
      // The whole string must be a number: "12" gives 12, while "12abc" stops after two characters
      // and gives nothing. stoll throws for an empty string, for plain words and for overflow, and
      // all of those end as nothing too.
      if (used == s.size()) return v;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// A missing value and one of another type both come back as "", so callers need one check for
// emptiness.
std::string StringParam(const nlohmann::json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The Bot API's verdict on a reply: the refusal, or the text as a chat shows it.
void Judge(Reply& reply) {
  // The first check that fails sets refusal. A reply that leaves without one has plain and
  // terminal filled in, ready for the reply listener.
  const bool photo = reply.method == "sendPhoto";
  if (photo && reply.photo.empty()) {
    reply.refusal = "Bad Request: there is no photo in the request";
    return;
  }
  if (!photo && reply.text.empty()) {
    reply.refusal = "Bad Request: message text is empty";
    return;
  }
  if (reply.parseMode == "Markdown") {
    // A parse error becomes the refusal word for word, so the bot sees the parser's message as the
    // description.
    auto [parsed, err] = ParseLegacyMarkdown(reply.text);
    if (err) {
      reply.refusal = err->Message();
      return;
    }
    reply.plain = std::move(parsed.plain);
    reply.terminal = std::move(parsed.terminal);
  } else if (reply.parseMode.empty()) {
    reply.plain = reply.text;
    reply.terminal = reply.text;
  } else {
    reply.refusal = "Bad Request: unsupported parse_mode";
    return;
  }
  // Checked again after parsing, because text made of markup alone can have nothing left. A photo
  // may go without a caption, so it is exempt.
  if (!photo && reply.plain.empty()) {
    reply.refusal = "Bad Request: message text is empty";
  } else if (Utf16Units(reply.plain) > (photo ? kMaxCaptionUnits : kMaxTextUnits)) {
    // Exactly 4096 units of text, or 1024 of caption, still pass; one more is refused.
    reply.refusal = photo ? "Bad Request: message caption is too long" : "Bad Request: message is too long";
  }
}

}  // namespace

// The burst and the tolerance apply to each bucket separately. A chat's bucket holds 3 + 1 × 0.2 =
// 3.2 tokens, the global one 3 + 30 × 0.2 = 9.
SendLimits SendLimits::Telegram() {
  SendLimits l;
  l.chatPerSecond = 1;
  l.groupPerMinute = 20;
  l.globalPerSecond = 30;
  l.burst = 3;
  l.tolerance = std::chrono::milliseconds(200);
  return l;
}

// With any token let in, Handle finds the method after the second slash instead of comparing the
// token. The record limit keeps the latest 1000 requests and sends, so that those lists stay
// bounded in a long run.
FakeBotApi::Options FakeBotApi::SimulatorOptions(int port) {
  Options o;
  o.anyToken = true;
  o.port = port;
  o.judgeReplies = true;
  o.knownChatsOnly = true;
  o.conflictOnNewPoll = true;
  o.recordLimit = 1000;
  o.sendLimits = SendLimits::Telegram();
  return o;
}

FakeBotApi::FakeBotApi(std::string token)
    : options_([&] {
        // Only the token differs from the defaults of Options.
        Options o;
        o.token = std::move(token);
        return o;
      }()) {
  Listen();
}

FakeBotApi::FakeBotApi(Options options) : options_(std::move(options)) { Listen(); }

// Runs inside the constructor, so port_ is known and the socket already queues connections when
// the constructor returns; a client need not wait for the accept thread.
void FakeBotApi::Listen() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("fake bot api: socket failed");
  int one = 1;
  // Lets a fixed port be bound again while closed connections of an earlier run still linger on
  // it.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));  // 0: any free port
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 64) != 0) {
    // The destructor does not run for an object whose constructor throws, so the socket is closed
    // here.
    close(listenFd_);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.port));
  }
  socklen_t len = sizeof addr;
  // For port 0 the system has picked a port, and this is the way to learn which.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (pipe2(wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("fake bot api: pipe failed");
  // Started last, because the loop reads the listening socket and the wake pipe at once.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

FakeBotApi::~FakeBotApi() { Stop(); }

std::string FakeBotApi::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// May be called by a test and again by the destructor: the second call finds stopping_ set and
// returns. It must not be called from a connection thread, such as from a listener, since that
// thread would then wait to join itself.
void FakeBotApi::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // shutdown wakes a thread blocked in recv but leaves the descriptor to it. The list holds open
    // descriptors only, because ServeConnection removes and closes its own under this same lock.
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
    pollChanged_.notify_all();
  }
  // The accept thread sleeps in poll and would not notice stopping_; a byte in the pipe wakes it.
  const char c = 'q';
  [[maybe_unused]] ssize_t n = write(wakeFds_[1], &c, 1);
  // The accept thread goes first: once it has ended no connection thread can be added, so the swap
  // below gets them all.
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard lock(mu_);
    // The threads are taken out under the lock but joined without it, since each needs mu_ to sign
    // off before it ends; joining with the lock held would block both sides.
    threads.swap(connThreads_);
  }
  for (auto& t : threads) t.join();
  // Closed last, when no thread can still be polling or accepting on them.
  close(listenFd_);
  close(wakeFds_[0]);
  close(wakeFds_[1]);
}

void FakeBotApi::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake byte is left unread: one is enough to end the loop for good.
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Stop may have run between accept4 and this lock. It has already gone through connections_,
    // so a descriptor added now would not be shut down and its thread would hang the join.
    if (stopping_) {
      close(fd);
      return;
    }
    connections_.push_back(fd);
    ++accepted_;
    // Join the connection threads that have ended, so a long run of short
    // connections does not pile up finished threads until Stop.
    for (const auto& id : finishedThreads_) {
      auto it = std::find_if(connThreads_.begin(), connThreads_.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it != connThreads_.end()) {
        // Joining under the lock cannot block for long: a thread lists its id as its last act with
        // mu_ held, so it needs the lock no more.
        it->join();
        connThreads_.erase(it);
      }
    }
    finishedThreads_.clear();
    // Started with the lock held, so that even a very short connection cannot sign off before its
    // thread is in connThreads_.
    connThreads_.emplace_back([this, fd] { ServeConnection(fd); });
  }
}

// Serves one connection until the client closes it, asks for that, or a script drops it. The
// buffer outlives each request, because a read can bring the start of the next one along.
void FakeBotApi::ServeConnection(int fd) {
  std::string buffer;
  char chunk[8192];
  bool open = true;
  while (open) {
    size_t headerEnd;
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!(open = ReadMore(fd, chunk, sizeof chunk, buffer))) break;
    }
    if (!open) break;
    const std::string head = buffer.substr(0, headerEnd);
    buffer.erase(0, headerEnd + 4);

    std::string path;
    size_t contentLength = 0;
    bool keepAlive = true;
    {
      size_t lineEnd = head.find("\r\n");
      std::string requestLine = head.substr(0, lineEnd);
      // The path lies between the first two spaces: "POST /botT/getMe HTTP/1.1" gives
      // "/botT/getMe". Without two spaces it stays empty and Handle answers 404. The HTTP verb is
      // not looked at.
      size_t sp1 = requestLine.find(' ');
      size_t sp2 = requestLine.find(' ', sp1 + 1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Header names are case-insensitive in HTTP, so they are compared in lower case.
        std::string name = Lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (name == "content-length") contentLength = std::stoul(value);
        if (name == "connection" && Lower(value) == "close") keepAlive = false;
      }
    }
    // Part of the body may have arrived with the headers, so just the rest is awaited. Without a
    // Content-Length the body is empty.
    while (buffer.size() < contentLength) {
      if (!(open = ReadMore(fd, chunk, sizeof chunk, buffer))) break;
    }
    if (!open) break;
    const std::string body = buffer.substr(0, contentLength);
    buffer.erase(0, contentLength);

    auto [status, answer] = Answer(path, body);
    if (status == kDropConnection) break;
    // The length is counted in bytes of the answer; on a connection that stays open the client
    // finds the end of the response by it.
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.size()) +
                           (keepAlive ? "\r\n" : "\r\nConnection: close\r\n") + "\r\n" + answer;
    if (!SendAll(fd, response) || !keepAlive) break;
  }
  // Removing and closing happen under one lock, so Stop cannot shut down a number the system has
  // meanwhile given to another file.
  std::lock_guard lock(mu_);
  connections_.remove(fd);
  close(fd);
  finishedThreads_.push_back(std::this_thread::get_id());
}

// Takes the same path as a request over the network, with records, scripts and listeners, but on
// the caller's thread.
std::pair<int, nlohmann::json> FakeBotApi::Call(const std::string& method, const nlohmann::json& params) {
  auto [status, body] = Answer("/bot" + options_.token + "/" + method, params.dump());
  // Parses without exceptions: a body that is no JSON, such as the empty one of a scripted drop
  // with status -1, comes back as a discarded value.
  return {status, nlohmann::json::parse(body, nullptr, false)};
}

std::pair<int, std::string> FakeBotApi::Answer(const std::string& path, const std::string& body) {
  auto [status, answer] = Handle(path, body);
  // With echoPath an error repeats the request path, token included: "Not Found" becomes "Not
  // Found: /botT/foo". Successes and scripted drops pass unchanged.
  if (!options_.echoPath || status < 400) return {status, answer};
  nlohmann::json envelope = nlohmann::json::parse(answer, nullptr, false);
  if (envelope.is_object() && envelope.contains("description") && envelope["description"].is_string()) {
    envelope["description"] = envelope["description"].get<std::string>() + ": " + path;
    return {status, Dump(envelope)};
  }
  // A scripted body need not be JSON with a description; the path is then put at its end.
  return {status, answer + " " + path};
}

std::pair<int, std::string> FakeBotApi::Handle(const std::string& path, const std::string& body) {
  // The request is read without the lock: only the shared state needs it.
  if (path.rfind("/bot", 0) != 0) return {404, ErrorEnvelope(404, "Not Found")};
  std::string method;
  if (options_.anyToken) {
    // Position 4 is the first character after "/bot". In "/botT/getMe" the slash is found at 5; a
    // slash at 4 would mean an empty token.
    const size_t slash = path.find('/', 4);
    if (slash == std::string::npos || slash == 4) return {404, ErrorEnvelope(404, "Not Found")};
    method = path.substr(slash + 1);
  } else {
    const std::string prefix = "/bot" + options_.token + "/";
    if (path.rfind(prefix, 0) != 0) return {401, ErrorEnvelope(401, "Unauthorized")};
    method = path.substr(prefix.size());
  }
  // A query string is cut off and not read: parameters come from the JSON body alone.
  if (const size_t query = method.find('?'); query != std::string::npos) method.erase(query);

  Request record;
  record.method = method;
  record.raw = body;
  record.time = std::chrono::steady_clock::now();
  try {
    record.body = nlohmann::json::parse(body);
  } catch (const std::exception&) {
    // A body that is no JSON is recorded as null, with its text still in raw.
    record.body = nullptr;
  }
  // Made an object in every case, so that the lookups below need no check. It is a copy, since the
  // record is moved away further down.
  const nlohmann::json params = record.body.is_object() ? record.body : nlohmann::json::object();
  std::unique_lock lock(mu_);
  if (method == "getUpdates" && params.contains("offset") && params["offset"].is_number_integer()) {
    // The maximum is kept, so a late poll with an older offset does not take back what was
    // confirmed.
    highestOffset_ = std::max(highestOffset_, params["offset"].get<int64_t>());
  }
  if (listener_) {
    int64_t chatId = 0;
    if (params.contains("chat_id") && params["chat_id"].is_number_integer()) chatId = params["chat_id"].get<int64_t>();
    const auto time = record.time;
    // Copied because SetRequestListener may replace it while the lock is released. The lock is
    // released so that the listener can call this object's own methods, which take mu_ themselves.
    const RequestListener listener = listener_;
    lock.unlock();
    listener(method, chatId, time);
    lock.lock();
  }
  if (keepRecords_) {
    // Recorded before the scripts are looked at, so that requests that are made to fail, hang or
    // drop count as well.
    requests_.push_back(std::move(record));
    if (options_.recordLimit > 0 && requests_.size() > options_.recordLimit) requests_.pop_front();
  }
  changed_.notify_all();

  auto script = scripts_.find(method);
  if (script != scripts_.end() && !script->second.empty()) {
    // Taken out before the wait: the wait releases the lock, and another request for the same
    // method must then get the next script, not this one again.
    Script s = script->second.front();
    script->second.pop_front();
    if (s.delay.count() > 0) {
      // Waits on changed_ rather than sleeping, so that Stop can cut the delay short.
      changed_.wait_for(lock, s.delay, [&] { return stopping_; });
    }
    if (s.drop) return {kDropConnection, ""};
    // An empty body marks a script that only delays; the request then goes on to its regular
    // answer.
    if (!s.body.empty()) return {s.httpStatus, s.body};
  }

  if (method == "setWebhook" || method == "deleteWebhook" || method == "getWebhookInfo") {
    return AnswerWebhook(method, params);
  }
  if (method == "getUpdates" && !webhook_.url.empty()) {
    return {409, ErrorEnvelope(409,
                               "Conflict: can't use getUpdates method while webhook is active; use "
                               "deleteWebhook to delete the webhook first")};
  }
  // Both this and AnswerSend get the lock itself, because they release it while they wait or work
  // on local data.
  if (method == "getUpdates") return AnswerGetUpdates(params, lock);
  if (method == "getMe") {
    return {200, Envelope({{"id", kBotId}, {"is_bot", true}, {"first_name", "TestBot"}, {"username", "test_bot"}})};
  }
  if (method == "sendMessage" || method == "sendPhoto") return AnswerSend(method, params, lock);
  if (method == "setMyCommands") return AnswerSetMyCommands(params);
  return {404, ErrorEnvelope(404, "Not Found")};
}

// The Bot API's limits on a command menu: at most 100 commands, each word 1 to
// 32 of a-z, 0-9 and "_", each description 1 to 256 characters.
std::pair<int, std::string> FakeBotApi::AnswerSetMyCommands(const nlohmann::json& params) {
  constexpr size_t kMaxCommands = 100;
  constexpr size_t kMaxWord = 32;
  constexpr size_t kMaxDescription = 256;
  auto commands = params.find("commands");
  if (commands == params.end() || !commands->is_array()) {
    return {400, ErrorEnvelope(400, "Bad Request: parameter \"commands\" is required")};
  }
  if (commands->size() > kMaxCommands) return {400, ErrorEnvelope(400, "Bad Request: BOT_COMMANDS_TOO_MUCH")};
  // One bad entry refuses the whole list, and the first one found decides the message.
  for (const auto& c : *commands) {
    if (!c.is_object() || !c.contains("command") || !c["command"].is_string() || !c.contains("description") ||
        !c["description"].is_string()) {
      return {400, ErrorEnvelope(400, "Bad Request: can't parse BotCommand")};
    }
    const std::string word = c["command"].get<std::string>();
    // Counting bytes is enough here, since a word with anything but single-byte characters fails
    // the character test anyway.
    const bool wordOk = !word.empty() && word.size() <= kMaxWord && std::all_of(word.begin(), word.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
    });
    if (!wordOk) return {400, ErrorEnvelope(400, "Bad Request: BOT_COMMAND_INVALID")};
    const size_t length = Utf16Units(c["description"].get<std::string>());
    if (length == 0 || length > kMaxDescription) {
      return {400, ErrorEnvelope(400, "Bad Request: command description is invalid")};
    }
  }
  return {200, Envelope(true)};
}

std::pair<int, std::string> FakeBotApi::AnswerGetUpdates(const nlohmann::json& params,
                                                         std::unique_lock<std::mutex>& lock) {
  const int64_t offset = IntParam(params, "offset").value_or(0);
  // Values out of range are pulled in, not refused: a limit of 0 becomes 1 and 500 becomes 100.
  const int64_t limit = std::clamp<int64_t>(IntParam(params, "limit").value_or(kBatchLimit), 1, kBatchLimit);
  const int64_t timeout = std::clamp<int64_t>(IntParam(params, "timeout").value_or(0), 0, kMaxPollSeconds);
  // Numbers this poll. When another one arrives the counter moves on, and that is how this one can
  // tell it is no longer the latest.
  const uint64_t poll = ++pollGeneration_;
  if (options_.conflictOnNewPoll) pollChanged_.notify_all();  // ends the poll held before this one
  // A positive offset confirms every update below it; a negative one keeps
  // only the last -offset updates.
  if (offset > 0) {
    while (!updates_.empty() && updates_.front()["update_id"].get<int64_t>() < offset) updates_.pop_front();
  } else if (offset < 0) {
    while (static_cast<int64_t>(updates_.size()) > -offset) updates_.pop_front();
  }

  // updates_ is in id order: the last one tells.
  auto waiting = [&] { return !updates_.empty() && updates_.back()["update_id"].get<int64_t>() >= offset; };
  auto superseded = [&] { return options_.conflictOnNewPoll && pollGeneration_ != poll; };
  // Noted before the wait, so ReleasePolls ends the polls held at that moment and leaves later
  // ones alone.
  const uint64_t generation = releaseGeneration_;
  // The wait releases mu_, so updates can be pushed meanwhile. A timeout of 0 returns at once with
  // whatever is there, and a poll that is released or times out answers with an empty list.
  pollChanged_.wait_for(lock, std::chrono::seconds(timeout),
                        [&] { return stopping_ || releaseGeneration_ != generation || superseded() || waiting(); });
  // Checked before the batch is built: an overtaken poll gets 409 even if updates are waiting, and
  // they are left for the newer one.
  if (superseded()) {
    return {409, ErrorEnvelope(409,
                               "Conflict: terminated by other getUpdates request; "
                               "make sure that only one bot instance is running")};
  }

  nlohmann::json batch = nlohmann::json::array();
  for (const auto& u : updates_) {
    // An update with an id below the offset can still be here, pushed while this poll was waiting,
    // and it must not be delivered.
    if (u["update_id"].get<int64_t>() < offset) continue;
    if (static_cast<int64_t>(batch.size()) == limit) break;
    batch.push_back(u);
  }
  if (!batch.empty()) {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& u : batch) {
      const int64_t id = u["update_id"].get<int64_t>();
      // Notes the first delivery only. After 5 and 6 have gone out, a repeated batch of 6 and 7
      // adds just 7. Updates are confirmed by a later offset, so serving one twice is normal.
      if (id > lastServedId_) {
        served_.emplace_back(id, now);
        lastServedId_ = id;
      }
    }
    changed_.notify_all();  // for WaitDelivered
  }
  if (rawUpdates_.empty()) {
    lock.unlock();  // the batch is a copy: written out without the lock
    return {200, Envelope(batch)};
  }
  // BatchBody reads rawUpdates_, so the lock stays held here.
  return {200, BatchBody(batch)};
}

std::string FakeBotApi::BatchBody(const nlohmann::json& batch) const {
  if (rawUpdates_.empty()) return Envelope(batch);
  // Put together as text, because a raw update must go out byte for byte and may not even be valid
  // JSON.
  std::string body = "{\"ok\":true,\"result\":[";
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) body += ",";
    auto raw = rawUpdates_.find(batch[i]["update_id"].get<int64_t>());
    body += raw != rawUpdates_.end() ? raw->second : Dump(batch[i]);
  }
  return body + "]}";
}

void FakeBotApi::PushRawUpdate(int64_t id, const std::string& rawJson) {
  {
    std::lock_guard lock(mu_);
    // The text is stored before the update is queued; otherwise a poll could deliver the bare id
    // first. The block ends before PushUpdate, which takes the lock itself.
    rawUpdates_[id] = rawJson;
  }
  // This small update holds the place in the queue, so ordering and confirming work as for any
  // other; BatchBody swaps in the text.
  PushUpdate({{"update_id", id}});
}

std::pair<int, std::string> FakeBotApi::AnswerSend(const std::string& method, const nlohmann::json& params,
                                                   std::unique_lock<std::mutex>& lock) {
  const bool photo = method == "sendPhoto";
  Reply reply;
  reply.method = method;
  reply.chatId = IntParam(params, "chat_id").value_or(0);
  reply.text = StringParam(params, photo ? "caption" : "text");
  reply.photo = StringParam(params, "photo");
  reply.parseMode = StringParam(params, "parse_mode");
  // The rate is checked before the content, so a send over the limit gets 429 whatever it holds,
  // and one refused further down has still used up its tokens.
  if (std::string limited = CheckSendLimits(reply.chatId, std::chrono::steady_clock::now()); !limited.empty()) {
    if (rateLimitListener_) {
      const RateLimitListener listener = rateLimitListener_;
      const int64_t retryAfter = nlohmann::json::parse(limited)["parameters"]["retry_after"].get<int64_t>();
      lock.unlock();
      listener(method, reply.chatId, retryAfter);
      lock.lock();
    }
    return {429, limited};
  }
  // A chat is known once a pushed message has come from it; PushUpdates keeps that set.
  if (options_.knownChatsOnly && !params.contains("chat_id")) {
    reply.refusal = "Bad Request: chat_id is empty";
  } else if (options_.knownChatsOnly && chats_.count(reply.chatId) == 0) {
    reply.refusal = "Bad Request: chat not found";
  } else if (options_.judgeReplies) {
    // Judge works on the local reply alone, so parsing long text need not hold up other requests.
    lock.unlock();
    Judge(reply);
    lock.lock();
  } else {
    reply.plain = reply.text;
    reply.terminal = reply.text;
  }
  if (replyListener_) {
    // The listener hears of refused replies too, with the reason in refusal, but not of those
    // turned away by the rate limit.
    const ReplyListener listener = replyListener_;
    lock.unlock();
    listener(reply);
    lock.lock();
  }
  // A refused reply gets no message id and does not enter the records of accepted sends.
  if (reply.refusal) return {400, ErrorEnvelope(400, *reply.refusal)};
  RecordAccepted(reply.chatId, reply.text, std::chrono::steady_clock::now());
  const int64_t messageId = nextMessageId_++;
  // What follows uses local values only.
  lock.unlock();

  nlohmann::json message = {
      {"message_id", messageId},
      {"from", {{"id", kBotId}, {"is_bot", true}, {"first_name", "TestBot"}, {"username", "test_bot"}}},
      {"chat", {{"id", reply.chatId}, {"type", reply.chatId > 0 ? "private" : "supergroup"}}},
      {"date", NowSeconds()},
  };
  if (!photo) {
    message["text"] = reply.text;
  } else {
    message["photo"] = nlohmann::json::array(
        {{{"file_id", reply.photo}, {"file_unique_id", "u-" + reply.photo}, {"width", 1280}, {"height", 720}}});
    // The caption appears only if the request had one, so an absent caption stays absent in the
    // answer.
    if (params.contains("caption")) message["caption"] = reply.text;
  }
  return {200, Envelope(message)};
}

int64_t FakeBotApi::PushUpdate(nlohmann::json update) { return PushUpdates({std::move(update)}).front(); }

// Queues the whole list under one lock, so a waiting poll sees all of it together, and returns the
// ids in the order given.
std::vector<int64_t> FakeBotApi::PushUpdates(std::vector<nlohmann::json> updates) {
  std::vector<int64_t> ids;
  std::lock_guard lock(mu_);
  bool inOrder = true;
  for (auto& u : updates) {
    if (!u.contains("update_id")) u["update_id"] = nextUpdateId_;
    const int64_t id = u["update_id"].get<int64_t>();
    // The next free id stays above every id used: with 5 next, an explicit 9 moves it to 10, and
    // an explicit 3 after that leaves it at 10.
    nextUpdateId_ = std::max(nextUpdateId_, id + 1);
    ids.push_back(id);
    if (u.contains("message") && u["message"].contains("chat") && u["message"]["chat"].contains("id") &&
        u["message"]["chat"]["id"].is_number_integer()) {
      chats_.insert(u["message"]["chat"]["id"].get<int64_t>());
    }
    // Ids may be given in any order, but AnswerGetUpdates reads the first and last entries as the
    // lowest and highest, so the queue is sorted again when one is out of place.
    if (!updates_.empty() && updates_.back()["update_id"].get<int64_t>() > id) inOrder = false;
    updates_.push_back(std::move(u));
  }
  if (!inOrder) {
    // A stable sort keeps updates with the same id in the order they were pushed.
    std::stable_sort(updates_.begin(), updates_.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
      return a["update_id"].get<int64_t>() < b["update_id"].get<int64_t>();
    });
  }
  changed_.notify_all();
  // Polls wait on pollChanged_, so changed_ alone would leave them asleep until their timeout.
  pollChanged_.notify_all();
  return ids;
}

nlohmann::json FakeBotApi::TextMessage(const std::string& text, int64_t fromId, const std::string& firstName,
                                       int64_t chatId) {
  // Shared by all fakes in the process and atomic, because messages are built without any lock.
  static std::atomic<int64_t> messageIds{100};
  // Without a chat the message comes from the private chat, whose id equals the user's.
  if (chatId == 0) chatId = fromId;
  return {{"message_id", messageIds++},
          {"from", UserJson(fromId, firstName)},
          {"chat", ChatJson(chatId, firstName)},
          {"date", NowSeconds()},
          {"text", text}};
}

nlohmann::json FakeBotApi::PhotoMessage(const std::string& caption, const std::vector<std::string>& fileIds,
                                        int64_t fromId, const std::string& firstName, int64_t chatId) {
  nlohmann::json m = TextMessage("", fromId, firstName, chatId);
  m.erase("text");
  nlohmann::json sizes = nlohmann::json::array();
  // The sizes are square and grow fourfold: three file ids give sides of 90, 360 and 1440, the
  // last being the largest.
  int64_t side = 90;
  for (const auto& id : fileIds) {
    sizes.push_back({{"file_id", id}, {"file_unique_id", "u-" + id}, {"width", side}, {"height", side}});
    side *= 4;
  }
  m["photo"] = sizes;
  if (!caption.empty()) m["caption"] = caption;
  return m;
}

int64_t FakeBotApi::PushText(const std::string& text, int64_t fromId, const std::string& firstName, int64_t chatId) {
  return PushUpdate({{"message", TextMessage(text, fromId, firstName, chatId)}});
}

int64_t FakeBotApi::PushPhoto(const std::string& caption, const std::vector<std::string>& fileIds, int64_t fromId,
                              const std::string& firstName, int64_t chatId) {
  return PushUpdate({{"message", PhotoMessage(caption, fileIds, fromId, firstName, chatId)}});
}

int64_t FakeBotApi::NextUpdateId() const {
  std::lock_guard lock(mu_);
  return nextUpdateId_;
}

// Delivered means handed out in a batch, not yet confirmed by an offset. The aim is the highest id
// given out so far, and updates pushed during the wait raise it.
bool FakeBotApi::WaitDelivered(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return stopping_ || lastServedId_ >= nextUpdateId_ - 1; });
  // Tested anew, because the wait also ends when the fake stops, and that must not pass for a
  // delivery.
  return lastServedId_ >= nextUpdateId_ - 1;
}

// An update leaves the queue only when a getUpdates offset drops it, so those delivered but not
// confirmed are still listed.
std::vector<nlohmann::json> FakeBotApi::Unconfirmed() const {
  std::lock_guard lock(mu_);
  return std::vector<nlohmann::json>(updates_.begin(), updates_.end());
}

// Queues n copies behind the scripts already there for this method. Each request takes one from
// the front, so different failures play in the order they were added.
void FakeBotApi::AddScript(const std::string& method, int n, const Script& script) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < n; ++i) scripts_[method].push_back(script);
}

void FakeBotApi::FailNext(const std::string& method, int n, int code, const std::string& description) {
  AddScript(method, n, Script{code, ErrorEnvelope(code, description), {}});
}

void FakeBotApi::RateLimitNext(const std::string& method, int n, int retryAfterSeconds) {
  nlohmann::json body = {{"ok", false},
                         {"error_code", 429},
                         {"description", "Too Many Requests: retry after " + std::to_string(retryAfterSeconds)},
                         {"parameters", {{"retry_after", retryAfterSeconds}}}};
  // The number of seconds stands both in the description and under parameters, as in the answer of
  // CheckSendLimits, so a bot can read it the same way from either.
  AddScript(method, n, Script{429, body.dump(), {}});
}

// The body must not be empty, since Handle takes a script with an empty body as a mere delay.
void FakeBotApi::RawNext(const std::string& method, int n, const std::string& body, int httpStatus) {
  AddScript(method, n, Script{httpStatus, body, {}});
}

void FakeBotApi::DropNext(const std::string& method, int n) {
  Script s;
  s.drop = true;
  AddScript(method, n, s);
}

void FakeBotApi::SlowNext(const std::string& method, int n, std::chrono::milliseconds delay) {
  // The empty body makes Handle give the regular answer after the delay; the 200 is not used.
  AddScript(method, n, Script{200, "", delay});
}

std::vector<Request> FakeBotApi::Requests() const {
  std::lock_guard lock(mu_);
  return std::vector<Request>(requests_.begin(), requests_.end());
}

std::vector<Request> FakeBotApi::Requests(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

size_t FakeBotApi::RequestCount(const std::string& method) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.method == method; }));
}

// Counts the records kept, so it cannot succeed while SetRequestListener has turned them off, or
// for an n above the record limit.
bool FakeBotApi::WaitForRequests(const std::string& method, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const Request& r) { return r.method == method; })) >= n;
  });
}

int64_t FakeBotApi::HighestOffset() const {
  std::lock_guard lock(mu_);
  return highestOffset_;
}

// An offset above id confirms that update, so true means the bot has taken it and moved on.
bool FakeBotApi::WaitForOffsetBeyond(int64_t id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return highestOffset_ > id; });
}

// Lets held polls return early with what they have, most often an empty list, without stopping the
// fake.
void FakeBotApi::ReleasePolls() {
  std::lock_guard lock(mu_);
  ++releaseGeneration_;
  changed_.notify_all();
  pollChanged_.notify_all();
}

std::vector<std::pair<int64_t, std::chrono::steady_clock::time_point>> FakeBotApi::ServedTimes() const {
  std::lock_guard lock(mu_);
  return served_;
}

// A send under way may have copied the former listener already and can still call it after this
// returns, so what that listener uses must live on for a while.
void FakeBotApi::SetReplyListener(ReplyListener listener) {
  std::lock_guard lock(mu_);
  replyListener_ = std::move(listener);
}

size_t FakeBotApi::ConnectionsAccepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

// With keepRecords false requests go to the listener alone, and those recorded before stay.
void FakeBotApi::SetRequestListener(RequestListener listener, bool keepRecords) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
  keepRecords_ = keepRecords;
}

}  // namespace testsupport

namespace testsupport {
namespace {

// Takes a token from b (rate per second, capacity); the wait until one is
// there when there is none. Refusals take nothing.
std::optional<std::chrono::milliseconds> TakeToken(double rate, double capacity, double& tokens,
                                                   std::chrono::steady_clock::time_point& last,
                                                   std::chrono::steady_clock::time_point now) {
  if (rate <= 0) return std::nullopt;
  // A negative count marks a bucket not used yet; it starts full, so the first sends can come in a
  // burst.
  if (tokens < 0) {
    tokens = capacity;
    last = now;
  }
  // Refills by the time passed, up to the capacity: at one token per second, 0.2 tokens become 0.7
  // after 500 ms.
  if (now > last) {
    tokens = std::min(capacity, tokens + std::chrono::duration<double>(now - last).count() * rate);
    last = now;
  }
  if (tokens >= 1) {
    tokens -= 1;
    return std::nullopt;
  }
  // With 0.5 tokens at one per second the wait is 501 ms. The extra millisecond makes up for the
  // cut-off fraction and keeps the wait above zero, which CheckSendLimits reads as a pass.
  return std::chrono::milliseconds(static_cast<int64_t>((1 - tokens) / rate * 1000) + 1);
}

// The largest number of sends within one window, found by moving both ends forward once. Times
// must ascend and the window must be above zero, or from would run past to. The window is
// half-open: sends at 0, 400 and 1000 ms with a window of 1000 give 2, as the first and last lie
// exactly one window apart.
size_t MostInWindow(const std::vector<std::chrono::steady_clock::time_point>& times, std::chrono::milliseconds window) {
  size_t best = 0;
  size_t from = 0;
  for (size_t to = 0; to < times.size(); ++to) {
    while (times[to] - times[from] >= window) ++from;
    best = std::max(best, to - from + 1);
  }
  return best;
}

}  // namespace

std::string FakeBotApi::CheckSendLimits(int64_t chatId, std::chrono::steady_clock::time_point now) {
  const SendLimits& l = options_.sendLimits;
  // The tolerance adds to each bucket what its rate yields in that time, so that small shifts in
  // timing do not bring a refusal.
  const double slack = std::chrono::duration<double>(l.tolerance).count();
  // Every bucket is asked before any token is taken, so a refusal takes none.
  struct Ask {
    double rate;
    Bucket* bucket;
  };
  std::vector<Ask> asks;
  if (l.chatPerSecond > 0) asks.push_back({l.chatPerSecond, &chatBuckets_[chatId]});
  // Groups have negative ids and answer to this limit on top of the one per chat; 20 a minute is
  // one token every 3 seconds.
  if (l.groupPerMinute > 0 && chatId < 0) asks.push_back({l.groupPerMinute / 60.0, &groupBuckets_[chatId]});
  if (l.globalPerSecond > 0) asks.push_back({l.globalPerSecond, &globalBucket_});
  std::chrono::milliseconds wait{0};
  for (const Ask& a : asks) {
    Bucket copy = *a.bucket;
    // Tried on a copy, and the longest wait counts, since a retry has to satisfy every bucket.
    // With 3.2 tokens in a chat's bucket three sends pass at once, and the fourth finds 0.2 and
    // must wait about 0.8 s.
    if (auto w = TakeToken(a.rate, l.burst + a.rate * slack, copy.tokens, copy.last, now)) wait = std::max(wait, *w);
  }
  if (wait.count() == 0) {
    // The same time is used as in the trial, so each bucket surely has its token.
    for (const Ask& a : asks) TakeToken(a.rate, l.burst + a.rate * slack, a.bucket->tokens, a.bucket->last, now);
    return "";
  }
  ++rateLimited_;
  // Rounded up to whole seconds, at least 1: 801 ms gives 1 and 1001 ms gives 2, so a bot that
  // waits as told does not come back too early.
  const int64_t retryAfter = std::max<int64_t>(1, (wait.count() + 999) / 1000);
  return nlohmann::json{{"ok", false},
                        {"error_code", 429},
                        {"description", "Too Many Requests: retry after " + std::to_string(retryAfter)},
                        {"parameters", {{"retry_after", retryAfter}}}}
      .dump();
}

// The caller holds mu_. The text is kept as it was sent, markup included.
void FakeBotApi::RecordAccepted(int64_t chatId, const std::string& text, std::chrono::steady_clock::time_point now) {
  sentTimes_[chatId].push_back(now);
  allSentTimes_.push_back(now);
  sentTexts_[chatId].push_back(text);
  // A bounded record (the simulator) keeps the latest sends only.
  const size_t limit = options_.recordLimit;
  if (limit == 0) return;
  auto trim = [limit](auto& v) {
    // New entries are added at the back, so the surplus is cut from the front.
    if (v.size() > limit) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() - limit));
  };
  trim(sentTimes_[chatId]);
  trim(allSentTimes_);
  trim(sentTexts_[chatId]);
}

void FakeBotApi::SetRateLimitListener(RateLimitListener listener) {
  std::lock_guard lock(mu_);
  rateLimitListener_ = std::move(listener);
}

size_t FakeBotApi::RateLimited() const {
  std::lock_guard lock(mu_);
  return rateLimited_;
}

RatesSeen FakeBotApi::MaxRates(std::chrono::milliseconds window) const {
  std::lock_guard lock(mu_);
  RatesSeen r;
  for (const auto& [chat, times] : sentTimes_) {
    const size_t most = MostInWindow(times, window);
    r.perChat = std::max(r.perChat, most);
    // The same per-chat counts serve both figures; groups are the chats with a negative id.
    if (chat < 0) r.perGroup = std::max(r.perGroup, most);
  }
  std::vector<std::chrono::steady_clock::time_point> all = allSentTimes_;
  // MostInWindow needs ascending times; the copy is sorted because this method is const.
  std::sort(all.begin(), all.end());
  r.global = MostInWindow(all, window);
  return r;
}

std::vector<std::string> FakeBotApi::AcceptedTexts(int64_t chatId) const {
  std::lock_guard lock(mu_);
  // Looked up with find, so that asking about a chat without sends gives an empty list and adds no
  // entry.
  auto it = sentTexts_.find(chatId);
  return it == sentTexts_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace testsupport
