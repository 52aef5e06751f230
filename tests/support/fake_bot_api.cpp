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

namespace testsupport {
namespace {

constexpr int kBatchLimit = 100;  // the Bot API's default getUpdates limit
constexpr int64_t kBotId = 777000111;

std::string Envelope(const nlohmann::json& result) {
  return nlohmann::json{{"ok", true}, {"result", result}}.dump();
}

std::string ErrorEnvelope(int code, const std::string& description) {
  return nlohmann::json{{"ok", false}, {"error_code", code}, {"description", description}}.dump();
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    default: return "Status";
  }
}

bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

nlohmann::json UserJson(int64_t id, const std::string& firstName) {
  return {{"id", id}, {"is_bot", false}, {"first_name", firstName}, {"language_code", "ru"}};
}

nlohmann::json ChatJson(int64_t id, const std::string& firstName) {
  return {{"id", id}, {"type", id > 0 ? "private" : "supergroup"}, {"first_name", firstName}};
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

FakeBotApi::FakeBotApi(std::string token) : token_(std::move(token)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("fake bot api: socket failed");
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // any free port
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 64) != 0) {
    throw std::runtime_error("fake bot api: bind failed");
  }
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (pipe2(wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("fake bot api: pipe failed");
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

FakeBotApi::~FakeBotApi() { Stop(); }

std::string FakeBotApi::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeBotApi::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
  }
  const char c = 'q';
  [[maybe_unused]] ssize_t n = write(wakeFds_[1], &c, 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard lock(mu_);
    threads.swap(connThreads_);
  }
  for (auto& t : threads) t.join();
  close(listenFd_);
  close(wakeFds_[0]);
  close(wakeFds_[1]);
}

void FakeBotApi::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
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
        it->join();
        connThreads_.erase(it);
      }
    }
    finishedThreads_.clear();
    connThreads_.emplace_back([this, fd] { ServeConnection(fd); });
  }
}

void FakeBotApi::ServeConnection(int fd) {
  std::string buffer;
  char chunk[8192];
  bool open = true;
  while (open) {
    size_t headerEnd;
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open = false;
        break;
      }
      buffer.append(chunk, static_cast<size_t>(n));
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
        std::string name = Lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (name == "content-length") contentLength = std::stoul(value);
        if (name == "connection" && Lower(value) == "close") keepAlive = false;
      }
    }
    while (buffer.size() < contentLength) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open = false;
        break;
      }
      buffer.append(chunk, static_cast<size_t>(n));
    }
    if (!open) break;
    const std::string body = buffer.substr(0, contentLength);
    buffer.erase(0, contentLength);

    auto [status, answer] = Handle(path, body);
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.size()) +
                           (keepAlive ? "\r\n" : "\r\nConnection: close\r\n") + "\r\n" + answer;
    if (!SendAll(fd, response) || !keepAlive) break;
  }
  std::lock_guard lock(mu_);
  connections_.remove(fd);
  close(fd);
  finishedThreads_.push_back(std::this_thread::get_id());
}

std::pair<int, std::string> FakeBotApi::Handle(const std::string& path, const std::string& body) {
  const std::string prefix = "/bot" + token_ + "/";
  std::unique_lock lock(mu_);
  if (path.rfind("/bot", 0) != 0) return {404, ErrorEnvelope(404, "Not Found")};
  if (path.rfind(prefix, 0) != 0) return {401, ErrorEnvelope(401, "Unauthorized")};
  const std::string method = path.substr(prefix.size());

  Request record;
  record.method = method;
  record.raw = body;
  record.time = std::chrono::steady_clock::now();
  try {
    record.body = nlohmann::json::parse(body);
  } catch (const std::exception&) {
    record.body = nullptr;
  }
  const nlohmann::json params = record.body.is_object() ? record.body : nlohmann::json::object();
  if (method == "getUpdates" && params.contains("offset") && params["offset"].is_number_integer()) {
    highestOffset_ = std::max(highestOffset_, params["offset"].get<int64_t>());
  }
  if (listener_) {
    int64_t chatId = 0;
    if (params.contains("chat_id") && params["chat_id"].is_number_integer()) chatId = params["chat_id"].get<int64_t>();
    const auto time = record.time;
    const RequestListener listener = listener_;
    lock.unlock();
    listener(method, chatId, time);
    lock.lock();
  }
  if (keepRecords_) requests_.push_back(std::move(record));
  changed_.notify_all();

  auto script = scripts_.find(method);
  if (script != scripts_.end() && !script->second.empty()) {
    Script s = script->second.front();
    script->second.pop_front();
    if (s.delay.count() > 0) {
      changed_.wait_for(lock, s.delay, [&] { return stopping_; });
    }
    if (!s.body.empty()) return {s.httpStatus, s.body};
  }

  if (method == "getUpdates") return {200, AnswerGetUpdates(params, lock)};
  if (method == "getMe") {
    return {200, Envelope({{"id", kBotId}, {"is_bot", true}, {"first_name", "TestBot"}, {"username", "test_bot"}})};
  }
  if (method == "sendMessage" || method == "sendPhoto") return {200, AnswerSend(method, params)};
  return {404, ErrorEnvelope(404, "Not Found")};
}

std::string FakeBotApi::AnswerGetUpdates(const nlohmann::json& params, std::unique_lock<std::mutex>& lock) {
  int64_t offset = 0;
  int64_t timeout = 0;
  if (params.contains("offset") && params["offset"].is_number_integer()) offset = params["offset"].get<int64_t>();
  if (params.contains("timeout") && params["timeout"].is_number_integer()) timeout = params["timeout"].get<int64_t>();
  // An offset confirms every update below it.
  while (!updates_.empty() && updates_.front()["update_id"].get<int64_t>() < offset) updates_.pop_front();

  auto waiting = [&] {
    return std::any_of(updates_.begin(), updates_.end(),
                       [&](const nlohmann::json& u) { return u["update_id"].get<int64_t>() >= offset; });
  };
  const uint64_t generation = releaseGeneration_;
  changed_.wait_for(lock, std::chrono::seconds(std::max<int64_t>(timeout, 0)),
                    [&] { return stopping_ || releaseGeneration_ != generation || waiting(); });

  nlohmann::json batch = nlohmann::json::array();
  for (const auto& u : updates_) {
    if (u["update_id"].get<int64_t>() < offset) continue;
    if (static_cast<int>(batch.size()) == kBatchLimit) break;
    batch.push_back(u);
  }
  if (!batch.empty()) {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& u : batch) {
      const int64_t id = u["update_id"].get<int64_t>();
      if (id > lastServedId_) {
        served_.emplace_back(id, now);
        lastServedId_ = id;
      }
    }
  }
  return Envelope(batch);
}

std::string FakeBotApi::AnswerSend(const std::string& method, const nlohmann::json& params) {
  int64_t chatId = 0;
  if (params.contains("chat_id") && params["chat_id"].is_number_integer()) chatId = params["chat_id"].get<int64_t>();
  nlohmann::json message = {
      {"message_id", nextMessageId_++},
      {"from", {{"id", kBotId}, {"is_bot", true}, {"first_name", "TestBot"}, {"username", "test_bot"}}},
      {"chat", {{"id", chatId}, {"type", chatId > 0 ? "private" : "supergroup"}}},
      {"date", NowSeconds()},
  };
  if (method == "sendMessage") {
    message["text"] = params.value("text", "");
  } else {
    const std::string photo = params.value("photo", "");
    message["photo"] = nlohmann::json::array(
        {{{"file_id", photo}, {"file_unique_id", "u-" + photo}, {"width", 1280}, {"height", 720}}});
    if (params.contains("caption")) message["caption"] = params.value("caption", "");
  }
  return Envelope(message);
}

int64_t FakeBotApi::PushUpdate(nlohmann::json update) { return PushUpdates({std::move(update)}).front(); }

std::vector<int64_t> FakeBotApi::PushUpdates(std::vector<nlohmann::json> updates) {
  std::vector<int64_t> ids;
  std::lock_guard lock(mu_);
  for (auto& u : updates) {
    if (!u.contains("update_id")) u["update_id"] = nextUpdateId_;
    const int64_t id = u["update_id"].get<int64_t>();
    nextUpdateId_ = std::max(nextUpdateId_, id + 1);
    ids.push_back(id);
    updates_.push_back(std::move(u));
  }
  std::stable_sort(updates_.begin(), updates_.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a["update_id"].get<int64_t>() < b["update_id"].get<int64_t>();
  });
  changed_.notify_all();
  return ids;
}

nlohmann::json FakeBotApi::TextMessage(const std::string& text, int64_t fromId, const std::string& firstName,
                                       int64_t chatId) {
  static std::atomic<int64_t> messageIds{100};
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

std::vector<nlohmann::json> FakeBotApi::Unconfirmed() const {
  std::lock_guard lock(mu_);
  return std::vector<nlohmann::json>(updates_.begin(), updates_.end());
}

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
  AddScript(method, n, Script{429, body.dump(), {}});
}

void FakeBotApi::RawNext(const std::string& method, int n, const std::string& body, int httpStatus) {
  AddScript(method, n, Script{httpStatus, body, {}});
}

void FakeBotApi::SlowNext(const std::string& method, int n, std::chrono::milliseconds delay) {
  AddScript(method, n, Script{200, "", delay});
}

std::vector<Request> FakeBotApi::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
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

bool FakeBotApi::WaitForOffsetBeyond(int64_t id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return highestOffset_ > id; });
}

void FakeBotApi::ReleasePolls() {
  std::lock_guard lock(mu_);
  ++releaseGeneration_;
  changed_.notify_all();
}

std::vector<std::pair<int64_t, std::chrono::steady_clock::time_point>> FakeBotApi::ServedTimes() const {
  std::lock_guard lock(mu_);
  return served_;
}

size_t FakeBotApi::ConnectionsAccepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void FakeBotApi::SetRequestListener(RequestListener listener, bool keepRecords) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
  keepRecords_ = keepRecords;
}

}  // namespace testsupport
