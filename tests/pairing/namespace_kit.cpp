#include "pairing/namespace_kit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kit/child_process.h"
#include "kit/temp_data_home.h"
#include "platform/network_adapters.h"

namespace pelio::test {
namespace {

constexpr const char* inner_marker = "PELIO_PAIRING_NAMESPACE";
constexpr const char* unshare_program = "/usr/bin/unshare";
constexpr int setup_failed = 77;

}  // namespace

void run_in_namespace(const std::string& inner) {
  if (std::getenv(inner_marker) != nullptr) GTEST_SKIP() << "already inside the namespace";
  if (!std::filesystem::exists(unshare_program)) GTEST_SKIP() << "no " << unshare_program << " to make a network namespace";
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  TempDir dir;
  // lo for 127.0.0.1; a veth pair whose far end has no address, so every other host of
  // 10.77.0.0/24 stays silent as an absent one does.
  const std::string script =
      "ip link set lo up && ip link add pv0 type veth peer name pv1 && ip addr add 10.77.0.1/24 dev pv0 && "
      "ip link set pv0 up && ip link set pv1 up || exit " +
      std::to_string(setup_failed) + "\n" + std::string(inner_marker) + "=1 exec \"$0\" --gtest_filter=\"$1\"";
  auto child = ChildProcess::spawn({unshare_program,
                                    {"-rn", "sh", "-c", script, self.string(), inner},
                                    dir.path() / "out.txt",
                                    dir.path() / "err.txt"});
  ASSERT_TRUE(child.has_value()) << child.error();
  const auto code = child->wait_exit(std::chrono::seconds(120));
  const std::string out = read_text_file(dir.path() / "out.txt");
  const std::string err = read_text_file(dir.path() / "err.txt");
  ASSERT_TRUE(code.has_value()) << "the namespace test did not end\n" << out << err;
  // unshare itself fails with 1 before the script runs when namespaces are not allowed here.
  if (*code == setup_failed || (*code == 1 && out.empty())) {
    GTEST_SKIP() << "cannot create a network namespace here: " << err;
  }
  EXPECT_EQ(*code, 0) << out << err;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out << err;
}

bool inside_test_namespace() {
  if (std::getenv(inner_marker) == nullptr) return false;
  auto adapters = platform::list_network_adapters();
  EXPECT_TRUE(adapters.has_value());
  std::vector<std::string> addresses;
  if (adapters) {
    for (const auto& adapter : *adapters) {
      for (const auto& address : adapter.addresses) {
        if (address.ipv4) addresses.push_back(address.text);
      }
    }
  }
  const std::vector<std::string> expected = {"127.0.0.1", namespace_address};
  if (addresses != expected) {
    ADD_FAILURE() << "not inside the test's namespace; refusing to touch this network";
    std::_Exit(3);
  }
  return true;
}

}  // namespace pelio::test
