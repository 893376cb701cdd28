#include "config/mihomo/subscription_body.h"

#include <cstddef>
#include <string>

#include "config/mihomo/config_files.h"
#include "utils/yaml.h"

namespace pelio {
namespace {

// Notes what the document's top holds: its kind, and whether the top mapping has a key naming
// the nodes. Everything below the top is only read (so a broken line further down still fails).
class TopReader final : public yaml::EventHandler {
 public:
  enum class Top : std::uint8_t { Nothing, Mapping, Sequence, Scalar };

  bool on_event(const yaml::Event& event) override {
    using Type = yaml::Event::Type;
    if (top_ == Top::Nothing) {
      top_ = event.type == Type::MappingStart    ? Top::Mapping
             : event.type == Type::SequenceStart ? Top::Sequence
                                                 : Top::Scalar;
      // Only a mapping is read on: the reason for anything else is already known.
      if (top_ != Top::Mapping) return false;
      depth_ = 1;
      return true;
    }
    if (event.type == Type::End) {
      --depth_;
      if (depth_ == 1) ++children_;
      return true;
    }
    if (depth_ == 1) {
      // An even place in the top mapping holds a key.
      if (children_ % 2 == 0 && event.type == Type::Scalar && (event.text == "proxies" || event.text == "proxy-providers")) {
        names_nodes_ = true;
      }
      if (event.type == Type::Scalar || event.type == Type::Alias) ++children_;
    }
    if (event.type == Type::MappingStart || event.type == Type::SequenceStart) ++depth_;
    return true;
  }

  Top top() const { return top_; }
  bool names_nodes() const { return names_nodes_; }

 private:
  Top top_ = Top::Nothing;
  std::size_t depth_ = 0;
  std::size_t children_ = 0;  // nodes completed directly in the top mapping
  bool names_nodes_ = false;
};

Result<void> unreadable(const std::string& reason) {
  return fail(AppError::config_data(std::string(unreadable_subscription_text) + ": " + reason));
}

}  // namespace

Result<void> check_subscription_body(std::string_view text) {
  TopReader reader;
  const auto read = yaml::read_events(text, reader, config_parse_options());
  if (!read) return unreadable("not YAML (" + read.error().text() + ")");
  switch (reader.top()) {
    case TopReader::Top::Nothing: return {};
    case TopReader::Top::Scalar: return unreadable("a single text, not a configuration");
    case TopReader::Top::Sequence: return unreadable("a list, not a configuration");
    case TopReader::Top::Mapping: break;
  }
  if (!reader.names_nodes()) return unreadable("a document with neither proxies nor proxy-providers");
  return {};
}

}  // namespace pelio
