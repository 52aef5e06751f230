// The poller: one getUpdates for the room the in-flight bound leaves, each
// update of the answer decoded on its own, poison updates skipped, unreadable
// answers asked for again update by update; the loop until the stop.
#include "tessera/intake/poll.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <utility>

#include "tessera/api/bounded_json.h"
#include "tessera/api/calls.h"
#include "tessera/delivery/backoff.h"
#include "tessera/intake/update_check.h"
#include "utils/thread_name.h"

namespace tessera {
namespace {

// Of a skipped or refused update, its line shows at most this many of its raw bytes.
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
// After a poll answered with fewer updates than it asked for (nothing more was
// waiting: updates come one by one, not in a backlog) while some are still
// out: the next poll waits for them to finish, this long at most, so that it
// confirms them and waits for new updates itself, instead of bringing them
// back at once and leaving the confirmation to a poll of its own. An update
// that comes meanwhile waits for no more than the work already in flight.
constexpr std::chrono::milliseconds kInFlightRepollWait{50};
// An answer that does not parse is asked for again this many times in a row,
// first in batches, then update by update, before its update is skipped.
constexpr int kUnreadableRetries = 3;
constexpr std::chrono::milliseconds kUnreadableWait{200};
// An answer holding an update without a usable id and nothing new: the next
// poll waits this long (or for a finish), not asking again at once.
constexpr std::chrono::milliseconds kUnconfirmableWait{1000};
// A 409 Conflict from getUpdates is logged at most this often.
constexpr std::chrono::seconds kConflictLineEvery{60};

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
  // An id Telegram would not issue cannot be confirmed: no update to skip.
  if (digits == 0 || id <= 0 || id > kMaxTelegramId) return std::nullopt;
  return id;
}

// An update's top-level update_id, read from its raw bytes without parsing
// the rest (which may be nested too deep to parse): {"update_id": N}, or {}.
JsonMap ShallowId(std::string_view raw) {
  constexpr size_t kLongestNumber = 32;
  JsonMap shallow = JsonMap::object();
  const std::optional<std::string_view> id = TopLevelValue(raw, "update_id");
  if (!id || id->size() > kLongestNumber) return shallow;
  auto [value, err] = ParseBounded(*id, 0);
  if (!err) shallow["update_id"] = std::move(value);
  return shallow;
}

std::string DescribeException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void Poller::Refuse(std::optional<int64_t> id, const std::string& idText, const std::string& what,
                    std::string_view raw) {
  constexpr size_t kRecentRefusals = 16;
  std::string shown = ShownPrefix(raw, kPoisonShownBytes);
  if (id) {
    if (!intake_.Tickets().SkipPolled(*id)) return;
  } else {
    if (std::find(recentRefusals_.begin(), recentRefusals_.end(), shown) != recentRefusals_.end()) return;
    recentRefusals_.push_back(shown);
    if (recentRefusals_.size() > kRecentRefusals) recentRefusals_.pop_front();
  }
  logger_.Error("update", idText, what + ":", shown);
}

// An answer that does not parse: a few times in a row in batches, then the
// same update by update; an update whose own answer keeps failing is skipped.
Poller::Outcome Poller::Unreadable(const utils::Error& err, const std::string& body, int64_t limit, int64_t offset) {
  const std::optional<int64_t> id = FindUpdateId(body);
  if (!id) {
    // Not an answer holding an update (a proxy's error page): an ordinary failure.
    ++consecutiveFailures_;
    return {err, PollBackoff(consecutiveFailures_, std::nullopt)};
  }
  consecutiveFailures_ = 0;
  if (limit > 1 || unreadableBodies_ < kUnreadableRetries) {
    if (++unreadableBodies_ == kUnreadableRetries) {
      singlesLeft_ = std::max<int64_t>(limit, 1);
      unreadableSingles_ = 0;
      logger_.Warn("getUpdates answer unreadable", unreadableBodies_,
                   "times in a row: asking for the updates one by one");
    }
    return {err, kUnreadableWait};
  }
  if (++unreadableSingles_ < kUnreadableRetries) return {err, kUnreadableWait};
  // The update at the offset is the one that does not parse. Ids below it do
  // not exist, so confirming it never passes a valid update.
  const int64_t bad = std::max(*id, offset);
  if (intake_.Tickets().SkipPolled(bad)) {
    logger_.Error("update", bad, "cannot be read, skipped:", ShownPrefix(body, kPoisonShownBytes));
  }
  unreadableBodies_ = 0;
  unreadableSingles_ = 0;
  singlesLeft_ = 0;
  return {};
}

Poller::Poll Poller::PollFor(int64_t timeoutSeconds) {
  Poll poll;
  const InFlight::Window w = intake_.Tickets().Next();
  const bool single = unreadableBodies_ >= kUnreadableRetries;
  // No room, or (one by one) updates already taken still wait at the offset.
  if (w.limit == 0 || (single && w.known > 0)) {
    poll.outcome = {utils::Ok(), kRoomWait, true, w.version};
    return poll;
  }
  if (!single && w.known > 0) {
    const int64_t fresh = w.limit - static_cast<int64_t>(w.known);
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lastPollAt_);
    if (fresh < kRepollMinFresh && since < kHeldRepollWait) {
      poll.outcome = {utils::Ok(), kHeldRepollWait - since, true, w.version};
      return poll;
    }
  }
  const int64_t limit = single ? 1 : w.limit;
  lastPollAt_ = std::chrono::steady_clock::now();
  std::string body;
  const auto give = std::chrono::seconds(timeoutSeconds) + stallMargin_;
  if (startObserver_) startObserver_();
  // Updates taken already are passed over unparsed where the client can (see below).
  CallOptions options{
      .rawBody = &body,
      .passOver = [this](int64_t id) { return id > 0 && id <= kMaxTelegramId && intake_.Tickets().Known(id); },
      .passedOver = &passedOver_};
  passedOver_.clear();
  ApiCall call = CallWithin(api_, "getUpdates", Params(w.offset, limit, timeoutSeconds),
                            std::chrono::duration_cast<std::chrono::milliseconds>(give), stop_, std::move(options));
  // Stopping: nothing new is taken; what came comes again on the next start.
  if (stop_.stop_requested()) return poll;
  if (observer_) observer_(!call.err);
  if (call.err) {
    // A 409 (another poller, or a webhook set meanwhile) or any failure: until
    // the next short answer, every update is looked up again.
    newAbove_.reset();
    if (call.err->Kind() == utils::ErrorKind::kUnreadable) {
      poll.outcome = Unreadable(*call.err, body, limit, w.offset);
      return poll;
    }
    ++consecutiveFailures_;
    if (call.api && call.api->code == 409) {
      // Said once a minute, not at every poll: the cause lies outside this process.
      const auto now = std::chrono::steady_clock::now();
      if (!lastConflictLine_ || now - *lastConflictLine_ >= kConflictLineEvery) {
        lastConflictLine_ = now;
        logger_.Error("getUpdates refused with 409 Conflict (" + call.err->Message() +
                      "): either a webhook is set for this token (remove it with deleteWebhook), or another "
                      "process polls with the same token");
      }
      poll.outcome = {utils::Ok(), PollBackoff(consecutiveFailures_, call.RetryAfter())};
      return poll;
    }
    poll.outcome = {call.err, PollBackoff(consecutiveFailures_, call.RetryAfter())};
    return poll;
  }
  consecutiveFailures_ = 0;
  if (!single) unreadableBodies_ = 0;

  const JsonMap* data = &call.result;
  if (!data->is_array()) {
    ++consecutiveFailures_;
    poll.outcome = {utils::Error("getUpdates: result is not a list"), PollBackoff(consecutiveFailures_, std::nullopt)};
    return poll;
  }
  // An answer longer than the limit asked for (a proxy that ignores it) is
  // read up to the limit: the rest come again on a later poll, and the
  // update queue never holds more than there was room for.
  if (static_cast<int64_t>(data->size()) > limit) {
    logger_.Warn("getUpdates answered " + std::to_string(data->size()) + " updates for a limit of " +
                 std::to_string(limit) + "; the rest are left for later");
  }
  // The raw bytes of the answer's elements, split from the body only when a
  // line must show one of them.
  std::optional<std::vector<std::string_view>> raws;
  const auto rawOf = [&](size_t i) -> std::string_view {
    if (!raws) {
      const std::optional<std::string_view> result = TopLevelValue(body, "result");
      raws =
          result ? ArrayElements(*result).value_or(std::vector<std::string_view>{}) : std::vector<std::string_view>{};
    }
    return i < raws->size() ? (*raws)[i] : std::string_view{};
  };
  const size_t count = std::min(data->size(), static_cast<size_t>(limit));
  // An element the client passed over (its id known when the answer came; a
  // known id stays known) is null here: its id is the one it told.
  const auto passedId = [&](size_t i) -> std::optional<int64_t> {
    const auto at = std::lower_bound(passedOver_.begin(), passedOver_.end(), std::pair<size_t, int64_t>{i, INT64_MIN});
    if (at == passedOver_.end() || at->first != i) return std::nullopt;
    return at->second;
  };
  // Updates handled before (by an earlier run) are passed over: their
  // effects and replies are stored. One look-up for the whole batch, of the
  // updates that may have been delivered before: not those newer than a
  // short answer's (see newAbove_).
  std::vector<int64_t> fresh;
  int64_t highest = w.offset - 1;
  for (size_t i = 0; i < count; ++i) {
    const std::optional<int64_t> passed = passedId(i);
    const std::optional<int64_t> id = passed ? passed : UpdateIdOf((*data)[i]);
    if (id) highest = std::max(highest, *id);
    if (id && !intake_.Tickets().Known(*id) && !(newAbove_ && *id > *newAbove_)) fresh.push_back(*id);
  }
  const std::vector<int64_t> handled = intake_.Handled(fresh);
  // A short answer held every update waiting at the offset: each one that
  // comes later was made after it, when this poller was the one taking them.
  if (!newAbove_ && static_cast<int64_t>(data->size()) < limit) newAbove_ = highest;
  const uint64_t skippedBefore = intake_.Tickets().Skipped();
  bool metUnusable = false;
  for (size_t i = 0; i < count; ++i) {
    const JsonMap& element = (*data)[i];
    if (std::binary_search(call.tooDeep.begin(), call.tooDeep.end(), i)) {
      // Never parsed: its id, if any, from a look at its top level.
      const JsonMap shallow = ShallowId(rawOf(i));
      metUnusable = metUnusable || !UpdateIdOf(shallow);
      Refuse(UpdateIdOf(shallow), UpdateIdText(shallow),
             "refused: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels", rawOf(i));
      continue;
    }
    // Updates taken already come back while an unfinished one holds the
    // offset: pass them over before decoding (the client may have done so).
    if (passedId(i)) continue;
    const std::optional<int64_t> id = UpdateIdOf(element);
    if (id && intake_.Tickets().Known(*id)) continue;
    if (id && std::binary_search(handled.begin(), handled.end(), *id)) {
      intake_.Tickets().SkipPolled(*id);
      continue;
    }
    // Decoded once, in place: from here on the update is only shared.
    auto decoded = std::make_shared<Update>();
    Update& update = *decoded;
    if (auto decodeErr = MapToStruct(element, update)) {
      metUnusable = metUnusable || !id;
      Refuse(id, UpdateIdText(element), "does not decode, skipped: " + decodeErr->Message(), rawOf(i));
      continue;
    }
    if (!id) {
      metUnusable = true;
      Refuse(id, UpdateIdText(element), "refused: update_id missing or out of range", rawOf(i));
      continue;
    }
    if (auto idErr = CheckIds(update)) {
      Refuse(id, UpdateIdText(element), "refused: " + idErr->Message(), rawOf(i));
      continue;
    }
    std::shared_ptr<UpdateTicket> ticket = intake_.Tickets().TakePolled(update.UpdateID);
    if (!ticket) continue;  // taken already (in flight or finished above the offset)
    if (Logger* requestLog = api_.RequestLog()) {
      auto [text, jsonErr] = MapToJson(element);
      if (jsonErr) logger_.Error(*jsonErr);
      requestLog->Debug("UPDATE " + text);
    }
    SharedUpdate shared = std::move(decoded);
    if (auto full = intake_.Enter(shared, std::move(ticket))) {
      logger_.Error("update", update.UpdateID, "not queued:", full->Message());
      continue;
    }
    poll.taken.push_back(std::move(shared));
  }
  lastShort_ = static_cast<int64_t>(data->size()) < limit;
  // An update that cannot be confirmed, with nothing else new beside it:
  // each poll would bring it straight back at once. Until a later update
  // comes (its confirmation drops the bad one), poll at a slow pace.
  const bool progressed = !poll.taken.empty() || intake_.Tickets().Skipped() != skippedBefore;
  if (metUnusable && !progressed) {
    poll.outcome = {utils::Ok(), kUnconfirmableWait, true, w.version};
    return poll;
  }
  if (single && !poll.taken.empty() && --singlesLeft_ <= 0) unreadableBodies_ = 0;
  // Only updates already taken came back: the Bot API answers such a poll at
  // once, so wait for a finish (or a moment) before asking again.
  if (poll.taken.empty() && !data->empty()) poll.outcome = {utils::Ok(), kHeldRepollWait, true, w.version};
  return poll;
}

JsonMap Poller::Params(int64_t offset, int64_t limit, int64_t timeoutSeconds) const {
  JsonMap params = JsonMap::object();
  params["offset"] = offset;
  params["limit"] = limit;
  params["timeout"] = timeoutSeconds;
  params["allowed_updates"] = allowed_;
  return params;
}

Poller::Poller(const BotApi& api, const Sending& sending, Intake& intake, Logger& logger, std::stop_token stop)
    : api_(api), sending_(sending), intake_(intake), logger_(logger), stop_(std::move(stop)) {}

utils::Status Poller::Prepare(const std::vector<std::string>& allowedUpdates) {
  allowed_ = allowedUpdates;
  auto [info, err] = GetWebhookInfo(sending_);
  if (err) {
    logger_.Error(*err);
    return utils::Ok();
  }
  if (info.URL.empty()) return utils::Ok();
  if (auto delErr = DeleteWebhook(sending_, false)) {
    logger_.Error(*delErr);
    return utils::Ok();
  }
  logger_.Warn("long polling: a webhook was set; deleted it, its", std::to_string(info.PendingUpdateCount),
               "pending updates are kept for getUpdates");
  return utils::Ok();
}

void Poller::Pause(std::chrono::milliseconds wait, std::stop_token stop) {
  if (wait_) {
    wait_(wait);
    return;
  }
  std::unique_lock lock(pauseMu_);
  pauseCv_.wait_for(lock, stop, wait, [] { return false; });
}

void Poller::Run(Intake& intake, std::stop_token stop) {
  utils::NameThisThread("poll");
  while (!stop.stop_requested()) {
    if (heartbeat_) heartbeat_();
    try {
      Outcome out = PollOnce();
      if (stop.stop_requested()) break;
      if (out.err) logger_.Error(*out.err);
      if (out.wait.count() == 0) {
        AwaitInFlight(intake, stop);
        continue;
      }
      if (out.untilFinish) {
        intake.Tickets().WaitForFinish(out.version, out.wait, stop);
      } else {
        Pause(out.wait, stop);
      }
    } catch (...) {
      logger_.Error("poll failed:", DescribeException());
      std::unique_lock lock(pauseMu_);
      pauseCv_.wait_for(lock, stop, kPollBackoffInitial, [] { return false; });
    }
  }
}

void Poller::AwaitInFlight(Intake& intake, std::stop_token stop) {
  if (!lastShort_ || unreadableBodies_ >= kUnreadableRetries) return;
  const auto until = lastPollAt_ + kInFlightRepollWait;
  for (;;) {
    const InFlight::Window w = intake.Tickets().Next();
    // Nothing out at the offset (the next poll confirms and waits by itself),
    // or no room (PollFor's own wait covers it).
    if (w.known == 0 || w.limit == 0) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stop.stop_requested()) return;
    intake.Tickets().WaitForFinish(w.version, left, stop);
  }
}

void Poller::Close(Intake&) {
  if (auto err = ConfirmFinished(kConfirmDeadline)) logger_.Error("confirming the finished updates:", err->Message());
}

void Poller::Abandon(Intake&) {
  if (auto err = ConfirmFinished(kForcedConfirmDeadline)) {
    logger_.Error("confirming the finished updates:", err->Message());
  }
}

std::string Poller::LeftOver(const Intake& intake) const {
  return std::to_string(intake.Tickets().Known()) + " updates will come again on the next start";
}

Poller::Outcome Poller::PollOnce() { return PollFor(longPollSeconds_).outcome; }

utils::Result<std::vector<SharedUpdate>> Poller::Updates() {
  Poll poll = PollFor(longPollSeconds_);
  return {std::move(poll.taken), poll.outcome.err};
}

utils::Status Poller::ConfirmFinished(std::chrono::milliseconds deadline) {
  return CallWithin(api_, "getUpdates", Params(intake_.Tickets().Offset(), 1, 0), deadline, {}).err;
}

ApiCall CallWithin(const BotApi& api, const std::string& method, const JsonMap& params, std::chrono::milliseconds limit,
                   std::stop_token stop, CallOptions options) {
  // The deadline is the transfer's own; a stop request aborts the transfer
  // from the requesting thread (its progress check sees the flag).
  std::atomic<bool> abort{false};
  std::stop_callback aborts(stop, [&abort] { abort.store(true); });
  const auto began = std::chrono::steady_clock::now();
  options.abort = &abort;
  options.timeout = std::max(limit, std::chrono::milliseconds(1));
  ApiCall call = api.Call(method, params, options);
  if (call.err && std::chrono::steady_clock::now() - began >= limit && !stop.stop_requested()) {
    call.err =
        utils::Error(method + ": no answer within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s, given up");
  }
  return call;
}

}  // namespace tessera
