// The sent marks that the reply store could not take: a small local file
// that survives the process, so that a reply which went out just before (or
// while) PostgreSQL became unreachable is not sent again by the next run.
//
// One line per reply, "<store id> <owner>\n", appended and fsync'd before the
// append returns. A line without its newline (the process died while writing
// it) is ignored when the file is read. Once the store has removed the ids,
// they leave the file; the file is emptied when none is left.
//
// Bounded: at most kSentMarkJournalMax ids are kept (a few MB). Past it an
// id is not written and Append says how many were left out; those replies may
// go out again after a crash, as without the journal.
//
// Thread-safe: the sending threads and the reply store's writer share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace tessera::send {

inline constexpr size_t kSentMarkJournalMax = 100000;
inline constexpr const char* kSentMarkJournalFile = "sent-marks.journal";

class SentMarkJournal {
 public:
  // Opens (or creates, mode 0600) the file at path and reads what an earlier
  // run left in it.
  static utils::Result<std::unique_ptr<SentMarkJournal>> Open(const std::string& path,
                                                              size_t limit = kSentMarkJournalMax);
  ~SentMarkJournal();
  SentMarkJournal(const SentMarkJournal&) = delete;
  SentMarkJournal& operator=(const SentMarkJournal&) = delete;

  // Writes the ids not yet in the file, as owner's, and fsyncs. How many of
  // them did not fit under the bound (not written).
  utils::Result<size_t> Append(const std::vector<int64_t>& ids, const std::string& owner);
  // Every id in the file with the owner that sent it, in file order per owner.
  std::map<std::string, std::vector<int64_t>> Pending() const;
  // The store has removed these ids: they leave the file (rewritten, or
  // emptied when nothing is left).
  utils::Status Remove(const std::vector<int64_t>& ids);
  size_t Size() const;
  const std::string& Path() const { return path_; }

 private:
  SentMarkJournal(std::string path, int fd, size_t limit) : path_(std::move(path)), fd_(fd), limit_(limit) {}
  // Replaces the file by lines_ (a new file renamed over it); with mu_ held.
  utils::Status RewriteLocked();

  const std::string path_;
  int fd_;
  const size_t limit_;
  mutable std::mutex mu_;
  std::vector<std::pair<int64_t, std::string>> lines_;  // guarded by mu_: the file's ids and owners, in order
  std::set<int64_t> ids_;                               // guarded by mu_: the same ids
};

}  // namespace tessera::send
