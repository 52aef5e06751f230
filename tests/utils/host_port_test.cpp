// The host:port settings (METRICS_ADDR, WEBHOOK_LISTEN): what splits, what is an error.
#include "utils/host_port.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

// The brackets around an IPv6 host are required, since in "::1:9100" nothing tells the port from
// the address, and they are removed from the result. The host may be empty. The port must be plain
// digits from 0 to 65535, so a sign or trailing letter is an error.
TEST(HostPortTest, SplitsWhatIsHostPortAndRefusesTheRest) {
  const struct {
    const char* addr;
    const char* host;  // null: an error
    int port;
    const char* error;
  } cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", 9100, ""},
      {"localhost:0", "localhost", 0, ""},
      {"[::1]:9100", "::1", 9100, ""},
      {"[]:80", "", 80, ""},
      {":9001", "", 9001, ""},
      {"0.0.0.0:65535", "0.0.0.0", 65535, ""},
      {"9100", nullptr, 0, "must be host:port"},
      {"::1:9100", nullptr, 0, "must be host:port"},
      {"[::1:9100", nullptr, 0, "must be host:port"},
      {"localhost:", nullptr, 0, "has no valid port"},
      {"127.0.0.1:70000", nullptr, 0, "has no valid port"},
      {"127.0.0.1:-1", nullptr, 0, "has no valid port"},
      {"127.0.0.1:80x", nullptr, 0, "has no valid port"},
      {"127.0.0.1:+80", nullptr, 0, "has no valid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto [hp, err] = SplitHostPort(c.addr);
    if (c.host == nullptr) {
      ASSERT_TRUE(err);
      // The whole message is compared, which tells a bad form from a bad port.
      EXPECT_EQ(err->Message(), c.error);
      continue;
    }
    ASSERT_FALSE(err) << err->Message();
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
  }
}

TEST(HostPortTest, JoinPutsBracketsAroundIPv6) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 8443), "127.0.0.1:8443");
  EXPECT_EQ(JoinHostPort("::1", 8443), "[::1]:8443");
  // Splitting and joining must give back the same text: "[::1]:80" splits into host "::1" and port
  // 80, and the join restores the brackets.
  for (const char* addr : {"127.0.0.1:80", "[::1]:80", "[fe80::1]:0"}) {
    const auto [hp, err] = SplitHostPort(addr);
    ASSERT_FALSE(err);
    EXPECT_EQ(JoinHostPort(hp.host, hp.port), addr);
  }
}

}  // namespace
}  // namespace utils
