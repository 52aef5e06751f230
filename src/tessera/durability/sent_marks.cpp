// The local journal of sent marks the reply store could not take.
#include "tessera/durability/sent_marks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tessera::send {

namespace {

// Keeps reply ids and their owners in memory and in an append-only text file that agrees with it.
// Open replays the file into `lines_` and `ids_`; Append extends the file first and memory only
// after the data is synced; Remove drops ids from memory and has RewriteLocked rebuild the file.
// Append, Pending, Remove and Size take `mu_` themselves, while RewriteLocked relies on its caller
// holding it.
utils::Error SystemError(const std::string& what, const std::string& path) {
  return utils::Error(what + " " + path + ": " + std::strerror(errno));
}

// An owner name on one line: backslash and newline escaped.
std::string Escape(const std::string& owner) {
  std::string out;
  for (char c : owner) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Reads each backslash together with the character after it, so an escaped backslash followed by a
// plain n comes back as backslash and n, not as a newline. A lone backslash at the very end is
// kept as it is.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[i + 1] == 'n' ? '\n' : text[i + 1];
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool WriteFully(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text; the loop goes on from `done` until all of it is out.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A signal that interrupts the call before anything was written is no failure, so the same
      // part is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

utils::Result<std::unique_ptr<SentMarkJournal>> SentMarkJournal::Open(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {nullptr, SystemError("opening the sent-mark journal", path)};
  // A file made by hand, or by an older umask: it names reply ids and owners only, but stays private.
  (void)::fchmod(fd, 0600);
  // From here the journal owns `fd`, so the early returns below close it through the destructor.
  std::unique_ptr<SentMarkJournal> journal(new SentMarkJournal(path, fd, limit));
  std::ifstream in(path, std::ios::binary);
  if (!in) return {nullptr, SystemError("reading the sent-mark journal", path)};
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  bool clean = true;
  size_t at = 0;
  // RewriteLocked needs `mu_` held. Declared after `journal`, the lock is released before an early
  // return destroys the mutex.
  std::lock_guard lock(journal->mu_);
  while (at < all.size()) {
    const size_t end = all.find('\n', at);
    if (end == std::string::npos) {
      clean = false;  // the last line was torn by a crash: its reply may go out again
      break;
    }
    const std::string line = all.substr(at, end - at);
    at = end + 1;
    const size_t space = line.find(' ');
    int64_t id = 0;
    try {
      size_t used = 0;
      id = std::stoll(line.substr(0, space), &used);
      // The number must reach exactly to the first space: "42 a" gives used 2 and space 2 and
      // passes, "42x a" gives used 2 but space 3 and is rejected. Text without digits or out of
      // range makes stoll throw into the same handler.
      if (used != space || id <= 0 || space == std::string::npos) throw std::invalid_argument(line);
    } catch (const std::exception&) {
      clean = false;
      continue;
    }
    // The limit is tested first, so `ids_` never gains an id that `lines_` lacks.
    if (journal->lines_.size() >= limit || !journal->ids_.insert(id).second) continue;
    journal->lines_.emplace_back(id, Unescape(line.substr(space + 1)));
  }
  // Appends must not run on from a torn line.
  if (!clean) {
    if (auto err = journal->RewriteLocked()) return {nullptr, err};
  }
  return {std::move(journal), utils::Ok()};
}

SentMarkJournal::~SentMarkJournal() {
  if (fd_ >= 0) ::close(fd_);
}

utils::Result<size_t> SentMarkJournal::Append(const std::vector<int64_t>& ids, const std::string& owner) {
  std::lock_guard lock(mu_);
  std::vector<int64_t> fresh;
  std::set<int64_t> seen;
  size_t over = 0;
  for (int64_t id : ids) {
    // Skipped ids do not count as left out. With limit 3 and two lines kept, the new ids 5, 5, 6
    // store 5 once and return 1, for 6.
    if (id <= 0 || ids_.count(id) || !seen.insert(id).second) continue;
    if (lines_.size() + fresh.size() >= limit_) {
      ++over;
      continue;
    }
    fresh.push_back(id);
  }
  if (fresh.empty()) return {over, utils::Ok()};
  std::string text;
  const std::string name = Escape(owner);
  for (int64_t id : fresh) text += std::to_string(id) + " " + name + "\n";
  // The length before the write, to which a failed append is cut back.
  const off_t before = ::lseek(fd_, 0, SEEK_END);
  if (!WriteFully(fd_, text) || ::fdatasync(fd_) != 0) {
    // Built before ftruncate, which could overwrite errno.
    auto err = SystemError("writing the sent-mark journal", path_);
    // No half line for the next append to run on from.
    if (before >= 0) (void)::ftruncate(fd_, before);
    return {over, err};
  }
  for (int64_t id : fresh) {
    ids_.insert(id);
    lines_.emplace_back(id, owner);
  }
  return {over, utils::Ok()};
}

std::map<std::string, std::vector<int64_t>> SentMarkJournal::Pending() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::vector<int64_t>> out;
  for (const auto& [id, owner] : lines_) out[owner].push_back(id);
  return out;
}

utils::Status SentMarkJournal::Remove(const std::vector<int64_t>& ids) {
  std::lock_guard lock(mu_);
  const std::set<int64_t> gone(ids.begin(), ids.end());
  const size_t before = lines_.size();
  std::erase_if(lines_, [&](const auto& line) { return gone.count(line.first) > 0; });
  if (lines_.size() == before) return utils::Ok();
  for (int64_t id : gone) ids_.erase(id);
  return RewriteLocked();
}

size_t SentMarkJournal::Size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

utils::Status SentMarkJournal::RewriteLocked() {
  // Truncating keeps `fd_` valid, and O_APPEND makes the next write start at offset 0.
  if (lines_.empty()) {
    // Nothing left: emptied in place.
    if (::ftruncate(fd_, 0) != 0 || ::fdatasync(fd_) != 0) {
      return SystemError("emptying the sent-mark journal", path_);
    }
    return utils::Ok();
  }
  std::string text;
  for (const auto& [id, owner] : lines_) text += std::to_string(id) + " " + Escape(owner) + "\n";
  // In the same directory, so that rename stays within one file system and swaps the file in one
  // step.
  const std::string fresh = path_ + ".new";
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError("rewriting the sent-mark journal", fresh);
  // Synced before the rename, or a crash could leave the journal's name on incomplete contents.
  if (!WriteFully(fd, text) || ::fsync(fd) != 0) {
    auto err = SystemError("rewriting the sent-mark journal", fresh);
    ::close(fd);
    return err;
  }
  if (::rename(fresh.c_str(), path_.c_str()) != 0) {
    auto err = SystemError("replacing the sent-mark journal", path_);
    ::close(fd);
    return err;
  }
  ::close(fd_);
  // The old descriptor still refers to the replaced file, where further appends would be lost; the
  // new one was opened without O_APPEND, hence the reopening by name.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ::close(fd);
  if (fd_ < 0) return SystemError("reopening the sent-mark journal", path_);
  // The rename itself is durable once the directory is.
  const size_t slash = path_.rfind('/');
  // "a/b" gives "a", "/b" gives "/", and a bare "b" gives the current directory.
  const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash == 0 ? 1 : slash);
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return utils::Ok();
}

}  // namespace tessera::send
