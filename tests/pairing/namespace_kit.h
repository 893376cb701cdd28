#pragma once
// The pairing server listens on every interface and the scan sweeps whole /24 networks, so their
// tests never run on this machine's own network: each one runs again as a child process inside a
// network namespace of its own (unshare -rn) whose only network is 10.77.0.0/24, with the
// machine's address 10.77.0.1 and no other host answering. Without such a namespace the test is
// skipped; it never falls back to the host's interfaces.

#include <string>

namespace pelio::test {

inline constexpr const char* namespace_address = "10.77.0.1";

// In the outer test: runs the test `inner` (a "Suite.Name" filter) inside a fresh namespace and
// checks that it passed; skips when no namespace can be created.
void run_in_namespace(const std::string& inner);

// In the inner test: true inside the namespace the outer test made (the test then also checks
// that the machine's only address is the namespace's); false on the host, where the inner test
// skips.
bool inside_test_namespace();

}  // namespace pelio::test

// Declares an outer test that runs NamespaceSuite.name inside a namespace, and the inner test.
#define PAIRING_NAMESPACE_TEST(name)                                                   \
  TEST(PairingInNamespace, name) { ::pelio::test::run_in_namespace("PairingNamespace." #name); } \
  TEST(PairingNamespace, name)
