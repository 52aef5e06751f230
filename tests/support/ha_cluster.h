// The highly available PostgreSQL that scripts/ha-cluster starts (three nodes
// under Patroni, HAProxy in front), as the failover tests see it: read from
// the address file named by BOT_TEST_HA_FILE, asked about its members through
// Patroni's REST API, and faulted the ways an operator meets: the primary's
// postmaster killed, or a switchover through patronictl.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// One member as Patroni's GET /cluster reports it.
struct HaMember {
  std::string name;
  std::string role;   // "leader", "sync_standby", "replica"
  std::string state;  // "running", "streaming", "stopped", ...
  int timeline = 0;
};

class HaCluster {
 public:
  // Reads BOT_TEST_HA_FILE; on failure Ok() is false and Error() says why.
  HaCluster();

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  int HaproxyPort() const { return haproxyPort_; }
  const std::vector<std::string>& Nodes() const { return nodes_; }
  int Port(const std::string& node) const;
  // "127.0.0.1:PORT,127.0.0.1:PORT,..." of the nodes in this order.
  std::string HostList(const std::vector<std::string>& order) const;
  // "postgresql://postgres@127.0.0.1:HAPROXY/db?sslmode=disable": the primary.
  std::string PrimaryDsn(const std::string& db) const;

  // Runs sql (no parameters) on db through HAProxy, that is on the primary.
  // The rows as text ("" for NULL); false with *error on any failure.
  using Rows = std::vector<std::vector<std::string>>;
  bool Query(const std::string& db, const std::string& sql, Rows* rows, std::string* error) const;
  // The same on one node, whatever its role.
  bool QueryNode(const std::string& node, const std::string& db, const std::string& sql, Rows* rows,
                 std::string* error) const;

  // The members as the first node that answers reports them (empty and
  // *error set when none does).
  std::vector<HaMember> Members(std::string* error = nullptr) const;
  // The name of the member in that role, "" when there is none.
  static std::string WithRole(const std::vector<HaMember>& members, const std::string& role);
  // Waits until there is a running leader with a synchronous standby, every
  // member runs on the leader's timeline, and HAProxy leads to a server that
  // takes writes. False after the limit, with the last state seen in *last.
  bool WaitHealthy(std::chrono::seconds limit, std::string* last) const;

  // SIGKILL to the postmaster of the node (its postmaster.pid); false and *error when it cannot.
  bool KillPostmaster(const std::string& node, std::string* error) const;
  // patronictl switchover from leader to candidate; its exit status, its output in *output.
  int Switchover(const std::string& leader, const std::string& candidate, std::string* output) const;
  // patronictl list, for a failure's report.
  std::string Describe() const;

 private:
  struct Node {
    int port = 0;
    int restPort = 0;
    std::string data;
    std::string config;
  };

  std::string error_;
  int haproxyPort_ = 0;
  std::vector<std::string> nodes_;
  std::map<std::string, Node> byName_;
};

}  // namespace testsupport
