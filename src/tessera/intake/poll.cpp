// The getUpdates side of the client: one poll for the room the in-flight bound
// leaves, each update of the answer decoded on its own, poison updates
// skipped, unreadable answers asked for again update by update.
#include <cctype>
#include <string>

#include "tessera/runtime/bot_state.h"
#include "tessera/send/backoff.h"

namespace tessera {
namespace {

// JSON of a skipped update shown in its log line, at most this many bytes.
constexpr size_t kPoisonShownBytes = 500;
// With no room under the in-flight bound, the poller waits for a finish, and
// looks again after this long at the latest.
constexpr std::chrono::milliseconds kRoomWait{1000};
// After a poll that brought back only updates already taken (an unfinished one
// holds the offset): the next poll waits for a finish or this long, so new
// updates are still taken while one task runs long.
constexpr std::chrono::milliseconds kHeldRepollWait{100};
// While taken updates wait at the offset, every poll brings them back again:
// poll once at least this many new ones fit (or kHeldRepollWait has passed),
// not after every single finish.
constexpr int64_t kRepollMinFresh = 25;
// An answer that does not parse is asked for again this many times in a row,
// first in batches, then update by update, before its update is skipped.
constexpr int kUnreadableRetries = 3;
constexpr std::chrono::milliseconds kUnreadableWait{200};
// A 409 Conflict from getUpdates is logged at most this often.
constexpr std::chrono::seconds kConflictLineEvery{60};

// The text cut to at most n bytes, not inside a UTF-8 sequence.
std::string CutUtf8(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The first "update_id": N of an answer that does not parse (asked with limit 1,
// it holds one update).
std::optional<int64_t> FindUpdateId(const std::string& body) {
  static const std::string kKey = "\"update_id\"";
  const size_t at = body.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + kKey.size();
  while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) ++i;
  if (i >= body.size() || body[i] != ':') return std::nullopt;
  ++i;
  while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) ++i;
  int64_t id = 0;
  size_t digits = 0;
  for (; i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])) && digits < 18; ++i, ++digits) {
    id = id * 10 + (body[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  return id;
}

struct Poll {
  std::vector<Update> taken;
  Bot::PollOutcome outcome;
};

// An answer that does not parse: a few times in a row in batches, then the
// same update by update; an update whose own answer keeps failing is skipped.
Bot::PollOutcome Unreadable(Bot::State& s, const utils::Error& err, const std::string& body, int64_t limit,
                            int64_t offset) {
  const std::optional<int64_t> id = FindUpdateId(body);
  if (!id) {
    // Not an answer holding an update (a proxy's error page): an ordinary failure.
    ++s.consecutiveFailures;
    return {err, PollBackoff(s.consecutiveFailures, std::nullopt)};
  }
  s.consecutiveFailures = 0;
  if (limit > 1 || s.unreadableBodies < kUnreadableRetries) {
    if (++s.unreadableBodies == kUnreadableRetries) {
      s.singlesLeft = std::max<int64_t>(limit, 1);
      s.unreadableSingles = 0;
      s.logger->Warn("getUpdates answer unreadable", s.unreadableBodies,
                     "times in a row: asking for the updates one by one");
    }
    return {err, kUnreadableWait};
  }
  if (++s.unreadableSingles < kUnreadableRetries) return {err, kUnreadableWait};
  // The update at the offset is the one that does not parse. Ids below it do
  // not exist, so confirming it never passes a valid update.
  const int64_t bad = std::max(*id, offset);
  if (s.inflight.SkipPolled(bad)) {
    s.logger->Error("update", bad, "cannot be read, skipped:", CutUtf8(body, kPoisonShownBytes));
  }
  s.unreadableBodies = 0;
  s.unreadableSingles = 0;
  s.singlesLeft = 0;
  return {};
}

Poll PollFor(Bot::State& s, int64_t timeoutSeconds) {
  Poll poll;
  const InFlight::Window w = s.inflight.Next();
  const bool single = s.unreadableBodies >= kUnreadableRetries;
  // No room, or (one by one) updates already taken still wait at the offset.
  if (w.limit == 0 || (single && w.known > 0)) {
    poll.outcome = {utils::Ok(), kRoomWait, true, w.version};
    return poll;
  }
  if (!single && w.known > 0) {
    const int64_t fresh = w.limit - static_cast<int64_t>(w.known);
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s.lastPollAt);
    if (fresh < kRepollMinFresh && since < kHeldRepollWait) {
      poll.outcome = {utils::Ok(), kHeldRepollWait - since, true, w.version};
      return poll;
    }
  }
  const int64_t limit = single ? 1 : w.limit;
  s.lastPollAt = std::chrono::steady_clock::now();
  JsonMap params = JsonMap::object();
  params["offset"] = w.offset;
  params["limit"] = limit;
  params["timeout"] = timeoutSeconds;
  params["allowed_updates"] = s.updateTypes;

  std::string body;
  const auto give = std::chrono::seconds(timeoutSeconds) + s.pollStallMargin;
  if (s.pollStartObserver) s.pollStartObserver();
  ApiCall call = detail::CallWithin(s, "getUpdates", params,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(give), true, &body);
  // Stopping: nothing new is taken; what came comes again on the next start.
  if (s.abortPoll.load()) return poll;
  if (s.pollObserver) s.pollObserver(!call.err);
  if (call.err) {
    if (call.err->Kind() == utils::ErrorKind::kUnreadable) {
      poll.outcome = Unreadable(s, *call.err, body, limit, w.offset);
      return poll;
    }
    ++s.consecutiveFailures;
    if (call.api && call.api->code == 409) {
      // Said once a minute, not at every poll: the cause lies outside this process.
      const auto now = std::chrono::steady_clock::now();
      if (!s.lastConflictLine || now - *s.lastConflictLine >= kConflictLineEvery) {
        s.lastConflictLine = now;
        s.logger->Error("getUpdates refused with 409 Conflict (" + call.err->Message() +
                        "): either a webhook is set for this token (remove it with deleteWebhook), or another "
                        "process polls with the same token");
      }
      poll.outcome = {utils::Ok(), PollBackoff(s.consecutiveFailures, call.RetryAfter())};
      return poll;
    }
    poll.outcome = {call.err, PollBackoff(s.consecutiveFailures, call.RetryAfter())};
    return poll;
  }
  s.consecutiveFailures = 0;
  if (!single) s.unreadableBodies = 0;

  const JsonMap* data = &call.result;
  if (!data->is_array()) {
    ++s.consecutiveFailures;
    poll.outcome = {utils::Error("getUpdates: result is not a list"), PollBackoff(s.consecutiveFailures, std::nullopt)};
    return poll;
  }
  for (const JsonMap& element : *data) {
    // Updates taken already come back while an unfinished one holds the
    // offset: pass them over before decoding.
    if (element.is_object()) {
      auto id = element.find("update_id");
      if (id != element.end() && id->is_number_integer() && s.inflight.Known(id->get<int64_t>())) continue;
    }
    Update update;
    if (auto decodeErr = MapToStruct(element, update)) {
      const auto id = element.is_object() ? element.find("update_id") : element.end();
      const bool hasId = element.is_object() && id != element.end() && id->is_number_integer();
      // Logged once: a skipped id that comes back is known and passed over.
      if (!hasId || s.inflight.SkipPolled(id->get<int64_t>())) {
        const std::string shown = element.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        s.logger->Error("update", hasId ? std::to_string(id->get<int64_t>()) : std::string("without id"),
                        "does not decode, skipped:", decodeErr->Message() + ":", CutUtf8(shown, kPoisonShownBytes));
      }
      continue;
    }
    std::shared_ptr<UpdateTicket> ticket = s.inflight.TakePolled(update.UpdateID);
    if (!ticket) continue;  // taken already (in flight or finished above the offset)
    if (Logger* requestLog = s.client->RequestLog()) {
      auto [text, jsonErr] = MapToJson(element);
      if (jsonErr) s.logger->Error(*jsonErr);
      requestLog->Debug("UPDATE " + text);
    }
    // Never full: the queue's capacity is the in-flight bound.
    if (auto full = s.updateQueue.Enqueue(TakenUpdate{update, ticket})) {
      s.logger->Error("update", update.UpdateID, "not queued:", full->Message());
      continue;
    }
    poll.taken.push_back(std::move(update));
  }
  if (single && !poll.taken.empty() && --s.singlesLeft <= 0) s.unreadableBodies = 0;
  // Only updates already taken came back: the Bot API answers such a poll at
  // once, so wait for a finish (or a moment) before asking again.
  if (poll.taken.empty() && !data->empty()) poll.outcome = {utils::Ok(), kHeldRepollWait, true, w.version};
  return poll;
}

}  // namespace

namespace detail {

ApiCall CallWithin(Bot::State& s, const std::string& method, const JsonMap& params, std::chrono::milliseconds limit,
                   bool stopAborts, std::string* rawBody) {
  std::atomic<bool> abort{false};
  bool done = false;  // guarded by s.callMu
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::thread watch([&] {
    std::unique_lock lock(s.callMu);
    s.callCv.wait_until(lock, deadline, [&] { return done || (stopAborts && s.abortPoll.load()); });
    if (!done) abort.store(true);
  });
  ApiCall call = s.client->Call(method, params, &abort, rawBody);
  {
    std::lock_guard lock(s.callMu);
    done = true;
  }
  s.callCv.notify_all();
  watch.join();
  if (call.err && abort.load() && !(stopAborts && s.abortPoll.load())) {
    call.err =
        utils::Error(method + ": no answer within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s, given up");
  }
  return call;
}

utils::Status ConfirmFinished(Bot::State& s, std::chrono::milliseconds deadline) {
  JsonMap params = JsonMap::object();
  params["offset"] = s.inflight.Offset();
  params["limit"] = 1;
  params["timeout"] = 0;
  params["allowed_updates"] = s.updateTypes;
  return CallWithin(s, "getUpdates", params, deadline, false).err;
}

}  // namespace detail

Bot::PollOutcome Bot::PollOnce() { return PollFor(*state_, state_->longPollSeconds).outcome; }

utils::Result<std::vector<Update>> Bot::Updates() {
  Poll poll = PollFor(*state_, state_->longPollSeconds);
  return {std::move(poll.taken), poll.outcome.err};
}

}  // namespace tessera
