/*
 * Loads a KEY=VALUE address file into a table of nodes and works from that table afterwards. SQL
 * goes through libpq to HAProxy or straight to one node, member states come from the nodes' REST
 * ports, and faults are made with a signal or with patronictl. The constructor does all the
 * loading and the other methods only read what it stored, so Ok() has to be checked first. No
 * session is kept: each query opens and closes its own connection, so a failover between two calls
 * leaves nothing stale. WaitHealthy joins both views, Patroni's first and the proxy's second.
 */
#include "support/ha_cluster.h"

#include <httplib.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

// How long one REST call may take, and how often WaitHealthy looks again.
constexpr auto kRestTimeout = std::chrono::seconds(1);
constexpr auto kHealthPoll = std::chrono::milliseconds(200);

// The output and exit status of a shell command (its stderr joined to stdout).
int RunCommand(const std::string& command, std::string* output) {
  // The redirect is appended to the text, so it covers one simple command, which is what both
  // callers pass.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) text += buf;
  // pclose waits for the shell to end, so it comes after the output has been read to its end.
  const int status = ::pclose(pipe);
  if (output) *output = text;
  // A command that exits with 1 gives 1; a shell ended by a signal has no exit code and gives -1,
  // the same as a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }  // paths from mktemp: no quotes inside

}  // namespace

// Every failure leaves error_ set, which is what Ok() tests. Nodes read before a bad entry stay
// listed, so a non-empty Nodes() does not mean the load succeeded.
HaCluster::HaCluster() {
  const char* file = std::getenv("BOT_TEST_HA_FILE");
  if (!file || !*file) {
    error_ = "BOT_TEST_HA_FILE is not set (scripts/test starts the cluster and sets it)";
    return;
  }
  std::ifstream in(file);
  if (!in) {
    error_ = std::string("cannot read ") + file;
    return;
  }
  std::map<std::string, std::string> values;
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=', so "A=b=c" stores "b=c" under A. Lines without '=' are skipped, and
    // a repeated key keeps its last value.
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // A missing key or a value that is not a number gives 0, which the checks below treat as absent.
  auto number = [&](const std::string& key) { return std::atoi(values[key].c_str()); };
  haproxyPort_ = number("HA_HAPROXY_PORT");
  std::stringstream names(values["HA_NODES"]);
  for (std::string name; std::getline(names, name, ',');) {
    std::string upper;
    // toupper is undefined for negative values, hence the cast to unsigned char. A node named
    // "pg1" is looked up under "HA_PG1_PORT" and its siblings.
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string prefix = "HA_" + upper + "_";
    Node node{number(prefix + "PORT"), number(prefix + "REST_PORT"), values[prefix + "DATA"],
              values[prefix + "CONFIG"]};
    if (node.port == 0 || node.restPort == 0 || node.data.empty() || node.config.empty()) {
      error_ = std::string(file) + ": incomplete entry for node " + name;
      return;
    }
    // nodes_ keeps the order of HA_NODES, which the sorted map would lose: Members asks in this
    // order, and patronictl gets the first node's config.
    nodes_.push_back(name);
    byName_[name] = node;
  }
  if (haproxyPort_ == 0 || nodes_.size() < 2) error_ = std::string(file) + ": no HAProxy port or fewer than two nodes";
}

int HaCluster::Port(const std::string& node) const {
  auto it = byName_.find(node);
  return it == byName_.end() ? 0 : it->second.port;
}

std::string HaCluster::HostList(const std::vector<std::string>& order) const {
  std::string list;
  for (const auto& n : order) list += (list.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(Port(n));
  return list;
}

std::string HaCluster::PrimaryDsn(const std::string& db) const {
  // connect_timeout bounds only the connecting, in seconds; a statement that is already running is
  // not cut short by it.
  return "postgresql://postgres@127.0.0.1:" + std::to_string(haproxyPort_) + "/" + db +
         "?sslmode=disable&connect_timeout=2";
}

namespace {

// rows may be null when the caller wants no result, but error must point to a string.
bool RunQuery(const std::string& dsn, const std::string& sql, HaCluster::Rows* rows, std::string* error) {
  PGconn* conn = PQconnectdb(dsn.c_str());
  // PQfinish is due even for a connection that failed, so the guard covers every return below.
  struct Close {
    PGconn* c;
    ~Close() { PQfinish(c); }
  } close{conn};
  if (PQstatus(conn) != CONNECTION_OK) {
    *error = PQerrorMessage(conn);
    return false;
  }
  PGresult* res = PQexec(conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(res);
  // A statement that returns rows ends in TUPLES_OK, one that returns none in COMMAND_OK; both are
  // success.
  const bool ok = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
  if (!ok) *error = PQresultErrorMessage(res);
  if (ok && rows) {
    rows->clear();
    for (int r = 0; r < PQntuples(res); ++r) {
      std::vector<std::string> row;
      for (int c = 0; c < PQnfields(res); ++c) row.emplace_back(PQgetvalue(res, r, c));
      rows->push_back(std::move(row));
    }
  }
  // The error text and the values belong to res, so they are copied out before this.
  PQclear(res);
  return ok;
}

}  // namespace

bool HaCluster::Query(const std::string& db, const std::string& sql, Rows* rows, std::string* error) const {
  return RunQuery(PrimaryDsn(db), sql, rows, error);
}

bool HaCluster::QueryNode(const std::string& node, const std::string& db, const std::string& sql, Rows* rows,
                          std::string* error) const {
  return RunQuery(
      "postgresql://postgres@127.0.0.1:" + std::to_string(Port(node)) + "/" + db + "?sslmode=disable&connect_timeout=2",
      sql, rows, error);
}

std::vector<HaMember> HaCluster::Members(std::string* error) const {
  std::string last = "no node answered";
  // A node that is down costs up to the connection timeout before the next is asked; the first
  // usable answer ends the search, and last keeps only the latest failure.
  for (const auto& name : nodes_) {
    httplib::Client client("127.0.0.1", byName_.at(name).restPort);
    client.set_connection_timeout(kRestTimeout);
    client.set_read_timeout(kRestTimeout);
    auto res = client.Get("/cluster");
    if (!res || res->status != 200) {
      last = name + ": " + (res ? "HTTP " + std::to_string(res->status) : httplib::to_string(res.error()));
      continue;
    }
    // With exceptions off, a broken body becomes a discarded value, which is_object() below turns
    // away. That test must come first, because indexing a non-object by key throws.
    auto body = nlohmann::json::parse(res->body, nullptr, false);
    if (!body.is_object() || !body["members"].is_array()) {
      last = name + ": unreadable /cluster answer";
      continue;
    }
    std::vector<HaMember> members;
    for (const auto& m : body["members"]) {
      members.push_back({m.value("name", ""), m.value("role", ""), m.value("state", ""), m.value("timeline", 0)});
    }
    return members;
  }
  if (error) *error = last;
  return {};
}

std::string HaCluster::WithRole(const std::vector<HaMember>& members, const std::string& role) {
  for (const auto& m : members)
    if (m.role == role) return m.name;
  return {};
}

bool HaCluster::WaitHealthy(std::chrono::seconds limit, std::string* last) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline is tested after a look, so even a zero limit checks the cluster once.
  while (true) {
    std::string why;
    const auto members = Members(&why);
    if (!members.empty()) {
      why.clear();
      // Zero stands for "no running leader" and blocks success below, whatever the members report.
      int timeline = 0;
      for (const auto& m : members)
        if (m.role == "leader" && m.state == "running") timeline = m.timeline;
      size_t ready = 0;
      for (const auto& m : members) {
        why += (why.empty() ? "" : ", ") + m.name + " " + m.role + " " + m.state + " tl " + std::to_string(m.timeline);
        // Adds 1 for a member that is up and on the leader's timeline. With the leader on 3 and
        // two standbys streaming on 3 and 2, ready is 2 of 3 and the wait goes on.
        ready += (m.state == "running" || m.state == "streaming") && m.timeline == timeline;
      }
      // Comparing with the configured nodes also catches a member missing from Patroni's answer.
      // The SQL check runs only once this holds.
      if (timeline != 0 && ready == nodes_.size() && !WithRole(members, "sync_standby").empty()) {
        Rows rows;
        std::string error;
        // The proxy can still lead to the old server after Patroni has settled, so the server
        // behind it is asked itself: "f" means it is not a standby.
        if (!Query("postgres", "SELECT pg_is_in_recovery()", &rows, &error)) {
          why += "; HAProxy: " + error;
        } else if (rows.size() == 1 && rows[0] == std::vector<std::string>{"f"}) {
          return true;
        } else {
          why += "; HAProxy leads to a standby";
        }
      }
    }
    if (last) *last = why;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kHealthPoll);  // Patroni offers no wait for a change
  }
}

bool HaCluster::KillPostmaster(const std::string& node, std::string* error) const {
  auto it = byName_.find(node);
  if (it == byName_.end()) {
    *error = "no node " + node;
    return false;
  }
  std::ifstream in(it->second.data + "/postmaster.pid");
  // The first line of postmaster.pid is the process id, the only part read here.
  long pid = 0;
  // kill() takes zero and negative numbers as process groups or as every process, so only a
  // positive id may go on.
  if (!(in >> pid) || pid <= 0) {
    *error = "no postmaster.pid in " + it->second.data;
    return false;
  }
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    *error = "kill " + std::to_string(pid) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

int HaCluster::Switchover(const std::string& leader, const std::string& candidate, std::string* output) const {
  // Needs a loaded cluster, as nodes_ must not be empty. --force below skips patronictl's
  // confirmation prompt, which nobody would answer in a test.
  const std::string config = byName_.at(nodes_.front()).config;
  return RunCommand(
      "patronictl -c " + Quoted(config) + " switchover --leader " + leader + " --candidate " + candidate + " --force",
      output);
}

std::string HaCluster::Describe() const {
  if (nodes_.empty()) return error_;
  std::string out;
  RunCommand("patronictl -c " + Quoted(byName_.at(nodes_.front()).config) + " list", &out);
  return out;
}

}  // namespace testsupport
