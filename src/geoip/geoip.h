#pragma once
// The country of an IP address, from a local country database in the MaxMind DB format.
//
// One process-wide reader holds at most one opened database. The start-up task opens it in the
// background; a lookup that finds no database opens it itself ("lazy loading"). Files looked for,
// in order: the shipped "geoip.metadb" (the program's resource file; only once the application
// handle is set), then in the data folder D: D/mihomo/geoip.metadb and D/geoip_app.metadb. When the data
// folder is not known yet, D is the user's data folder joined with "Pelio".
//
// Records are read by the database's type: "sing-geoip" and "Meta-geoip0" databases hold a code
// as a text, a list of texts, or a map; every other type is read as the GeoIP2 country layout
// (country.iso_code).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/app_error.h"

struct sockaddr;

namespace pelio {

// The files looked for, in order.
std::vector<std::filesystem::path> geoip_candidates();
// The first candidate that exists.
std::optional<std::filesystem::path> find_geoip_database();

class GeoipReader {
 public:
  using Finder = std::function<std::optional<std::filesystem::path>()>;

  explicit GeoipReader(Finder finder = find_geoip_database);
  ~GeoipReader();
  GeoipReader(const GeoipReader&) = delete;
  GeoipReader& operator=(const GeoipReader&) = delete;

  // Finds, reads and opens the database, replacing the one held. true: opened; false: no file
  // found; an error text "Failed to read GeoIP database: ..." or "Failed to open GeoIP database:
  // ...". A failure leaves the database held before in place.
  TextResult<bool> open_database();

  // The upper-case country code of an address given as exact IPv4 or IPv6 text, or nothing.
  // Never fails; loads the database first when none is held.
  std::optional<std::string> lookup_country(std::string_view ip);

  bool has_database() const;

 private:
  struct Database;
  static std::optional<std::string> answer(const Database& database, const sockaddr* address);
  Finder finder_;
  mutable std::shared_mutex mutex_;  // shared for lookups, exclusive to install a database
  std::unique_ptr<Database> database_;
};

// The process-wide reader (created on first use, lives until the process ends).
GeoipReader& geoip_reader();

TextResult<bool> open_geoip_database();
std::optional<std::string> lookup_country(std::string_view ip);

// Logs how opening the database went ("GeoIP database initialized", "GeoIP database missing" or
// "Failed to initialize GeoIP database: ...").
void log_geoip_open_outcome(const TextResult<bool>& opened, std::string_view target);

// Starts the background task that opens the database once at start-up and logs the outcome.
void init_geoip_task();

}  // namespace pelio
