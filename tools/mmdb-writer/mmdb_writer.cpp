/*
 * Builds a database file in memory from values and a search tree. The free functions turn single
 * values into bytes; Writer gathers those bytes in one data section and hands out an index for
 * each distinct value. Tree records hold such indexes, not file positions, because a position
 * depends on the final node count. So values are added first, the tree is filled by insert or
 * set_tree, and serialize comes last, turning indexes into positions and choosing the record
 * width.
 */
#include "mmdb_writer.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

namespace pelio::mmdb {
namespace {

enum Type : int {
  kPointer = 1, kString = 2, kDouble = 3, kBytes = 4, kUint16 = 5, kUint32 = 6, kMap = 7,
  kInt32 = 8, kUint64 = 9, kArray = 11, kBoolean = 14, kFloat = 15,
};

// Packs type and size into one byte: type in the top three bits, size in the low five. Types above
// 7 leave the type bits zero and add a byte holding type - 7, which must come before any size
// bytes. An array of 2 items gives 0x02 0x04.
void put_control(std::string& out, int type, std::size_t size) {
  std::uint8_t control = type <= 7 ? static_cast<std::uint8_t>(type << 5) : 0;
  std::string size_bytes;
  if (size < 29) {
    control |= static_cast<std::uint8_t>(size);
  } else if (size < 29 + 256) {
    control |= 29;
    // 29 to 284: size 100 is stored as 29 in the control byte and 71 after it.
    size_bytes.push_back(static_cast<char>(size - 29));
  } else if (size < 285 + 65536) {
    control |= 30;
    // 285 to 65820: size 1000 leaves 715, written as 0x02 0xCB.
    const std::size_t rest = size - 285;
    size_bytes.push_back(static_cast<char>(rest >> 8));
    size_bytes.push_back(static_cast<char>(rest & 0xFF));
  } else {
    control |= 31;
    const std::size_t rest = size - 65821;
    size_bytes.push_back(static_cast<char>((rest >> 16) & 0xFF));
    size_bytes.push_back(static_cast<char>((rest >> 8) & 0xFF));
    size_bytes.push_back(static_cast<char>(rest & 0xFF));
  }
  out.push_back(static_cast<char>(control));
  if (type > 7) out.push_back(static_cast<char>(type - 7));
  out += size_bytes;
}

// Unsigned integers are stored big-endian without leading zero bytes.
void put_unsigned(std::string& out, int type, std::uint64_t value, std::size_t max_bytes) {
  // Zero takes no payload bytes at all, and 300 takes two, 0x01 0x2C. The count is tested before
  // the shift, so the shift never reaches 64 bits, which would be undefined.
  std::size_t bytes = 0;
  while (bytes < max_bytes && (value >> (8 * bytes)) != 0) ++bytes;
  put_control(out, type, bytes);
  for (std::size_t i = bytes; i > 0; --i) out.push_back(static_cast<char>((value >> (8 * (i - 1))) & 0xFF));
}

void put_big_endian(std::string& out, std::uint64_t bits, std::size_t bytes) {
  for (std::size_t i = bytes; i > 0; --i) out.push_back(static_cast<char>((bits >> (8 * (i - 1))) & 0xFF));
}

// Recurses through maps and arrays and never writes pointers, so equal values give equal bytes
// wherever they stand. Writer relies on this when it uses the result as a lookup key.
void encode_into(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const {
      put_control(out, kString, s.size());
      out += s;
    }
    void operator()(const Map& map) const {
      put_control(out, kMap, map.size());
      for (const auto& [key, item] : map) {
        (*this)(key);
        encode_into(out, item);
      }
    }
    void operator()(const Array& array) const {
      put_control(out, kArray, array.size());
      for (const auto& item : array) encode_into(out, item);
    }
    void operator()(Uint16 v) const { put_unsigned(out, kUint16, v.value, 2); }
    void operator()(Uint32 v) const { put_unsigned(out, kUint32, v.value, 4); }
    void operator()(Uint64 v) const { put_unsigned(out, kUint64, v.value, 8); }
    void operator()(Int32 v) const {
      if (v.value >= 0) {
        put_unsigned(out, kInt32, static_cast<std::uint32_t>(v.value), 4);
      } else {
        // A negative number needs all four bytes, since readers fill a shorter one with zeros and
        // would take it as positive.
        put_control(out, kInt32, 4);
        put_big_endian(out, static_cast<std::uint32_t>(v.value), 4);
      }
    }
    // A boolean has no payload; its value sits in the size field.
    void operator()(bool v) const { put_control(out, kBoolean, v ? 1 : 0); }
    void operator()(double v) const {
      put_control(out, kDouble, 8);
      // The shifts work on the integer value of the bits, so the output is big-endian on any host.
      put_big_endian(out, std::bit_cast<std::uint64_t>(v), 8);
    }
    void operator()(float v) const {
      put_control(out, kFloat, 4);
      put_big_endian(out, std::bit_cast<std::uint32_t>(v), 4);
    }
    void operator()(const Bytes& b) const {
      put_control(out, kBytes, b.value.size());
      out += b.value;
    }
  };
  std::visit(Visitor{out}, value.data);
}

// Parses "address/prefix" into the tree's address bits and the prefix length in tree bits.
bool parse_network(std::string_view network, int ip_version, std::vector<std::uint8_t>& bits, int& prefix) {
  const std::size_t slash = network.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view length_text = network.substr(slash + 1);
  int length = -1;
  const auto [end, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  // The whole text after the slash must be a number: "8x" stops early and an empty text gives an
  // error.
  if (ec != std::errc() || end != length_text.data() + length_text.size()) return false;

  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(network.substr(0, slash)), error);
  if (error) return false;
  bits.clear();
  if (address.is_v4()) {
    if (length < 0 || length > 32) return false;
    const auto bytes = address.to_v4().to_bytes();
    if (ip_version == 6) {
      bits.assign(12, 0);
      length += 96;
    }
    bits.insert(bits.end(), bytes.begin(), bytes.end());
  } else {
    if (ip_version != 6 || length < 0 || length > 128) return false;
    const auto bytes = address.to_v6().to_bytes();
    bits.assign(bytes.begin(), bytes.end());
  }
  prefix = length;
  // A prefix of 0 is refused because insert writes the record at depth prefix - 1, and no record
  // stands for the whole tree.
  return prefix > 0;
}

}  // namespace

std::string encode(const Value& value) {
  std::string out;
  encode_into(out, value);
  return out;
}

// The root exists from the start with two empty records, so insert can begin at node 0.
Writer::Writer(Metadata metadata) : metadata_(std::move(metadata)) { nodes_.push_back({}); }

std::uint32_t Writer::add_value(const Value& value) {
  // The encoding includes the type, so a Uint16 5 and a Uint32 5 remain separate entries.
  std::string bytes = encode(value);
  if (auto it = index_.find(bytes); it != index_.end()) return it->second;
  const auto index = static_cast<std::uint32_t>(offsets_.size());
  index_.emplace(std::move(bytes), index);
  // The offset must be taken before encode_shared appends the bytes.
  offsets_.push_back(static_cast<std::uint32_t>(data_.size()));
  encode_shared(value, false);
  return index;
}

// Pointers: 001SSVVV; SS picks 11, 19, 27 or 32 bits, the wider forms biased past the narrower.
static void put_pointer(std::string& out, std::uint32_t offset) {
  if (offset < 2048) {
    out.push_back(static_cast<char>(0x20 | (offset >> 8)));
    out.push_back(static_cast<char>(offset & 0xFF));
  } else if (offset < 2048 + 524288) {
    // Offset 3000 leaves 952, written as 0x28 0x03 0xB8.
    const std::uint32_t v = offset - 2048;
    out.push_back(static_cast<char>(0x28 | (v >> 16)));
    put_big_endian(out, v & 0xFFFF, 2);
  } else if (offset < 526336 + 134217728) {
    const std::uint32_t v = offset - 526336;
    out.push_back(static_cast<char>(0x30 | (v >> 24)));
    put_big_endian(out, v & 0xFFFFFF, 3);
  } else {
    out.push_back(static_cast<char>(0x38));
    put_big_endian(out, offset, 4);
  }
}

// Appends a value to the data section, replacing repeated nested parts by pointers when sharing is
// on. The outermost value is passed with nested false, so it is written in full at the offset
// add_value has just noted.
void Writer::encode_shared(const Value& value, bool nested) {
  const bool shareable = std::holds_alternative<std::string>(value.data) || std::holds_alternative<Map>(value.data) ||
                         std::holds_alternative<Array>(value.data);
  if (share_ && nested && shareable) {
    std::string plain = encode(value);
    if (auto it = shared_.find(plain); it != shared_.end()) {
      put_pointer(data_, it->second);
      return;
    }
    // Noted before the bytes are written, while the size of data_ is still the start of this
    // value. Its own parts cannot match it, as their encodings are shorter.
    shared_.emplace(std::move(plain), static_cast<std::uint32_t>(data_.size()));
  }
  if (const Map* map = std::get_if<Map>(&value.data)) {
    put_control(data_, kMap, map->size());
    for (const auto& [key, item] : *map) {
      // Keys take the same path, so a key name repeated across maps can become a pointer too.
      encode_shared(Value(key), true);
      encode_shared(item, true);
    }
  } else if (const Array* array = std::get_if<Array>(&value.data)) {
    put_control(data_, kArray, array->size());
    for (const auto& item : *array) encode_shared(item, true);
  } else {
    encode_into(data_, value);
  }
}

// The value is added before the network is parsed, so it stays in the data section even if the
// network is refused.
bool Writer::insert(std::string_view network, const Value& value) { return insert(network, add_value(value)); }

bool Writer::insert(std::string_view network, std::uint32_t value_index) {
  std::vector<std::uint8_t> bits;
  int prefix = 0;
  if (value_index >= offsets_.size() || !parse_network(network, metadata_.ip_version, bits, prefix)) return false;
  std::uint32_t node = 0;
  for (int depth = 0; depth < prefix; ++depth) {
    // Bits are taken from the highest down: depth 9 reads bit 6 of byte 1.
    const bool right = (bits[static_cast<std::size_t>(depth / 8)] >> (7 - depth % 8)) & 1;
    // A copy, not a reference, since the push_back below may move the nodes.
    Record current = right ? nodes_[node].second : nodes_[node].first;
    if (depth == prefix - 1) {
      (right ? nodes_[node].second : nodes_[node].first) = Record{Record::Kind::Data, value_index};
      break;
    }
    if (current.kind != Record::Kind::Node) {
      // Split a leaf: both halves keep what the wider record held.
      const auto child = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back({current, current});
      (right ? nodes_[node].second : nodes_[node].first) = Record{Record::Kind::Node, child};
      current = Record{Record::Kind::Node, child};
    }
    node = current.index;
  }
  return true;
}

void Writer::set_tree(std::vector<std::pair<Record, Record>> nodes) {
  nodes_ = std::move(nodes);
  // Keeps a root node even when the given tree is empty.
  if (nodes_.empty()) nodes_.push_back({});
}

std::string Writer::serialize() const {
  const std::string& data = data_;
  const std::uint64_t node_count = nodes_.size();
  // An upper bound for any data record: node count, the 16 separator bytes and an offset inside
  // the data.
  const std::uint64_t largest = node_count + 16 + data.size();
  const int record_size = largest < (1ULL << 24) ? 24 : largest < (1ULL << 28) ? 28 : 32;
  if (largest >= (1ULL << 32)) throw std::length_error("database too large for 32-bit records");

  auto record_value = [&](const Record& record) -> std::uint64_t {
    switch (record.kind) {
      // A record equal to the node count tells readers that nothing was found.
      case Record::Kind::Empty: return node_count;
      case Record::Kind::Node: return record.index;
      // With 1000 nodes, a value at offset 50 becomes 1066. An index that add_value never gave
      // makes at() throw.
      case Record::Kind::Data: return node_count + 16 + offsets_.at(record.index);
    }
    return node_count;
  };

  std::string out;
  out.reserve(static_cast<std::size_t>(node_count) * static_cast<std::size_t>(record_size) / 4 + data.size() + 256);
  for (const auto& [left_record, right_record] : nodes_) {
    const std::uint64_t left = record_value(left_record);
    const std::uint64_t right = record_value(right_record);
    if (record_size == 24) {
      put_big_endian(out, left, 3);
      put_big_endian(out, right, 3);
    } else if (record_size == 28) {
      put_big_endian(out, left & 0xFFFFFF, 3);
      // The middle byte carries the top four bits of both records, left one in the high half:
      // 0x1234567 and 0x89ABCDE share 0x18.
      out.push_back(static_cast<char>(((left >> 24) << 4) | (right >> 24)));
      put_big_endian(out, right & 0xFFFFFF, 3);
    } else {
      put_big_endian(out, left, 4);
      put_big_endian(out, right, 4);
    }
  }
  out.append(16, '\0');
  out += data;

  Map description;
  for (const auto& [language, text] : metadata_.description) description.emplace_back(language, text);
  Array languages;
  for (const auto& language : metadata_.languages) languages.emplace_back(language);
  const Map metadata{
      {"binary_format_major_version", Uint16{2}},
      {"binary_format_minor_version", Uint16{0}},
      {"build_epoch", Uint64{metadata_.build_epoch}},
      {"database_type", metadata_.database_type},
      {"description", description},
      {"ip_version", Uint16{static_cast<std::uint16_t>(metadata_.ip_version)}},
      {"languages", languages},
      {"node_count", Uint32{static_cast<std::uint32_t>(node_count)}},
      {"record_size", Uint16{static_cast<std::uint16_t>(record_size)}},
  };
  // Readers find the metadata by searching for this marker near the end of the file, so the
  // metadata must come last.
  out += "\xAB\xCD\xEFMaxMind.com";
  out += encode(metadata);
  return out;
}

}  // namespace pelio::mmdb
