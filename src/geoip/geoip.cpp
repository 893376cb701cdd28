#include "geoip/geoip.h"

#include <array>
#include <atomic>
#include <fstream>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>

#include <boost/asio/ip/udp.hpp>
#include <maxminddb.h>

#include "platform/folders.h"
#include "utils/debug_text.h"
#include "text/unicode.h"
#include "utils/app_handle.h"
#include "utils/file.h"
#include "utils/ip_address.h"
#include "utils/log.h"
#include "utils/private_file.h"
#include "utils/resource.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view log_target = "pelio_lib::utils::geoip";

// ---------------------------------------------------------------------------------------------
// Reading records. libmaxminddb flattens a record into a list in pre-order: a map's entry is
// followed by its key/value pairs, an array's by its elements.

using Item = const MMDB_entry_data_list_s*;

Item skip(Item item) {
  if (item == nullptr) return nullptr;
  Item next = item->next;
  const auto& data = item->entry_data;
  if (data.type == MMDB_DATA_TYPE_MAP) {
    for (std::uint32_t i = 0; i < data.data_size && next != nullptr; ++i) next = skip(skip(next));
  } else if (data.type == MMDB_DATA_TYPE_ARRAY) {
    for (std::uint32_t i = 0; i < data.data_size && next != nullptr; ++i) next = skip(next);
  }
  return next;
}

std::string_view text_of(Item item) {
  return {item->entry_data.utf8_string, item->entry_data.data_size};
}

bool is_text(Item item) { return item != nullptr && item->entry_data.type == MMDB_DATA_TYPE_UTF8_STRING; }

// A text that, trimmed of white space, is exactly two bytes long.
std::optional<std::string> two_byte_code(Item item) {
  if (!is_text(item)) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(text_of(item));
  if (trimmed.size() != 2) return std::nullopt;
  return std::string(trimmed);
}

// libmaxminddb gives 128-bit values as a native integer or, where there is none, as 16 bytes.
template <typename U128>
std::optional<std::uint64_t> small_uint128(const U128& value) {
  if constexpr (std::is_array_v<U128>) {
    for (int i = 0; i < 8; ++i) {
      if (value[i] != 0) return std::nullopt;
    }
    std::uint64_t low = 0;
    for (int i = 8; i < 16; ++i) low = (low << 8) | value[i];
    return low;
  } else {
    if (value >> 64 != 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
  }
}

// The value of an integer of any width, when it is non-negative.
std::optional<std::uint64_t> non_negative_integer(Item item) {
  const auto& data = item->entry_data;
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16: return data.uint16;
    case MMDB_DATA_TYPE_UINT32: return data.uint32;
    case MMDB_DATA_TYPE_UINT64: return data.uint64;
    case MMDB_DATA_TYPE_INT32: return data.int32 >= 0 ? std::optional<std::uint64_t>(data.int32) : std::nullopt;
    case MMDB_DATA_TYPE_UINT128: return small_uint128(data.uint128);
    default: return std::nullopt;
  }
}

bool is_ascii_letter(std::uint64_t v) { return (v >= 'A' && v <= 'Z') || (v >= 'a' && v <= 'z'); }

// The generic rule: a two-byte text; the first hit among a list's elements, else a list of two
// letter codes such as [99, 110]; a map's "country", then "country_code", then "code" value.
std::optional<std::string> generic_code(Item item) {
  if (item == nullptr) return std::nullopt;
  const auto& data = item->entry_data;
  if (data.type == MMDB_DATA_TYPE_UTF8_STRING) return two_byte_code(item);
  if (data.type == MMDB_DATA_TYPE_ARRAY) {
    Item element = item->next;
    std::vector<Item> elements;
    for (std::uint32_t i = 0; i < data.data_size && element != nullptr; ++i) {
      if (auto code = generic_code(element)) return code;
      elements.push_back(element);
      element = skip(element);
    }
    if (elements.size() == 2) {
      const auto first = non_negative_integer(elements[0]);
      const auto second = non_negative_integer(elements[1]);
      if (first && second && is_ascii_letter(*first) && is_ascii_letter(*second)) {
        return std::string{static_cast<char>(*first), static_cast<char>(*second)};
      }
    }
    return std::nullopt;
  }
  if (data.type == MMDB_DATA_TYPE_MAP) {
    Item values[3] = {nullptr, nullptr, nullptr};  // "country", "country_code", "code"; a later repeat wins
    Item key = item->next;
    for (std::uint32_t i = 0; i < data.data_size && key != nullptr; ++i) {
      Item value = key->next;
      if (is_text(key)) {
        const std::string_view name = text_of(key);
        if (name == "country") values[0] = value;
        else if (name == "country_code") values[1] = value;
        else if (name == "code") values[2] = value;
      }
      key = skip(value);
    }
    for (Item value : values) {
      if (auto code = generic_code(value)) return code;
    }
  }
  return std::nullopt;
}

// The layouts of the "sing-geoip" and "Meta-geoip0" databases: a list of texts, a text, or
// anything the generic rule finds a code in.
std::optional<std::string> custom_layout_code(Item item) {
  if (item->entry_data.type == MMDB_DATA_TYPE_ARRAY) {
    std::vector<Item> texts;
    Item element = item->next;
    for (std::uint32_t i = 0; i < item->entry_data.data_size; ++i) {
      if (!is_text(element)) {
        texts.clear();
        break;
      }
      texts.push_back(element);
      element = element->next;
    }
    for (Item text : texts) {
      if (auto code = two_byte_code(text)) return code;
    }
  }
  if (auto code = two_byte_code(item)) return code;
  return generic_code(item);
}

// The GeoIP2 layout is read straight from the data section, value by value, without building the
// record's list: that list costs an allocation per lookup, which would be most of a lookup's time.
// libmaxminddb decodes each value (following pointers) and tells where the next one starts.

constexpr int kMaxDepth = 64;  // deeper nesting is taken for a damaged record

// The value at `offset` of the data section, a pointer followed.
bool decode_at(const MMDB_s& db, std::uint32_t offset, MMDB_entry_data_s& out) {
  MMDB_entry_s entry{&db, offset};
  static const char* const no_path[] = {nullptr};
  return MMDB_aget_value(&entry, &out, no_path) == MMDB_SUCCESS && out.has_data;
}

// Where the value at `offset` ends. A pointer ends after itself (its control byte 001SSVVV is
// followed by SS + 1 bytes); a map or array stored in place ends after its last member. (When
// libmaxminddb follows a pointer to a map or array, it gives the start of the members there.)
std::optional<std::uint32_t> skip_value(const MMDB_s& db, std::uint32_t offset, int depth) {
  MMDB_entry_data_s data;
  if (depth > kMaxDepth || !decode_at(db, offset, data)) return std::nullopt;
  if (data.offset != offset) return offset + 2 + ((db.data_section[offset] >> 3) & 3);
  if (data.type != MMDB_DATA_TYPE_MAP && data.type != MMDB_DATA_TYPE_ARRAY) return data.offset_to_next;
  const std::uint64_t members = data.type == MMDB_DATA_TYPE_MAP ? 2ULL * data.data_size : data.data_size;
  std::uint32_t next = data.offset_to_next;
  for (std::uint64_t i = 0; i < members; ++i) {
    const auto after = skip_value(db, next, depth + 1);
    if (!after) return std::nullopt;
    next = *after;
  }
  return next;
}

// Calls `fn(key, value_offset)` for every pair of the map at `offset` (which may be a pointer to
// it). False when the value is no map, a key is no text, or the data is damaged.
template <typename Fn>
bool for_each_pair(const MMDB_s& db, std::uint32_t offset, Fn&& fn) {
  MMDB_entry_data_s map;
  if (!decode_at(db, offset, map) || map.type != MMDB_DATA_TYPE_MAP) return false;
  std::uint32_t next = map.offset_to_next;  // the first key, wherever the map lies
  for (std::uint32_t i = 0; i < map.data_size; ++i) {
    MMDB_entry_data_s key;
    if (!decode_at(db, next, key) || key.type != MMDB_DATA_TYPE_UTF8_STRING) return false;
    const std::uint32_t value = key.offset_to_next;  // after the key, or after a pointer to it
    if (!fn(std::string_view(key.utf8_string, key.data_size), value)) return false;
    const auto after = skip_value(db, value, 1);
    if (!after) return false;
    next = *after;
  }
  return true;
}

// The only value of `key` in the map at `offset`: nullopt when the record does not decode (no
// map, or the key twice), a null offset inside when the key is missing.
std::optional<std::optional<std::uint32_t>> only_value(const MMDB_s& db, std::uint32_t offset, std::string_view key) {
  std::optional<std::uint32_t> found;
  bool repeated = false;
  const bool ok = for_each_pair(db, offset, [&](std::string_view name, std::uint32_t value) {
    if (name == key) {
      repeated = repeated || found.has_value();
      found = value;
    }
    return true;
  });
  if (!ok || repeated) return std::nullopt;
  return found;
}

// The GeoIP2 country layout: {"country": {"iso_code": "DE", ...}, ...}, the code unchanged.
std::optional<std::string> geoip2_code(const MMDB_s& db, std::uint32_t record) {
  const auto country = only_value(db, record, "country");
  if (!country || !*country) return std::nullopt;
  const auto iso_code = only_value(db, **country, "iso_code");
  if (!iso_code || !*iso_code) return std::nullopt;
  MMDB_entry_data_s text;
  if (!decode_at(db, **iso_code, text) || text.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  return std::string(text.utf8_string, text.data_size);
}

// ---------------------------------------------------------------------------------------------

TextResult<std::string> read_whole_file(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return std::unexpected(error.message());
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(std::generic_category().message(errno));
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    return std::unexpected(std::string("could not read the whole file"));
  }
  return bytes;
}

// The whole text must be the address: no spaces, port, brackets or zone.
std::optional<boost::asio::ip::udp::endpoint> parse_address(std::string_view text) {
  const auto address = parse_ip_address(text);
  if (!address) return std::nullopt;
  return boost::asio::ip::udp::endpoint(*address, 0);
}

}  // namespace

struct GeoipReader::Database {
  MMDB_s mmdb{};
  std::string type;
  bool custom_layout = false;
  // Answers already decoded, by record: a country database holds a few hundred distinct records,
  // so most lookups skip the decode. One word per slot (record offset + 1, a flag, two code
  // bytes) keeps it lock-free; a slot taken by another record is simply decoded again.
  static constexpr std::size_t kSlots = 4096;
  mutable std::array<std::atomic<std::uint64_t>, kSlots> decoded{};
  bool opened = false;  // MMDB_open cleans up after itself when it fails
  ~Database() {
    if (opened) MMDB_close(&mmdb);
  }
};

std::vector<fs::path> geoip_candidates() {
  std::vector<fs::path> candidates;
  if (global_app_handle()) {
    if (auto resource = resolve_resource_dir("geoip.metadb")) candidates.push_back(std::move(*resource));
  }
  fs::path data_dir;
  // A refused data folder gives no candidate at all: nothing is read from it, and no other
  // folder stands in for it.
  if (auto dir = get_app_data_dir()) {
    data_dir = std::move(*dir);
  } else if (unchecked_app_data_dir()) {
    return candidates;
  } else if (auto roaming = platform::user_data_folder()) {
    data_dir = *roaming / "Pelio";
  } else {
    return candidates;
  }
  candidates.push_back(data_dir / "mihomo" / "geoip.metadb");
  candidates.push_back(data_dir / "geoip_app.metadb");
  return candidates;
}

std::optional<fs::path> find_geoip_database() {
  const auto candidates = geoip_candidates();
  const auto shipped = global_app_handle() ? resolve_resource_dir("geoip.metadb") : std::nullopt;
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(candidate, error))) continue;
    // The core's folder is read only once it is checked as the account's own: a `mihomo` link
    // another account planted would hand the reader a database of its choosing (and the refusal
    // is recorded, so the start-up screen names the folder).
    if (candidate.parent_path().filename() == "mihomo") {
      if (auto checked = create_private_folder(candidate.parent_path()); !checked) {
        log_warn(log_target, "[GeoIP] Skipping " + path_debug_text(candidate) + ": " + checked.error());
        continue;
      }
    }
    // The shipped file lies beside the program; the others in the data folder, which another
    // account may have written before it was narrowed: only the account's own file counts there
    // (the reader opens it by path later, and by then nobody else can change the folder).
    if (shipped && candidate == *shipped ? !fs::exists(candidate, error) : !own_file_exists(candidate)) continue;
    return candidate;
  }
  return std::nullopt;
}

GeoipReader::GeoipReader(Finder finder) : finder_(std::move(finder)) {}

GeoipReader::~GeoipReader() = default;

bool GeoipReader::has_database() const {
  std::shared_lock lock(mutex_);
  return database_ != nullptr;
}

TextResult<bool> GeoipReader::open_database() {
  const auto path = finder_();
  if (!path) return false;
  std::error_code error;
  if (!fs::exists(*path, error)) {
    log_debug(log_target, "[GeoIP] Database not found at " + path_debug_text(*path));
    return false;
  }

  // libmaxminddb opens databases by path only. The file is read whole first, which tells a file
  // that cannot be read from one that is no database and brings all of it into memory, so that
  // lookups never wait on the disk; the reader then maps the same, now cached, file.
  struct Opened {
    std::unique_ptr<Database> database;
    std::string error;
  };
  Opened opened = Runtime::instance().run_blocking([&path]() {
    Opened out;
    auto bytes = read_whole_file(*path);
    if (!bytes) {
      out.error = "Failed to read GeoIP database: " + bytes.error();
      return out;
    }
    auto database = std::make_unique<Database>();
    if (const int status = MMDB_open(path->c_str(), MMDB_MODE_MMAP, &database->mmdb); status != MMDB_SUCCESS) {
      out.error = std::string("Failed to open GeoIP database: ") + MMDB_strerror(status);
      return out;
    }
    database->opened = true;
    const char* type = database->mmdb.metadata.database_type;
    database->type = type != nullptr ? type : "";
    database->custom_layout = database->type == "sing-geoip" || database->type == "Meta-geoip0";
    out.database = std::move(database);
    return out;
  });
  if (!opened.database) return std::unexpected(std::move(opened.error));

  log_info(log_target, "[GeoIP] Loaded database from " + path_debug_text(*path) + ", type: " +
                           opened.database->type);
  std::unique_ptr<Database> previous;
  {
    std::unique_lock lock(mutex_);
    previous = std::exchange(database_, std::move(opened.database));
  }
  return true;  // `previous` is closed here, outside the lock
}

std::optional<std::string> GeoipReader::lookup_country(std::string_view ip) {
  const auto endpoint = parse_address(ip);
  if (!endpoint) return std::nullopt;
  {
    std::shared_lock lock(mutex_);
    if (database_) return answer(*database_, endpoint->data());
  }

  log_info(log_target, "[GeoIP] Lazy loading database for IP lookup");
  const auto opened = open_database();
  if (!opened) {
    log_error(log_target, "[GeoIP] Failed to load database: " + opened.error());
    return std::nullopt;
  }
  if (!*opened) {
    log_warn(log_target, "[GeoIP] Database not found during lazy load");
    return std::nullopt;
  }
  log_info(log_target, "[GeoIP] Database loaded successfully");

  std::shared_lock lock(mutex_);
  if (!database_) return std::nullopt;
  return answer(*database_, endpoint->data());
}

// One tree walk and one record decode, under the caller's shared lock.
std::optional<std::string> GeoipReader::answer(const Database& database, const sockaddr* address) {
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s result = MMDB_lookup_sockaddr(&database.mmdb, address, &mmdb_error);
  if (mmdb_error != MMDB_SUCCESS || !result.found_entry) return std::nullopt;

  const std::uint32_t record = result.entry.offset;
  auto& slot = database.decoded[(record * 2654435761u) % Database::kSlots];
  const std::uint64_t cached = slot.load(std::memory_order_relaxed);
  if (cached >> 32 == std::uint64_t{record} + 1) {
    if (!(cached & 0x10000)) return std::nullopt;
    return std::string{static_cast<char>(cached >> 8 & 0xFF), static_cast<char>(cached & 0xFF)};
  }

  std::optional<std::string> code;
  if (database.custom_layout) {
    MMDB_entry_data_list_s* list = nullptr;
    if (MMDB_get_entry_data_list(&result.entry, &list) == MMDB_SUCCESS && list != nullptr) {
      code = custom_layout_code(list);
    }
    MMDB_free_entry_data_list(list);
  } else {
    code = geoip2_code(database.mmdb, record);
  }
  if (code) code = text::to_upper(*code);
  if (!code || code->size() == 2) {
    std::uint64_t entry = (std::uint64_t{record} + 1) << 32;
    if (code) {
      entry |= 0x10000 | std::uint64_t{static_cast<unsigned char>((*code)[0])} << 8 | static_cast<unsigned char>((*code)[1]);
    }
    slot.store(entry, std::memory_order_relaxed);
  }
  return code;
}

// Never destroyed: the database is opened by a detached task at start, which may still be at
// work when a quick stop runs the static destructors.
GeoipReader& geoip_reader() {
  static GeoipReader* reader = new GeoipReader();
  return *reader;
}

TextResult<bool> open_geoip_database() { return geoip_reader().open_database(); }

std::optional<std::string> lookup_country(std::string_view ip) { return geoip_reader().lookup_country(ip); }

void log_geoip_open_outcome(const TextResult<bool>& opened, std::string_view target) {
  if (!opened) {
    log_error(target, "Failed to initialize GeoIP database: " + opened.error());
  } else if (*opened) {
    log_info(target, "GeoIP database initialized");
  } else {
    log_error(target, "GeoIP database missing");
  }
}

void init_geoip_task() {
  Runtime::instance().spawn([] { log_geoip_open_outcome(open_geoip_database(), log_target); });
}

}  // namespace pelio
