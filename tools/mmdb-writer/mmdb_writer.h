#pragma once
// Writes databases in the MaxMind DB format (binary format 2.0): a binary search tree over the
// address bits whose records point at values of a data section, followed by the metadata.
//
// Two ways to build the tree: insert networks ("10.0.0.0/8", "2001:db8::/32") with a value, or
// hand over a whole tree (node records) when converting an existing database node for node.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pelio::mmdb {

struct Value;
// A map keeps its pairs in the given order; a repeated key is written as given.
using Map = std::vector<std::pair<std::string, Value>>;
using Array = std::vector<Value>;
struct Uint16 { std::uint16_t value; };
struct Uint32 { std::uint32_t value; };
struct Uint64 { std::uint64_t value; };
struct Int32 { std::int32_t value; };
struct Bytes { std::string value; };

struct Value {
  std::variant<std::string, Map, Array, Uint16, Uint32, Uint64, Int32, bool, double, float, Bytes> data;

  Value(std::string s) : data(std::move(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(Map m) : data(std::move(m)) {}
  Value(Array a) : data(std::move(a)) {}
  Value(Uint16 v) : data(v) {}
  Value(Uint32 v) : data(v) {}
  Value(Uint64 v) : data(v) {}
  Value(Int32 v) : data(v) {}
  Value(bool v) : data(v) {}
  Value(double v) : data(v) {}
  Value(float v) : data(v) {}
  Value(Bytes v) : data(std::move(v)) {}
};

// Encodes one value in the data-section encoding.
std::string encode(const Value& value);

struct Metadata {
  std::string database_type;
  int ip_version = 6;  // 4: a 32-bit tree; 6: a 128-bit tree in which IPv4 sits at ::/96
  std::vector<std::string> languages{"en"};
  std::vector<std::pair<std::string, std::string>> description;  // language -> text
  std::uint64_t build_epoch = 1;  // readers refuse 0
};

// One record of a tree node.
struct Record {
  enum class Kind : std::uint8_t { Empty, Node, Data };
  Kind kind = Kind::Empty;
  std::uint32_t index = 0;  // node index, or index into the writer's values
};

class Writer {
 public:
  explicit Writer(Metadata metadata);

  // From now on, a text, map or array inside a value that equals one written before is written
  // as a pointer to it, as the databases of the big publishers do.
  void share_repeated_values(bool on) { share_ = on; }

  // Adds a value to the data section and gives its index (equal values share one entry).
  std::uint32_t add_value(const Value& value);

  // Maps a network to a value. Insert wider networks before narrower ones inside them.
  // Fails (returns false) on a malformed network or one that does not fit the tree.
  bool insert(std::string_view network, const Value& value);
  bool insert(std::string_view network, std::uint32_t value_index);

  // Replaces the tree by the given nodes (node 0 is the root).
  void set_tree(std::vector<std::pair<Record, Record>> nodes);

  // The whole database file. The record size is the smallest of 24, 28, 32 bits that holds it.
  std::string serialize() const;

 private:
  Metadata metadata_;
  std::vector<std::pair<Record, Record>> nodes_;
  void encode_shared(const Value& value, bool nested);

  bool share_ = false;
  std::string data_;                       // the data section
  std::vector<std::uint32_t> offsets_;     // data-section offset of each added value, by index
  std::map<std::string, std::uint32_t, std::less<>> index_;   // plain encoding -> index
  std::map<std::string, std::uint32_t, std::less<>> shared_;  // plain encoding -> offset of nested values
};

}  // namespace pelio::mmdb
