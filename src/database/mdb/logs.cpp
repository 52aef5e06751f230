#include "database/mdb/logs.h"

#include <bson/bson.h>

#include <limits>
#include <utility>

#include "database/mdb/log_store.h"
#include "utils/secrets.h"

namespace database::mdb {
namespace {

// A new document whose first field is a fresh client-side ObjectId. A small
// one stays inside the bson_t itself, which therefore never moves.
class BsonDoc {
 public:
  BsonDoc() : doc_(&inline_) {
    bson_init(doc_);
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(doc_, "_id", &oid);
  }
  ~BsonDoc() { bson_destroy(doc_); }
  BsonDoc(const BsonDoc&) = delete;
  BsonDoc& operator=(const BsonDoc&) = delete;

  bson_t* get() const { return doc_; }

  LogDocument Take(const char* collection) const {
    const uint8_t* data = bson_get_data(doc_);
    // The bytes are copied because the destructor frees the bson_t that owns them.
    return LogDocument{collection, std::vector<uint8_t>(data, data + doc_->len)};
  }

 private:
  bson_t inline_;
  bson_t* const doc_;
};

void AppendString(bson_t* doc, const char* key, std::string_view value) {
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

// The record type `int`: a 32-bit integer when the value fits, else 64-bit.
void AppendInt(bson_t* doc, const char* key, int64_t value) {
  // For example, 2147483647 is stored as 32-bit and 2147483648 as 64-bit, so one field can hold
  // both types across documents.
  if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()) {
    bson_append_int32(doc, key, -1, static_cast<int32_t>(value));
  } else {
    bson_append_int64(doc, key, -1, value);
  }
}

}  // namespace

LogDocument MakeConsoleLogDocument(const ConsoleLogEntry& entry) {
  BsonDoc doc;
  AppendString(doc.get(), "level", entry.Level);
  AppendString(doc.get(), "prefix", entry.Prefix);
  AppendString(doc.get(), "traceback", entry.Traceback);
  // The logger masks secrets already; an entry made elsewhere is masked here.
  AppendString(doc.get(), "message", utils::RedactSecrets(entry.Message));
  bson_append_date_time(doc.get(), "time", -1, entry.Time.time_since_epoch().count());
  bson_append_int64(doc.get(), "time_stamp", -1, entry.TimeStamp);
  return doc.Take(kConsoleLogCollection);
}

LogDocument MakeMessageLogDocument(const MessageLogEntry& entry) {
  BsonDoc doc;
  AppendInt(doc.get(), "messageId", entry.MessageID);
  AppendInt(doc.get(), "senderId", entry.SenderID);
  AppendInt(doc.get(), "chatId", entry.ChatID);
  AppendString(doc.get(), "text", entry.Text);
  // Stored as 64-bit whatever its size, unlike the ids above.
  bson_append_int64(doc.get(), "timestamp", -1, entry.TimeStamp);
  return doc.Take(kMessageLogCollection);
}

utils::Status WriteConsoleLog(const tessera::DatabaseContext&, const ConsoleLogEntry& entry) {
  EnqueueLogDocument(MakeConsoleLogDocument(entry));
  return utils::Ok();
}

utils::Status WriteMessageLog(const tessera::DatabaseContext&, const MessageLogEntry& entry) {
  EnqueueLogDocument(MakeMessageLogDocument(entry));
  return utils::Ok();
}

}  // namespace database::mdb
