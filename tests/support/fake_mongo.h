// A fake MongoDB server for tests: speaks enough of the wire protocol for the
// real driver (handshake, SCRAM-SHA-256, insert, a few housekeeping commands)
// and records every inserted document.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace testsupport {

// BSON element types as the BSON format numbers them.
enum class BsonType : int {
  kDouble = 0x01,
  kString = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kBinary = 0x05,
  kObjectId = 0x07,
  kBool = 0x08,
  kDateTime = 0x09,
  kNull = 0x0A,
  kInt32 = 0x10,
  kTimestamp = 0x11,
  kInt64 = 0x12,
  kDecimal128 = 0x13,
};

// One inserted document as the server received it.
struct StoredDocument {
  std::string db;          // the command's $db
  std::string collection;  // the insert command's collection
  std::string json;        // relaxed extended JSON
  std::string canonical_json;
  std::vector<std::pair<std::string, BsonType>> fields;  // top-level keys in order
  std::vector<std::uint8_t> raw;                         // the BSON bytes

  std::vector<std::string> Keys() const;
  std::optional<BsonType> Type(const std::string& key) const;
  // The value of a top-level UTF-8 field; empty when absent or of another type.
  std::optional<std::string> String(const std::string& key) const;
  // The value of a top-level int32 or int64 field.
  std::optional<std::int64_t> Int(const std::string& key) const;
  // Milliseconds since the Unix epoch of a top-level UTC date-time field.
  std::optional<std::int64_t> DateTimeMs(const std::string& key) const;
};

class FakeMongo {
 public:
  // The server will listen on host:port and accept `user` with `password` through
  // SCRAM-SHA-256 (an empty user turns authentication off).
  FakeMongo(std::string host, int port, std::string user, std::string password);
  ~FakeMongo();  // stops the server
  FakeMongo(const FakeMongo&) = delete;
  FakeMongo& operator=(const FakeMongo&) = delete;

  // Starts a server on the first free 127.0.0.x:port, x in 2..250, trying from an
  // x derived from the process id, so parallel test processes do not collide.
  static utils::Result<std::unique_ptr<FakeMongo>> StartOnFreeLoopback(std::string user, std::string password,
                                                                       int port = 27017);

  // Binds and starts accepting; an error value when the bind fails.
  utils::Status Start();
  // Closes the listener and every connection and joins all threads. Idempotent.
  void Stop();

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }

  // Silent: connections are accepted and read, but nothing is ever answered.
  void SetSilent(bool silent);
  // Stalled for `duration` from now: every request is read and carried out
  // (an insert stores its documents) but never answered, so the client cannot
  // tell whether its insert took place; afterwards the server answers again.
  void StallFor(std::chrono::milliseconds duration);
  // Count only: documents are checked for duplicate _ids and counted but not
  // kept, so that a benchmark can send millions.
  void SetCountOnly(bool count_only);

  // Every stored document, in the order stored. Like a real server, an insert
  // refuses a document whose _id its collection holds already (a duplicate
  // key write error, code 11000); an unordered insert goes on with the rest.
  std::vector<StoredDocument> Documents() const;
  std::size_t DocumentCount() const;
  // Documents refused as duplicates so far.
  std::size_t DuplicatesRefused() const;
  // Insert commands received, answered or not.
  std::size_t InsertCommands() const;
  // Waits until at least n documents are stored or the timeout passes.
  bool WaitForDocuments(std::size_t n, std::chrono::milliseconds timeout) const;
  // The `compression` list of the latest handshake that offered one.
  std::vector<std::string> OfferedCompression() const;
  // Number of SCRAM conversations that ended in a rejected proof or user.
  int FailedAuthentications() const;

 private:
  struct Connection;
  struct Request;

  void AcceptLoop();
  void Serve(Connection* conn);
  std::optional<std::vector<std::uint8_t>> Handle(Connection& conn, std::uint32_t op_code,
                                                  const std::vector<std::uint8_t>& message);
  std::vector<std::uint8_t> RunCommand(Connection& conn, const Request& request);
  void ReapFinished();  // joins connections whose thread has ended; mutex_ held

  const std::string host_;
  const int port_;
  const std::string user_;
  const std::string password_;
  // SCRAM credentials derived once from the password.
  std::string salt_;
  std::vector<std::uint8_t> stored_key_;
  std::vector<std::uint8_t> server_key_;

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};  // written once by Stop(); wakes every poll()
  std::thread accept_thread_;

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable documents_cv_;
  bool started_ = false;
  bool stopping_ = false;
  bool silent_ = false;
  bool count_only_ = false;
  std::chrono::steady_clock::time_point stalled_until_{};
  std::size_t document_count_ = 0;
  std::size_t duplicates_refused_ = 0;
  std::size_t insert_commands_ = 0;
  std::unordered_set<std::string> ids_;  // db, collection and _id bytes of every stored document
  int next_connection_id_ = 1;
  int failed_auths_ = 0;
  std::list<std::unique_ptr<Connection>> connections_;
  std::vector<StoredDocument> documents_;
  std::vector<std::string> offered_compression_;
};

}  // namespace testsupport
