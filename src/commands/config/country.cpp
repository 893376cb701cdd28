// The subscription's nodes grouped by country, for the node list.

#include <charconv>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "country/nodes_by_country.h"
#include "country/subscription_source.h"
#include "lib/command.h"
#include "utils/json_text.h"

namespace pelio {
namespace {

// The answer, written straight to text in the dispatcher's compact form: for a hundred thousand
// nodes this touches a fraction of the memory that a JSON value of the same records takes, and
// on a virtual machine every fresh page costs tens of microseconds.
class AnswerWriter {
 public:
  // Writes into `buffer`'s memory, whatever it held.
  AnswerWriter(std::string buffer, std::size_t bytes) : out_(std::move(buffer)) {
    out_.clear();
    out_.reserve(bytes);
  }

  AnswerWriter& raw(std::string_view text) {
    out_ += text;
    return *this;
  }
  AnswerWriter& text(std::string_view value) {
    append_json_quoted(out_, value);
    return *this;
  }
  AnswerWriter& number(std::size_t value) {
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out_.append(digits, end);
    return *this;
  }
  // A comma before every element but the first.
  AnswerWriter& separator(bool first) {
    if (!first) out_ += ',';
    return *this;
  }

  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// About the answer's size: the node texts and the fixed part of each record.
std::size_t answer_size(const NodesByCountryResult& result) {
  std::size_t bytes = 256 + result.countries.size() * 64 + result.protocol_stats.size() * 48;
  for (const auto& [code, nodes] : result.nodes_by_country) {
    for (const CountryNode& node : nodes) {
      bytes += 80 + node.name.size() + node.protocol.size() + node.server.size() + 2 * code.size();
    }
  }
  return bytes;
}

std::string answer_text(const NodesByCountryResult& result, std::string buffer) {
  AnswerWriter out(std::move(buffer), answer_size(result));
  out.raw(R"({"countries":[)");
  bool first = true;
  for (const CountryItem& item : result.countries) {
    out.separator(first).raw(R"({"code":)").text(item.code).raw(R"(,"name":)").text(item.name);
    out.raw(R"(,"flag":)").text(item.flag).raw("}");
    first = false;
  }
  out.raw(R"(],"nodesByCountry":{)");
  first = true;
  for (const auto& [code, nodes] : result.nodes_by_country) {
    out.separator(first).text(code).raw(":[");
    first = false;
    bool first_node = true;
    for (const CountryNode& node : nodes) {
      out.separator(first_node).raw(R"({"name":)").text(node.name).raw(R"(,"protocol":)").text(node.protocol);
      out.raw(R"(,"server":)").text(node.server).raw(R"(,"port":)").number(node.port);
      out.raw(R"(,"countryCode":)").text(node.country_code).raw("}");
      first_node = false;
    }
    out.raw("]");
  }
  out.raw(R"(},"totalCount":)").number(result.total_count).raw(R"(,"protocolStats":[)");
  first = true;
  for (const ProtocolStat& stat : result.protocol_stats) {
    out.separator(first).raw(R"({"protocol":)").text(stat.protocol).raw(R"(,"count":)").number(stat.count).raw("}");
    first = false;
  }
  out.raw("]}");
  return out.take();
}

CommandResult get_nodes_grouped_by_country(const CommandCall&) {
  auto text = load_subscription();
  if (!text) return reject(AppError::message(text.error().message_text()));
  if (!*text) return reject(AppError::message("订阅文件不存在"));
  auto grouped = group_nodes_by_country(**text);
  if (!grouped) return reject(grouped.error());
  // The answer is written over the text, whose pages are already in memory: the answer is
  // about half the text's size, and a fresh page costs tens of microseconds on a virtual
  // machine.
  return json_text_answer(answer_text(*grouped, std::move(**text)));
}

constexpr CommandEntry entries[] = {
    {"get_nodes_grouped_by_country", get_nodes_grouped_by_country},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(config_country){pelio::entries};
