// The test kit's free ports: the core and servers of these tests are started on them.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "kit/child_process.h"

namespace pelio::test {
namespace {

TEST(FreeLoopbackPort, NeverTheSamePortTwiceInAProcessAndNoneOfTheSourcePortRange) {
  // A test asking for a proxy port and a controller port in a row must get two: two equal ones
  // make its settings invalid.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int first_source_port = 32768;
  range >> first_source_port;
  std::set<int> seen;
  for (int i = 0; i < 3000; ++i) {
    const int port = free_loopback_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(seen.insert(port).second) << "port " << port << " handed out twice, call " << i;
    if (first_source_port - 10000 >= 1000) {
      EXPECT_LT(port, first_source_port);
    }
  }
}

}  // namespace
}  // namespace pelio::test
