#include "pairing/pairing_session.h"

#include <nlohmann/json.hpp>

namespace pelio {

std::uint64_t PairingSession::elapsed_seconds(std::chrono::steady_clock::time_point now) const {
  if (now <= created) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - created).count());
}

bool PairingSession::expired(std::chrono::steady_clock::time_point now) const {
  return now > created && now - created > std::chrono::seconds(valid_seconds);
}

void PairingSession::replace_code(std::string next) {
  code = std::move(next);
  wrong_codes = 0;
  ++codes_drawn;
}

std::uint64_t PairingSession::remaining_seconds(std::chrono::steady_clock::time_point now) const {
  const std::uint64_t elapsed = elapsed_seconds(now);
  return elapsed >= valid_seconds ? 0 : valid_seconds - elapsed;
}

void SessionSlot::retire_code(std::string code) {
  retired_codes.push_back(std::move(code));
  if (retired_codes.size() > 2) retired_codes.erase(retired_codes.begin());
}

Json pairing_info_json(const PairingSession& session, std::uint64_t valid_seconds) {
  Json info = Json::object();
  info["code"] = session.code;
  info["port"] = session.port;
  info["addresses"] = session.addresses;
  info["validSeconds"] = valid_seconds;
  info["paired"] = session.paired;
  if (session.token) info["token"] = *session.token;
  if (session.email) info["email"] = *session.email;
  return info;
}

}  // namespace pelio
