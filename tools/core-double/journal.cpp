/*
 * Appends events to a file as JSON lines. The event methods build their object without the lock
 * and hand its text to write_line, which holds the mutex across text, newline and flush, so lines
 * from several threads do not mix. Until open has succeeded, write_line drops what it is given.
 */
#include "journal.h"

#include <nlohmann/json.hpp>

namespace pelio::core_double {

bool Journal::open(const std::string& path) {
  std::lock_guard lock(mutex_);
  // Mode "a" keeps what the file already holds; "e" closes the descriptor on exec.
  file_ = std::fopen(path.c_str(), "ae");
  return file_ != nullptr;
}

void Journal::request(const std::string& method, const std::string& target,
                      const std::optional<std::string>& authorization, const std::string& body) {
  nlohmann::ordered_json line;
  line["kind"] = "request";
  line["method"] = method;
  line["target"] = target;
  line["authorization"] = authorization ? nlohmann::ordered_json(*authorization) : nlohmann::ordered_json(nullptr);
  line["body"] = body;
  // Indent -1 keeps the object on one line. The replace handler writes U+FFFD for invalid UTF-8,
  // where the default handler would throw.
  write_line(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Journal::refused(const std::string& inbound, const std::string& destination) {
  nlohmann::ordered_json line;
  line["kind"] = "refused";
  line["inbound"] = inbound;
  line["destination"] = destination;
  write_line(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Journal::connection(const std::string& inbound, const std::string& destination, const std::string& rule,
                         const std::vector<std::string>& chains) {
  nlohmann::ordered_json line;
  line["kind"] = "connection";
  line["inbound"] = inbound;
  line["destination"] = destination;
  line["rule"] = rule;
  line["chains"] = chains;
  write_line(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Journal::write_line(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (file_ == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

}  // namespace pelio::core_double
