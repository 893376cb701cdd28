#pragma once
// Certificates for HTTPS tests on loopback: a fresh certificate authority of the test's own and
// a server certificate it signed for the given names. Clients trust the CA file; certificate
// checking stays on.

#include <filesystem>
#include <string>
#include <vector>

namespace pelio::test {

struct TestTls {
  std::string ca_file;    // PEM of the CA certificate
  std::string cert_file;  // PEM of the server certificate
  std::string key_file;   // PEM of the server's private key
};

// `names`: DNS names, and IP addresses (written as such in the certificate). The files are
// written into `dir`, named after `label`.
TestTls make_test_tls(const std::filesystem::path& dir, const std::vector<std::string>& names,
                      const std::string& label = "server");

}  // namespace pelio::test
