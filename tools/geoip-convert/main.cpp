// pelio-geoip-convert SOURCE OUTPUT
//
// Turns a country database whose records are flat {"country_code": "US"} maps (the layout of the
// ip-location-db packages) into the GeoIP2 country layout {"country": {"iso_code": "US"}}, which
// both the client's country lookup and the proxy core read. The search tree is copied node for
// node; only the data section is rewritten. The output is written to a temporary file and renamed
// into place, so a reader never maps a half-written file.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include <maxminddb.h>

#include "mmdb_writer.h"

namespace {

namespace mmdb = pelio::mmdb;

std::string text_of(const MMDB_entry_data_s& data) {
  return data.has_data && data.type == MMDB_DATA_TYPE_UTF8_STRING ? std::string(data.utf8_string, data.data_size)
                                                                  : std::string();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "pelio-geoip-convert: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pelio-geoip-convert SOURCE.mmdb OUTPUT\n");
    return 2;
  }
  const std::filesystem::path source = argv[1];
  const std::filesystem::path output = argv[2];

  MMDB_s db;
  if (const int status = MMDB_open(source.c_str(), MMDB_MODE_MMAP, &db); status != MMDB_SUCCESS) {
    return fail(source.string() + ": " + MMDB_strerror(status));
  }

  mmdb::Metadata metadata;
  metadata.database_type = db.metadata.database_type ? db.metadata.database_type : "";
  metadata.ip_version = db.metadata.ip_version;
  metadata.build_epoch = db.metadata.build_epoch;
  metadata.languages.clear();
  for (std::size_t i = 0; i < db.metadata.languages.count; ++i) metadata.languages.emplace_back(db.metadata.languages.names[i]);
  metadata.description.emplace_back(
      "en", "Country data of ip-location-db geo-whois-asn-country (CC BY 4.0, NRO), in the GeoIP2 country layout");

  mmdb::Writer writer(metadata);
  std::map<std::uint32_t, std::uint32_t> value_of_offset;  // source data offset -> new value index
  auto convert_record = [&](std::uint64_t record, MMDB_entry_s entry, std::uint8_t type,
                            mmdb::Record& out) -> bool {
    switch (type) {
      case MMDB_RECORD_TYPE_EMPTY:
        out = {mmdb::Record::Kind::Empty, 0};
        return true;
      case MMDB_RECORD_TYPE_SEARCH_NODE:
        out = {mmdb::Record::Kind::Node, static_cast<std::uint32_t>(record)};
        return true;
      case MMDB_RECORD_TYPE_DATA: {
        auto it = value_of_offset.find(entry.offset);
        if (it == value_of_offset.end()) {
          MMDB_entry_data_s data{};
          const int status = MMDB_get_value(&entry, &data, "country_code", nullptr);
          if (status != MMDB_SUCCESS && status != MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return false;
          const std::string code = status == MMDB_SUCCESS ? text_of(data) : std::string();
          // A record without a code stays a record without a country.
          const mmdb::Value value = code.empty() ? mmdb::Value(mmdb::Map{})
                                                 : mmdb::Value(mmdb::Map{{"country", mmdb::Map{{"iso_code", code}}}});
          it = value_of_offset.emplace(entry.offset, writer.add_value(value)).first;
        }
        out = {mmdb::Record::Kind::Data, it->second};
        return true;
      }
      default:
        return false;
    }
  };

  const std::uint32_t node_count = db.metadata.node_count;
  std::vector<std::pair<mmdb::Record, mmdb::Record>> nodes(node_count);
  for (std::uint32_t i = 0; i < node_count; ++i) {
    MMDB_search_node_s node;
    if (MMDB_read_node(&db, i, &node) != MMDB_SUCCESS ||
        !convert_record(node.left_record, node.left_record_entry, node.left_record_type, nodes[i].first) ||
        !convert_record(node.right_record, node.right_record_entry, node.right_record_type, nodes[i].second)) {
      MMDB_close(&db);
      return fail("damaged search tree at node " + std::to_string(i));
    }
  }
  MMDB_close(&db);
  writer.set_tree(std::move(nodes));
  const std::string bytes = writer.serialize();

  std::error_code error;
  if (output.has_parent_path()) std::filesystem::create_directories(output.parent_path(), error);
  const std::filesystem::path partial = output.string() + ".partial";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) return fail("cannot write " + partial.string());
  }
  std::filesystem::rename(partial, output, error);
  if (error) return fail("cannot rename into " + output.string() + ": " + error.message());
  std::printf("pelio-geoip-convert: %zu countries, %u nodes -> %s\n", value_of_offset.size(),
              static_cast<unsigned>(node_count), output.c_str());
  return 0;
}
