/*
 * Speaks enough of the MongoDB wire protocol over TCP for a client to log in and insert documents,
 * and keeps what arrived for tests to inspect. One thread accepts connections and starts a thread
 * per connection, which frames messages in Serve, unpacks them in Handle and executes them in
 * RunCommand. Documents, counters and switches are shared under mutex_, while login state belongs
 * to its connection's thread. Start must succeed before clients can connect. Stop wakes the
 * threads through a pipe and joins them before closing the shared descriptors.
 */
#include "support/fake_mongo.h"

#include <arpa/inet.h>
#include <bson/bson.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "utils/clock.h"

namespace testsupport {

namespace {

constexpr std::int32_t kOpReply = 1;
constexpr std::int32_t kOpQuery = 2004;
constexpr std::int32_t kOpCompressed = 2012;
constexpr std::int32_t kOpMsg = 2013;
constexpr std::uint32_t kMsgChecksumPresent = 1u << 0;
constexpr std::uint32_t kMsgMoreToCome = 1u << 1;
constexpr std::uint8_t kNoopCompressor = 0;
// Four little-endian int32 values: total length, request id, id being answered, and op code.
// Handle and Serve read them at offsets 4 and 12.
constexpr std::size_t kHeaderSize = 16;
// Announced to clients in the hello reply and enforced by Serve before it allocates a buffer.
constexpr std::int32_t kMaxMessageSize = 48000000;
constexpr std::int32_t kMaxBsonObjectSize = 16 * 1024 * 1024;
// Used both to derive the keys in the constructor and in the "i=" field sent to the client. The
// two must agree, or a correct password would produce a different proof.
constexpr int kScramIterations = 4096;
constexpr int kMaxWireVersion = 17;

using Bytes = std::vector<std::uint8_t>;

// ---- little-endian reading and writing --------------------------------------

std::int32_t ReadInt32(const std::uint8_t* p) {
  // The bytes are joined as unsigned values so that a top byte of 0x80 or more does not shift into
  // a sign bit. For example, 10 00 00 00 gives 16.
  std::uint32_t v =
      std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  return static_cast<std::int32_t>(v);
}

void AppendInt32(Bytes& out, std::int32_t value) {
  auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void AppendInt64(Bytes& out, std::int64_t value) {
  auto v = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void AppendBson(Bytes& out, const bson_t* doc) {
  // Copies the finished bytes, so the bson_t may be destroyed afterwards.
  const std::uint8_t* data = bson_get_data(doc);
  out.insert(out.end(), data, data + doc->len);
}

// The length of a BSON document starting at p with `avail` bytes left, or 0
// when it does not fit or is malformed.
std::size_t BsonLength(const std::uint8_t* p, std::size_t avail) {
  // Five bytes is the smallest document: a four-byte length and the closing zero. The test also
  // keeps ReadInt32 within the buffer.
  if (avail < 5) return 0;
  std::int32_t len = ReadInt32(p);
  // The lower bound is tested first, so a negative length never reaches the cast, where it would
  // turn into a huge size.
  if (len < 5 || static_cast<std::size_t>(len) > avail) return 0;
  return static_cast<std::size_t>(len);
}

// ---- crypto helpers ----------------------------------------------------------

std::string Base64Encode(const Bytes& data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. 28 bytes need 4 * 10 + 1 = 41, and the resize below cuts that to 40.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Returns nullopt for text that is not valid base64; empty text decodes to no bytes.
std::optional<Bytes> Base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out(text.size() / 4 * 3 + 1);
  int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here. "TQ=="
  // reports 3 bytes, has 2 padding signs and leaves 1.
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && padding < 2; ++it) ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

Bytes HmacSha256(const Bytes& key, const std::string& data) {
  // Sized for the largest digest, then cut to the length actually written, which is 32 for
  // SHA-256. The comparisons of keys and proofs depend on that exact length.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

Bytes Sha256(const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  out.resize(len);
  return out;
}

Bytes RandomBytes(std::size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// SCRAM escapes ',' and '=' in user names.
std::string ScramEscape(const std::string& name) {
  std::string out;
  // A single pass over the input, so the '=' of an inserted escape is not escaped again: "a,b=c"
  // becomes "a=2Cb=3Dc".
  for (char c : name) {
    if (c == ',') {
      out += "=2C";
    } else if (c == '=') {
      out += "=3D";
    } else {
      out += c;
    }
  }
  return out;
}

// The value of "k=" in a comma-separated SCRAM message.
std::optional<std::string> ScramAttribute(const std::string& message, char key) {
  std::size_t pos = 0;
  while (pos <= message.size()) {
    std::size_t end = message.find(',', pos);
    if (end == std::string::npos) end = message.size();
    // Only a comma ends a value, so '=' inside it, such as base64 padding, is kept. In
    // "n=bob,r=abc" the key 'r' is found in the field starting at 6 and gives "abc". "r=" alone
    // gives an empty string, not nullopt.
    if (end - pos >= 2 && message[pos] == key && message[pos + 1] == '=') {
      return message.substr(pos + 2, end - pos - 2);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// ---- socket helpers ----------------------------------------------------------

// Reads exactly n bytes; false on end of stream, error or a Stop() wake-up.
bool ReadFull(int fd, int wake_fd, std::uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // Waits on the socket and the wake pipe together and without a timeout, so an idle connection
    // still notices Stop.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Tested before the socket, so a stop wins even when more data is waiting. The pipe is not
    // read here, which leaves it readable for the other threads.
    if (fds[1].revents != 0) return false;
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed its side. Bytes already received are then abandoned, since a
    // partial message is of no use to the caller.
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const Bytes& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process. A short write is continued from sent.
    ssize_t w = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    sent += static_cast<std::size_t>(w);
  }
  return true;
}

// ---- reply documents -----------------------------------------------------------

// Owns a bson_t for the length of a scope.
struct Doc {
  bson_t b = BSON_INITIALIZER;
  Doc() = default;
  // Not copyable, because two copies could own the same heap buffer and both destructors would
  // free it.
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  ~Doc() { bson_destroy(&b); }
  bson_t* get() { return &b; }
};

// Builds a command failure: ok is 0, and code and codeName tell the client the kind of error. The
// caller must not have put its own "ok" in the reply.
void AppendError(bson_t* reply, int code, const char* code_name, const std::string& message) {
  BSON_APPEND_DOUBLE(reply, "ok", 0.0);
  BSON_APPEND_UTF8(reply, "errmsg", message.c_str());
  BSON_APPEND_INT32(reply, "code", code);
  BSON_APPEND_UTF8(reply, "codeName", code_name);
}

void AppendBinaryPayload(bson_t* reply, const std::string& payload) {
  bson_append_binary(reply, "payload", -1, BSON_SUBTYPE_BINARY, reinterpret_cast<const std::uint8_t*>(payload.data()),
                     static_cast<std::uint32_t>(payload.size()));
}

std::string Utf8Or(const bson_t* doc, const char* key, std::string fallback) {
  bson_iter_t it;
  // A key that is present with another type gives the fallback too, so callers need no type check.
  if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_UTF8(&it)) {
    return bson_iter_utf8(&it, nullptr);
  }
  return fallback;
}

// The SASL payload: binary, though a string is also accepted.
std::string PayloadOf(const bson_t* doc) {
  bson_iter_t it;
  // A missing payload becomes an empty string, which both login steps then refuse as a malformed
  // message.
  if (!bson_iter_init_find(&it, doc, "payload")) return "";
  if (BSON_ITER_HOLDS_BINARY(&it)) {
    bson_subtype_t subtype;
    std::uint32_t len = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_binary(&it, &subtype, &len, &data);
    return std::string(reinterpret_cast<const char*>(data), len);
  }
  if (BSON_ITER_HOLDS_UTF8(&it)) return bson_iter_utf8(&it, nullptr);
  return "";
}

StoredDocument MakeStored(const std::string& db, const std::string& collection, const std::uint8_t* data,
                          std::size_t len) {
  StoredDocument stored;
  stored.db = db;
  stored.collection = collection;
  // The document is copied because data points into the connection's message buffer, which is
  // overwritten by the next message. The bson_t below is only a view of this copy.
  stored.raw.assign(data, data + len);
  bson_t doc;
  // When the bytes cannot be viewed as BSON, the result still carries raw, with the JSON texts and
  // the fields left empty.
  if (!bson_init_static(&doc, stored.raw.data(), stored.raw.size())) return stored;
  if (char* json = bson_as_relaxed_extended_json(&doc, nullptr)) {
    stored.json = json;
    bson_free(json);
  }
  if (char* json = bson_as_canonical_extended_json(&doc, nullptr)) {
    stored.canonical_json = json;
    bson_free(json);
  }
  bson_iter_t it;
  if (bson_iter_init(&it, &doc)) {
    while (bson_iter_next(&it)) {
      // Fields are kept as a list in document order, so tests can check the order of keys as well
      // as their types.
      stored.fields.emplace_back(bson_iter_key(&it), static_cast<BsonType>(bson_iter_type(&it)));
    }
  }
  return stored;
}

// Finds a top-level key of a stored document; false when absent.
bool FindIn(const StoredDocument& stored, const std::string& key, bson_iter_t* it) {
  bson_t doc;
  // The iterator refers to the bytes in stored.raw, not to this local view, so callers can use it
  // after the return for as long as the document is alive and unchanged.
  if (!bson_init_static(&doc, stored.raw.data(), stored.raw.size())) return false;
  return bson_iter_init_find(it, &doc, key.c_str());
}

}  // namespace

// ---- StoredDocument -------------------------------------------------------------

std::vector<std::string> StoredDocument::Keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, type] : fields) keys.push_back(key);
  return keys;
}

std::optional<BsonType> StoredDocument::Type(const std::string& key) const {
  // Looks at top-level keys only; if a key occurs twice, the first one decides.
  for (const auto& [k, type] : fields) {
    if (k == key) return type;
  }
  return std::nullopt;
}

std::optional<std::string> StoredDocument::String(const std::string& key) const {
  bson_iter_t it;
  if (!FindIn(*this, key, &it) || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
  std::uint32_t len = 0;
  // The length is taken from BSON, so a string with an embedded NUL comes back whole.
  const char* s = bson_iter_utf8(&it, &len);
  return std::string(s, len);
}

std::optional<std::int64_t> StoredDocument::Int(const std::string& key) const {
  bson_iter_t it;
  if (!FindIn(*this, key, &it)) return std::nullopt;
  // Both integer widths are accepted and widened. A double or a date gives nullopt, so a test also
  // notices a value stored with the wrong type.
  if (BSON_ITER_HOLDS_INT32(&it)) return bson_iter_int32(&it);
  if (BSON_ITER_HOLDS_INT64(&it)) return bson_iter_int64(&it);
  return std::nullopt;
}

std::optional<std::int64_t> StoredDocument::DateTimeMs(const std::string& key) const {
  bson_iter_t it;
  if (!FindIn(*this, key, &it) || !BSON_ITER_HOLDS_DATE_TIME(&it)) return std::nullopt;
  return bson_iter_date_time(&it);
}

// ---- FakeMongo ------------------------------------------------------------------

struct FakeMongo::Connection {
  int fd = -1;
  int id = 0;
  std::thread thread;
  bool finished = false;  // guarded by FakeMongo::mutex_
  // SCRAM conversation state, touched only by the connection's own thread.
  int scram_step = 0;  // 0 none, 1 after saslStart, 2 after the proof was accepted
  // These texts are kept exactly as exchanged, because the proof is computed over them; rebuilding
  // them with the slightest difference would fail a correct login.
  std::string client_first_bare;
  std::string server_first;
  std::string nonce;
  // Set once the proof matches; insert checks it when the server was given a user name.
  bool authenticated = false;
};

// A command taken apart: its database, the body and kind-1 document sequences.
// Everything points into the message buffer, which outlives the request.
struct FakeMongo::Request {
  std::string db;
  // A view into the message that owns no memory, so it needs no bson_destroy.
  bson_t body;
  std::vector<std::pair<std::string, std::vector<std::pair<const std::uint8_t*, std::size_t>>>> sequences;
  bool op_query = false;
};

// Derives the login keys once, so that later logins need no slow key derivation. No socket is
// opened until Start.
FakeMongo::FakeMongo(std::string host, int port, std::string user, std::string password)
    : host_(std::move(host)), port_(port), user_(std::move(user)), password_(std::move(password)) {
  Bytes salt = RandomBytes(28);  // the driver insists on the length the server uses
  salt_ = Base64Encode(salt);
  // SASLprep leaves printable ASCII unchanged, which is all tests use.
  Bytes salted(32);
  // The raw salt is used here, while salt_ holds its base64 form for sending. The client decodes
  // that form and must arrive at the same 32 bytes.
  PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()), salt.data(), static_cast<int>(salt.size()),
                    kScramIterations, EVP_sha256(), static_cast<int>(salted.size()), salted.data());
  // The stored key is a hash of the client key: enough to check a proof in saslContinue. The
  // server key signs the answer, by which the client can check the server.
  stored_key_ = Sha256(HmacSha256(salted, "Client Key"));
  server_key_ = HmacSha256(salted, "Server Key");
}

FakeMongo::~FakeMongo() { Stop(); }

// Tries each address of the range once on the given port and returns the first server that starts;
// when all fail, the error carries the last failure.
utils::Result<std::unique_ptr<FakeMongo>> FakeMongo::StartOnFreeLoopback(std::string user, std::string password,
                                                                         int port) {
  constexpr int kFirst = 2;
  constexpr int kCount = 249;  // 127.0.0.2 .. 127.0.0.250
  int start = static_cast<int>(getpid() % kCount);
  utils::Status last;
  for (int i = 0; i < kCount; ++i) {
    std::string host = "127.0.0." + std::to_string(kFirst + (start + i) % kCount);
    // Host, user and password are passed as copies because a further round may need them again.
    auto server = std::make_unique<FakeMongo>(host, port, user, password);
    last = server->Start();
    // A Status converts to true when it holds an error, so this branch is success.
    if (!last) return {std::move(server), utils::Ok()};
  }
  return {nullptr,
          utils::Error("no free loopback address for the fake MongoDB: " + (last ? last->Message() : std::string()))};
}

utils::Status FakeMongo::Start() {
  {
    std::lock_guard lock(mutex_);
    // started_ is not cleared by Stop, so an object serves only once. A failed Start leaves it
    // false.
    if (started_) return utils::Error("fake MongoDB already started");
  }
  std::string where = host_ + ":" + std::to_string(port_);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  // Only dotted IPv4 text is accepted; a name such as "localhost" is refused here.
  if (inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) {
    return utils::Error("fake MongoDB: bad address " + host_);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return utils::Error(std::string("fake MongoDB socket: ") + std::strerror(errno));
  // Lets a later test rebind an address whose old connections are in TIME_WAIT;
  // a second listener on the same address still fails.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    close(fd);
    return utils::Error("fake MongoDB cannot listen on " + where + ": " + std::strerror(err));
  }
  // The read end is polled by the accept thread and by the connection threads; Stop writes to the
  // other end.
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    int err = errno;
    close(fd);
    return utils::Error(std::string("fake MongoDB pipe: ") + std::strerror(err));
  }
  listen_fd_ = fd;
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  // Started last, since the thread uses listen_fd_ and wake_pipe_ without a lock; both must be set
  // by now and stay unchanged until Stop has joined it.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return utils::Ok();
}

void FakeMongo::Stop() {
  {
    std::lock_guard lock(mutex_);
    // A server that was not started, or is already being stopped, needs nothing, so the destructor
    // can follow an explicit Stop.
    if (!started_ || stopping_) return;
    stopping_ = true;
  }
  // One byte is enough for all threads: nobody reads it, so the pipe stays readable and each poll
  // returns.
  char byte = 1;
  (void)!write(wake_pipe_[1], &byte, 1);
  // The accept thread goes first; after this no new connection can be added to the list taken
  // below.
  accept_thread_.join();
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    // The list is moved out so that the joins run without the mutex. Each connection thread takes
    // the mutex on its way out, so joining under it would deadlock.
    connections.swap(connections_);
  }
  for (auto& conn : connections) conn->thread.join();
  // Closed only after the threads that poll these descriptors have ended; an earlier close could
  // let the system reuse a number still being polled.
  close(listen_fd_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
  listen_fd_ = wake_pipe_[0] = wake_pipe_[1] = -1;
}

void FakeMongo::SetSilent(bool silent) {
  std::lock_guard lock(mutex_);
  // While set, Serve reads requests but neither runs nor answers them; connections stay open, so
  // the client sees a server that hangs.
  silent_ = silent;
}

void FakeMongo::StallFor(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  // Differs from silence in that requests are still carried out and only the answer is withheld. A
  // later call replaces the end time, even with an earlier one.
  stalled_until_ = std::chrono::steady_clock::now() + duration;
}

// In this mode inserts are counted and checked for duplicates, but their contents are not kept,
// which saves memory in large runs.
void FakeMongo::SetCountOnly(bool count_only) {
  std::lock_guard lock(mutex_);
  count_only_ = count_only;
}

std::vector<StoredDocument> FakeMongo::Documents() const {
  std::lock_guard lock(mutex_);
  return documents_;
}

std::size_t FakeMongo::DocumentCount() const {
  std::lock_guard lock(mutex_);
  // Includes documents accepted in count-only mode, so it can be larger than the size of
  // Documents().
  return document_count_;
}

std::size_t FakeMongo::DuplicatesRefused() const {
  std::lock_guard lock(mutex_);
  return duplicates_refused_;
}

std::size_t FakeMongo::InsertCommands() const {
  std::lock_guard lock(mutex_);
  // Counts commands, not documents, and includes those whose documents were all duplicates. An
  // insert refused for lack of login is not counted.
  return insert_commands_;
}

bool FakeMongo::WaitForDocuments(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // n is a total since the server was created, not a number of new documents; if it is already
  // reached, the call returns true at once. Insert signals the condition after each command.
  return documents_cv_.wait_for(lock, timeout, [&] { return document_count_ >= n; });
}

std::vector<std::string> FakeMongo::OfferedCompression() const {
  std::lock_guard lock(mutex_);
  // The list from the latest hello that carried a compression array; later ones replace it.
  return offered_compression_;
}

int FakeMongo::FailedAuthentications() const {
  std::lock_guard lock(mutex_);
  return failed_auths_;
}

// Called with mutex_ held. Without it, threads of closed connections would pile up until Stop.
void FakeMongo::ReapFinished() {
  std::list<std::unique_ptr<Connection>> done;
  for (auto it = connections_.begin(); it != connections_.end();) {
    // Taken before the splice, because the node then belongs to done and stepping on from it would
    // walk the wrong list.
    auto next = std::next(it);
    if ((*it)->finished) done.splice(done.end(), connections_, it);
    it = next;
  }
  // The threads have marked themselves finished and only return from here on.
  for (auto& conn : done) conn->thread.join();
}

void FakeMongo::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, for example when the client has already gone, does not end the server.
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    ReapFinished();
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    conn->id = next_connection_id_++;
    Connection* raw = conn.get();
    connections_.push_back(std::move(conn));
    // The mutex is still held, so the new thread cannot mark itself finished before thread is
    // assigned. raw stays valid because the list owns the object, not a copy.
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

// Handles one request at a time, so the answers on a connection keep the order of its requests.
// The loop ends on a closed socket, a bad length, a failed write or Stop.
void FakeMongo::Serve(Connection* conn) {
  Bytes message;
  for (;;) {
    std::uint8_t header[4];
    if (!ReadFull(conn->fd, wake_pipe_[0], header, 4)) break;
    std::int32_t length = ReadInt32(header);
    // The length counts the header itself, so less than 16 is impossible. Both bounds are checked
    // before the buffer is resized to a number taken from the network.
    if (length < static_cast<std::int32_t>(kHeaderSize) || length > kMaxMessageSize) break;
    // The four length bytes are put back at the front, so the offsets used in Handle are those of
    // the whole message.
    message.assign(header, header + 4);
    message.resize(static_cast<std::size_t>(length));
    if (!ReadFull(conn->fd, wake_pipe_[0], message.data() + 4, message.size() - 4)) break;
    bool stalled;
    {
      std::lock_guard lock(mutex_);
      if (silent_) continue;
      // Decided before the request runs, so a stall that expires during the work still swallows
      // this answer.
      stalled = std::chrono::steady_clock::now() < stalled_until_;
    }
    std::int32_t op_code = ReadInt32(message.data() + 12);
    auto reply = Handle(*conn, static_cast<std::uint32_t>(op_code), message);
    if (stalled) continue;  // carried out, never answered
    // No reply is normal for unacknowledged commands, and also the result for messages that cannot
    // be parsed; in both cases the connection stays open.
    if (reply && !WriteAll(conn->fd, *reply)) break;
  }
  close(conn->fd);
  std::lock_guard lock(mutex_);
  // Must be the thread's last use of the mutex: ReapFinished joins finished threads while holding
  // it, and a thread that still wanted it would never return.
  conn->finished = true;
}

// Unpacks one message into a Request, runs it and wraps the result in the matching reply format.
// nullopt means that nothing is sent. Serve guarantees that the message holds at least the 16
// header bytes.
std::optional<Bytes> FakeMongo::Handle(Connection& conn, std::uint32_t op_code, const Bytes& message) {
  const std::int32_t request_id = ReadInt32(message.data() + 4);
  const std::uint8_t* p = message.data() + kHeaderSize;
  const std::size_t size = message.size() - kHeaderSize;

  // Puts a header before a reply body. The client matches answers by request_id, while next_id
  // only numbers the replies and is shared by all connections, hence atomic.
  auto frame = [&](std::int32_t reply_op, const Bytes& body) {
    static std::atomic<std::int32_t> next_id{1};
    Bytes out;
    AppendInt32(out, static_cast<std::int32_t>(kHeaderSize + body.size()));
    AppendInt32(out, next_id++);
    AppendInt32(out, request_id);
    AppendInt32(out, reply_op);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };

  if (op_code == static_cast<std::uint32_t>(kOpCompressed)) {
    // Compression is never negotiated, so only the no-op compressor can arrive.
    if (size < 9 || p[8] != kNoopCompressor) {
      std::cerr << "fake MongoDB: unsupported compressed message\n";
      return std::nullopt;
    }
    std::int32_t original = ReadInt32(p);
    // Rebuilds the message as if it had not been wrapped: the old header, then the data after the
    // nine wrapper bytes, with length and op code patched. A message of 16 + 9 + 100 bytes becomes
    // one of 116. The request id is kept, so the answer still matches.
    Bytes inner(message.begin(), message.begin() + kHeaderSize);
    inner.insert(inner.end(), p + 9, p + size);
    Bytes len;
    AppendInt32(len, static_cast<std::int32_t>(inner.size()));
    std::copy(len.begin(), len.end(), inner.begin());
    Bytes op;
    AppendInt32(op, original);
    std::copy(op.begin(), op.end(), inner.begin() + 12);
    return Handle(conn, static_cast<std::uint32_t>(original), inner);
  }

  Request request;
  if (op_code == static_cast<std::uint32_t>(kOpMsg)) {
    // Four flag bytes and at least one section kind. This also keeps the subtraction of the
    // checksum below from going under zero.
    if (size < 5) return std::nullopt;
    auto flags = static_cast<std::uint32_t>(ReadInt32(p));
    // The trailing checksum is left out of the section area; otherwise its first byte would be
    // read as a section kind.
    std::size_t end = size - ((flags & kMsgChecksumPresent) ? 4 : 0);
    bool have_body = false;
    for (std::size_t pos = 4; pos < end;) {
      std::uint8_t kind = p[pos++];
      if (kind == 0) {
        std::size_t len = BsonLength(p + pos, end - pos);
        // Only a view is made; the bytes stay in message, which lives until the reply has been
        // built.
        if (len == 0 || !bson_init_static(&request.body, p + pos, len)) return std::nullopt;
        have_body = true;
        pos += len;
      } else if (kind == 1) {
        if (end - pos < 4) return std::nullopt;
        std::int32_t section_len = ReadInt32(p + pos);
        // The section length includes its own four bytes, so 5 leaves room for just the NUL of an
        // empty identifier.
        if (section_len < 5 || static_cast<std::size_t>(section_len) > end - pos) {
          return std::nullopt;
        }
        std::size_t section_end = pos + static_cast<std::size_t>(section_len);
        std::size_t cursor = pos + 4;
        // The NUL must lie inside the section before the identifier is read as a C string, or that
        // read could run on beyond it.
        const void* nul = std::memchr(p + cursor, 0, section_end - cursor);
        if (nul == nullptr) return std::nullopt;
        std::string identifier(reinterpret_cast<const char*>(p + cursor));
        cursor = static_cast<const std::uint8_t*>(nul) - p + 1;
        // The reference stays valid while it is filled, because no further sequence is added until
        // this section is done.
        auto& docs = request.sequences.emplace_back().second;
        request.sequences.back().first = identifier;
        while (cursor < section_end) {
          std::size_t len = BsonLength(p + cursor, section_end - cursor);
          if (len == 0) return std::nullopt;
          docs.emplace_back(p + cursor, len);
          cursor += len;
        }
        pos = section_end;
      } else {
        return std::nullopt;
      }
    }
    if (!have_body) return std::nullopt;
    request.db = Utf8Or(&request.body, "$db", "admin");
    Bytes reply = RunCommand(conn, request);
    // The command has already run at this point; the flag only says that the client does not wait
    // for an answer.
    if (flags & kMsgMoreToCome) return std::nullopt;  // unacknowledged
    Bytes body;
    // The answer is an OP_MSG of its own: zero flags, then a single section of kind 0 holding the
    // reply document.
    AppendInt32(body, 0);
    body.push_back(0);
    body.insert(body.end(), reply.begin(), reply.end());
    return frame(kOpMsg, body);
  }

  if (op_code == static_cast<std::uint32_t>(kOpQuery)) {
    if (size < 4) return std::nullopt;
    const void* nul = std::memchr(p + 4, 0, size - 4);
    if (nul == nullptr) return std::nullopt;
    std::string collection(reinterpret_cast<const char*>(p + 4));
    // Past the NUL and two int32 counts. For "admin.$cmd" the NUL is at 4 + 10 = 14, so the
    // document starts at 14 + 1 + 8 = 23.
    std::size_t pos = static_cast<const std::uint8_t*>(nul) - p + 1 + 8;  // skip, return counts
    if (pos > size) return std::nullopt;
    std::size_t len = BsonLength(p + pos, size - pos);
    bson_t query;
    if (len == 0 || !bson_init_static(&query, p + pos, len)) return std::nullopt;
    Bytes reply;
    const std::string suffix = ".$cmd";
    // Strictly longer than the suffix, so that a database name is left: "admin.$cmd" gives
    // "admin", while ".$cmd" alone is not taken as a command.
    if (collection.size() > suffix.size() &&
        collection.compare(collection.size() - suffix.size(), suffix.size(), suffix) == 0) {
      request.db = collection.substr(0, collection.size() - suffix.size());
      request.op_query = true;
      bson_iter_t it;
      // A command may come wrapped as {$query: {...}, $readPreference: ...}.
      if (bson_iter_init_find(&it, &query, "$query") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
        std::uint32_t inner_len = 0;
        const std::uint8_t* inner = nullptr;
        bson_iter_document(&it, &inner_len, &inner);
        if (!bson_init_static(&request.body, inner, inner_len)) return std::nullopt;
      } else {
        request.body = query;
      }
      reply = RunCommand(conn, request);
    } else {
      Doc error;
      AppendError(error.get(), 352, "UnsupportedOpQueryCommand", "legacy queries are not supported");
      AppendBson(reply, error.get());
    }
    Bytes body;
    AppendInt32(body, 0);  // responseFlags
    AppendInt64(body, 0);  // cursorID
    AppendInt32(body, 0);  // startingFrom
    AppendInt32(body, 1);  // numberReturned
    body.insert(body.end(), reply.begin(), reply.end());
    return frame(kOpReply, body);
  }

  std::cerr << "fake MongoDB: unsupported op code " << op_code << "\n";
  return std::nullopt;
}

// Runs one command and returns the reply document as bytes, for either message format. Failures
// are reported inside the document rather than by dropping the connection.
Bytes FakeMongo::RunCommand(Connection& conn, const Request& request) {
  Doc reply;
  bson_t* out = reply.get();
  bson_iter_t it;
  std::string name;
  // The first key of the body names the command, so the order of keys matters; an empty body
  // leaves the name empty and ends in the general acknowledgement.
  if (bson_iter_init(&it, &request.body) && bson_iter_next(&it)) name = bson_iter_key(&it);

  auto finish = [&] {
    Bytes bytes;
    AppendBson(bytes, out);
    return bytes;
  };
  // The common end of a failed login: the client gets the same text whatever went wrong, while the
  // reason goes to stderr. The step is reset, so the client has to begin again with saslStart.
  auto auth_failed = [&](const std::string& why) {
    {
      std::lock_guard lock(mutex_);
      ++failed_auths_;
    }
    conn.scram_step = 0;
    std::cerr << "fake MongoDB: authentication failed: " << why << "\n";
    AppendError(out, 18, "AuthenticationFailed", "Authentication failed.");
    return finish();
  };

  if (name == "hello" || name == "isMaster" || name == "ismaster") {
    if (bson_iter_init_find(&it, &request.body, "compression") && BSON_ITER_HOLDS_ARRAY(&it)) {
      std::vector<std::string> offered;
      bson_iter_t child;
      if (bson_iter_recurse(&it, &child)) {
        while (bson_iter_next(&child)) {
          if (BSON_ITER_HOLDS_UTF8(&child)) offered.emplace_back(bson_iter_utf8(&child, nullptr));
        }
      }
      std::lock_guard lock(mutex_);
      offered_compression_ = std::move(offered);
    }
    BSON_APPEND_BOOL(out, "helloOk", true);
    // The field name follows the form of the question: "hello" is answered with isWritablePrimary,
    // the two older spellings with ismaster.
    BSON_APPEND_BOOL(out, name == "hello" ? "isWritablePrimary" : "ismaster", true);
    BSON_APPEND_INT32(out, "maxBsonObjectSize", kMaxBsonObjectSize);
    BSON_APPEND_INT32(out, "maxMessageSizeBytes", kMaxMessageSize);
    BSON_APPEND_INT32(out, "maxWriteBatchSize", 100000);
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(utils::Now().time_since_epoch()).count();
    BSON_APPEND_DATE_TIME(out, "localTime", now_ms);
    BSON_APPEND_INT32(out, "logicalSessionTimeoutMinutes", 30);
    BSON_APPEND_INT32(out, "connectionId", conn.id);
    BSON_APPEND_INT32(out, "minWireVersion", 0);
    BSON_APPEND_INT32(out, "maxWireVersion", kMaxWireVersion);
    BSON_APPEND_BOOL(out, "readOnly", false);
    // An empty list: no compressor is agreed, so the client never compresses.
    bson_t empty;
    BSON_APPEND_ARRAY_BEGIN(out, "compression", &empty);
    bson_append_array_end(out, &empty);
    // The mechanism list is added only when the client asked for it.
    if (bson_iter_init_find(&it, &request.body, "saslSupportedMechs")) {
      bson_t mechs;
      BSON_APPEND_ARRAY_BEGIN(out, "saslSupportedMechs", &mechs);
      BSON_APPEND_UTF8(&mechs, "0", "SCRAM-SHA-256");
      bson_append_array_end(out, &mechs);
    }
    BSON_APPEND_DOUBLE(out, "ok", 1.0);
    return finish();
  }

  if (name == "saslStart") {
    std::string mechanism = Utf8Or(&request.body, "mechanism", "");
    if (mechanism != "SCRAM-SHA-256") return auth_failed("mechanism " + mechanism);
    std::string client_first = PayloadOf(&request.body);
    // "n,," (no channel binding) then the bare message "n=user,r=nonce".
    if (client_first.rfind("n,", 0) != 0 && client_first.rfind("y,", 0) != 0) {
      return auth_failed("bad client-first message");
    }
    // Skips the channel binding flag and an optional second field. In "n,,n=bob,r=abc" the comma
    // is at 2, and the bare message is "n=bob,r=abc".
    std::size_t bare_at = client_first.find(',', 2);
    if (bare_at == std::string::npos) return auth_failed("bad client-first message");
    conn.client_first_bare = client_first.substr(bare_at + 1);
    auto user = ScramAttribute(conn.client_first_bare, 'n');
    auto client_nonce = ScramAttribute(conn.client_first_bare, 'r');
    if (!user || !client_nonce || client_nonce->empty()) {
      return auth_failed("bad client-first message");
    }
    // The name arrives escaped, so the configured one is escaped before comparing. A server
    // without a user refuses logins, but its insert needs none.
    if (user_.empty() || *user != ScramEscape(user_)) return auth_failed("unknown user");
    // The client's nonce is extended by the server's own random part, which makes each
    // conversation different. 18 bytes encode to 24 characters without padding.
    conn.nonce = *client_nonce + Base64Encode(RandomBytes(18));
    conn.server_first = "r=" + conn.nonce + ",s=" + salt_ + ",i=" + std::to_string(kScramIterations);
    conn.scram_step = 1;
    BSON_APPEND_INT32(out, "conversationId", 1);
    BSON_APPEND_BOOL(out, "done", false);
    AppendBinaryPayload(out, conn.server_first);
    BSON_APPEND_DOUBLE(out, "ok", 1.0);
    return finish();
  }

  if (name == "saslContinue") {
    // The steps enforce the order: proof after saslStart, then the closing round. Anything else
    // falls through to the failure below.
    if (conn.scram_step == 1) {
      std::string client_final = PayloadOf(&request.body);
      // The proof is the last field and is not covered by the signature, so the message is cut
      // there.
      std::size_t proof_at = client_final.rfind(",p=");
      if (proof_at == std::string::npos) return auth_failed("no proof");
      std::string without_proof = client_final.substr(0, proof_at);
      auto proof = Base64Decode(client_final.substr(proof_at + 3));
      auto nonce = ScramAttribute(without_proof, 'r');
      // The nonce must be the one issued in saslStart, which ties this message to the current
      // conversation.
      if (!proof || !nonce || *nonce != conn.nonce) return auth_failed("bad client-final message");
      std::string auth_message = conn.client_first_bare + "," + conn.server_first + "," + without_proof;
      Bytes client_key = HmacSha256(stored_key_, auth_message);  // the client signature
      // The lengths must match before the loop, which indexes the proof by the length of the
      // signature.
      if (proof->size() != client_key.size()) return auth_failed("bad proof length");
      // The proof is the client key XOR the signature, so a second XOR recovers the key in place.
      // Its hash must then equal stored_key_, which happens only if the client used the same
      // password, salt and messages.
      for (std::size_t i = 0; i < client_key.size(); ++i) client_key[i] ^= (*proof)[i];
      if (Sha256(client_key) != stored_key_) return auth_failed("wrong password");
      conn.authenticated = true;
      conn.scram_step = 2;
      // The server signature, then one more empty round closes the conversation.
      std::string server_final = "v=" + Base64Encode(HmacSha256(server_key_, auth_message));
      BSON_APPEND_INT32(out, "conversationId", 1);
      BSON_APPEND_BOOL(out, "done", false);
      AppendBinaryPayload(out, server_final);
      BSON_APPEND_DOUBLE(out, "ok", 1.0);
      return finish();
    }
    if (conn.scram_step == 2) {
      // Closes the conversation only; authenticated stays set for the commands that follow.
      conn.scram_step = 0;
      BSON_APPEND_INT32(out, "conversationId", 1);
      BSON_APPEND_BOOL(out, "done", true);
      AppendBinaryPayload(out, "");
      BSON_APPEND_DOUBLE(out, "ok", 1.0);
      return finish();
    }
    return auth_failed("saslContinue without saslStart");
  }

  if (name == "buildInfo" || name == "buildinfo") {
    BSON_APPEND_UTF8(out, "version", "6.0.0");
    bson_t version;
    BSON_APPEND_ARRAY_BEGIN(out, "versionArray", &version);
    // BSON arrays are documents whose keys are the decimal indexes, hence "0" to "3".
    BSON_APPEND_INT32(&version, "0", 6);
    BSON_APPEND_INT32(&version, "1", 0);
    BSON_APPEND_INT32(&version, "2", 0);
    BSON_APPEND_INT32(&version, "3", 0);
    bson_append_array_end(out, &version);
    BSON_APPEND_INT32(out, "maxBsonObjectSize", kMaxBsonObjectSize);
    BSON_APPEND_DOUBLE(out, "ok", 1.0);
    return finish();
  }

  if (name == "insert") {
    if (!user_.empty() && !conn.authenticated) {
      AppendError(out, 13, "Unauthorized", "command insert requires authentication");
      return finish();
    }
    std::string collection = Utf8Or(&request.body, "insert", "");
    // An insert is ordered unless the client says otherwise, so an absent field means stopping at
    // the first duplicate.
    bool ordered = true;
    if (bson_iter_init_find(&it, &request.body, "ordered") && BSON_ITER_HOLDS_BOOL(&it)) {
      ordered = bson_iter_bool(&it);
    }
    // Documents can come as an array in the body or as a separate sequence; both end up in one
    // list, body first, and the indexes in writeErrors count along it.
    std::vector<std::pair<const std::uint8_t*, std::size_t>> incoming;
    if (bson_iter_init_find(&it, &request.body, "documents") && BSON_ITER_HOLDS_ARRAY(&it)) {
      bson_iter_t child;
      if (bson_iter_recurse(&it, &child)) {
        while (bson_iter_next(&child)) {
          if (!BSON_ITER_HOLDS_DOCUMENT(&child)) continue;
          std::uint32_t len = 0;
          const std::uint8_t* data = nullptr;
          bson_iter_document(&child, &len, &data);
          incoming.emplace_back(data, len);
        }
      }
    }
    for (const auto& [identifier, docs] : request.sequences) {
      if (identifier == "documents") incoming.insert(incoming.end(), docs.begin(), docs.end());
    }

    // The namespace and the _id's type and value bytes: what the unique _id
    // index of a real collection compares.
    auto id_key = [&](const std::uint8_t* data, std::size_t len) {
      // The NUL ends the namespace, so its text cannot run into the bytes of the id that follow.
      std::string key = request.db + "." + collection + '\0';
      bson_t doc;
      bson_iter_t id;
      if (!bson_init_static(&doc, data, len) || !bson_iter_init_find(&id, &doc, "_id")) {
        // Without an _id the whole document is the key, so two byte-identical ones count as
        // duplicates.
        return key + std::string(reinterpret_cast<const char*>(data), len);
      }
      const bson_value_t* value = bson_iter_value(&id);
      key += static_cast<char>(value->value_type);
      if (value->value_type == BSON_TYPE_OID) {
        key.append(reinterpret_cast<const char*>(value->value.v_oid.bytes), 12);
      } else {
        // Wrapping the value in a small document turns it into comparable bytes whatever its type.
        bson_t wrapped = BSON_INITIALIZER;
        bson_append_value(&wrapped, "_id", 3, value);
        key.append(reinterpret_cast<const char*>(bson_get_data(&wrapped)), wrapped.len);
        bson_destroy(&wrapped);
      }
      return key;
    };

    std::vector<std::size_t> duplicates;  // indexes refused
    bool count_only;
    {
      // Held for the whole batch, so readers see either none or all of one command's documents.
      std::lock_guard lock(mutex_);
      ++insert_commands_;
      count_only = count_only_;
      for (std::size_t i = 0; i < incoming.size(); ++i) {
        const auto& [data, len] = incoming[i];
        // Testing and remembering the id is one step; a refused document changes neither the count
        // nor the stored list.
        if (!ids_.insert(id_key(data, len)).second) {
          duplicates.push_back(i);
          ++duplicates_refused_;
          if (ordered) break;
          continue;
        }
        ++document_count_;
        if (!count_only) documents_.push_back(MakeStored(request.db, collection, data, len));
      }
    }
    documents_cv_.notify_all();
    // An ordered insert ends at its first duplicate. Of 5 documents with index 2 refused, 3 were
    // attempted and n is 3 - 1 = 2. Unordered, with 1 and 3 refused, n is 5 - 2 = 3.
    const std::size_t attempted = ordered && !duplicates.empty() ? duplicates.front() + 1 : incoming.size();
    BSON_APPEND_INT32(out, "n", static_cast<std::int32_t>(attempted - duplicates.size()));
    if (!duplicates.empty()) {
      bson_t errors;
      BSON_APPEND_ARRAY_BEGIN(out, "writeErrors", &errors);
      for (std::size_t k = 0; k < duplicates.size(); ++k) {
        bson_t error;
        const std::string key = std::to_string(k);
        bson_append_document_begin(&errors, key.c_str(), -1, &error);
        // The position in the client's batch, whereas key above is the position within the error
        // list.
        BSON_APPEND_INT32(&error, "index", static_cast<std::int32_t>(duplicates[k]));
        BSON_APPEND_INT32(&error, "code", 11000);
        BSON_APPEND_UTF8(
            &error, "errmsg",
            ("E11000 duplicate key error collection: " + request.db + "." + collection + " index: _id_ dup key")
                .c_str());
        bson_append_document_end(&errors, &error);
      }
      bson_append_array_end(out, &errors);
    }
    // Still 1 when there are writeErrors: the command itself ran, and the refused documents are
    // reported one by one.
    BSON_APPEND_DOUBLE(out, "ok", 1.0);
    return finish();
  }

  // ping, endSessions, killCursors and anything else: acknowledged.
  BSON_APPEND_DOUBLE(out, "ok", 1.0);
  return finish();
}

}  // namespace testsupport
