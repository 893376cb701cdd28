#include "netcheck/netcheck_fixture.h"

#include <filesystem>
#include <fstream>

#include "core/manager.h"
#include "geoip/geoip.h"
#include "kit/child_process.h"
#include "kit/http_client.h"
#include "mmdb_writer.h"
#include "netcheck/public_ip.h"
#include "netcheck/timing.h"
#include "utils/file.h"
#include "utils/runtime.h"

namespace pelio::test {
namespace {

// Parent folders come first because an output stream does not create them; binary mode keeps the
// database bytes unchanged on platforms that translate line ends.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string country_database() {
  mmdb::Metadata metadata;
  metadata.database_type = "sing-geoip";
  metadata.ip_version = 4;
  mmdb::Writer writer(metadata);
  EXPECT_TRUE(writer.insert("203.0.113.0/24", mmdb::Value("jp")));
  EXPECT_TRUE(writer.insert("198.51.100.0/24", mmdb::Value("xk")));
  return writer.serialize();
}

}  // namespace

NetcheckTest::NetcheckTest() {
  const auto data = get_app_data_dir();
  EXPECT_TRUE(data.has_value());
  write_file(*data / "geoip_app.metadb", country_database());
  EXPECT_EQ(open_geoip_database(), true);
  clear_ip_cache();
  // A pause returns at once but moves the clock by its full length, so a budget of many seconds
  // runs out without real waiting.
  set_netcheck_timing({&clock_, [this](std::chrono::milliseconds pause) { clock_.advance(pause); }});
  // Drops what the setup itself logged, such as the line from clear_ip_cache, so that tests can
  // count exact messages.
  logs_.clear();
}

NetcheckTest::~NetcheckTest() {
  // Held answers would keep their requests open, so they are let go before the wait for idle.
  server_.release();
  // Request tasks abandoned by a race end on their own; none may outlive the test's servers.
  EXPECT_TRUE(Runtime::instance().wait_idle(std::chrono::seconds(20)));
  // The hooks refer to clock_ and this object, so they are replaced while both still exist.
  set_netcheck_timing({});
  clear_ip_cache();
  (void)core_manager().stop();
  core_manager().mark_service_stopped();
  core_manager().set_stand_in_core(std::nullopt);
  core_manager().set_api("http://127.0.0.1:" + std::to_string(free_loopback_port()), std::nullopt);
}

CoreDoubleProcess& NetcheckTest::start_core() {
  mixed_port_ = free_loopback_port();
  auto core = CoreDoubleProcess::start(
      {PELIO_CORE_DOUBLE, "mixed-port: " + std::to_string(mixed_port_) + "\nmode: rule\nrules:\n  - MATCH,DIRECT\n"});
  EXPECT_TRUE(core.has_value()) << (core ? "" : core.error());
  core_.emplace(std::move(*core));
  controller_port_ = core_->controller_port();
  controller_secret_.reset();
  core_manager().set_api(core_->base_url(), std::nullopt);
  // The client talks to its own core alone: the test's stand-in counts as that.
  core_manager().set_stand_in_core(static_cast<std::uint32_t>(core_->process().pid()),
                                   static_cast<std::uint16_t>(mixed_port_));
  return *core_;
}

void NetcheckTest::start_own_core() {
  mixed_port_ = free_loopback_port();
  controller_port_ = free_loopback_port();
  const auto config = *get_app_data_dir() / "runtime.yaml";
  write_file(config, "external-controller: 127.0.0.1:" + std::to_string(controller_port_) +
                         "\nmixed-port: " + std::to_string(mixed_port_) + "\nmode: rule\nrules:\n  - MATCH,DIRECT\n");
  const auto started = core_manager().start(PELIO_CORE_DOUBLE, config);
  ASSERT_TRUE(started.has_value()) << started.error().message_text();
  controller_secret_ = core_manager().get_api_endpoint().second;  // the manager gives its core one
}

nlohmann::json NetcheckTest::core_connections() {
  std::map<std::string, std::string> headers;
  if (controller_secret_) headers["Authorization"] = "Bearer " + *controller_secret_;
  const auto reply = http_request(controller_port_, "GET", "/connections", {}, headers);
  EXPECT_EQ(reply.status, 200);
  // With exceptions off, a body that is not JSON gives a discarded value instead of throwing out
  // of the test.
  return nlohmann::json::parse(reply.body, nullptr, false);
}

void NetcheckTest::no_core() {
  core_manager().set_stand_in_core(std::nullopt);
  core_manager().set_api("http://127.0.0.1:" + std::to_string(free_loopback_port()), std::nullopt);
  mixed_port_ = free_loopback_port();
  write_file(*get_app_data_dir() / "runtime.yaml", "mixed-port: " + std::to_string(mixed_port_) + "\n");
}

std::vector<std::string> NetcheckTest::messages(LogLevel level, const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& event : logs_.events()) {
    if (event.level == level && event.message.starts_with(prefix)) out.push_back(event.message);
  }
  return out;
}

std::string joined(const std::vector<std::string>& urls) {
  std::string text;
  for (const auto& url : urls) text += (text.empty() ? "" : ",") + url;
  return text;
}

}  // namespace pelio::test
