/*
 * Turns the remote configuration's JSON text into an OssConfig and back. read_oss_config parses
 * the text and runs one table of fields over the root object; nested records have readers of the
 * same shape, called through optional_record_into, so a missing record stays empty. The functions
 * ending in _json build the tree in the other direction, and write_oss_config prints it. Readers
 * and writers share their key names only by spelling, so a key renamed on one side has to be
 * renamed on the other.
 */
#include "api/oss_config.h"

#include <nlohmann/json.hpp>

#include "api/lenient.h"
#include "utils/json_text.h"

namespace pelio {
namespace {

// The version table reads as an object inside the remote configuration and, on its own, also as
// a four-element array.
JsonReadResult read_version_fields(const JsonNode& node, VozivuvVersion& out, JsonRecordForm form) {
  // An entry holds the key, a second accepted key (empty for none), whether the field must be
  // present, and the reader that stores it. The array form goes by position, so the order here is
  // part of the format: ["1.2", null, null, "1.3"] sets windows and ios.
  const JsonField fields[] = {
      {"windows", {}, false, json_into(out.windows)},
      {"macos", {}, false, json_into(out.macos)},
      {"android", {}, false, json_into(out.android)},
      {"ios", {}, false, json_into(out.ios)},
  };
  return read_json_record(node, "struct VozivuvVersion", fields, form);
}

// The empty form does not ask for allow_array, so a version nested in the configuration has to be
// an object.
JsonReadResult read_version_object(const JsonNode& node, VozivuvVersion& out) { return read_version_fields(node, out, {}); }

JsonReadResult read_cust_domain(const JsonNode& node, CustDomain& out) {
  const JsonField fields[] = {
      {"status", {}, false, flexible_bool_into(out.status)},
      {"ip_domain", {}, false, json_into(out.ip_domain)},
      {"domain", {}, false, json_into(out.domain)},
      {"open_not_safe", {}, false, flexible_bool_into(out.open_not_safe)},
  };
  return read_json_record(node, "struct CustDomain", fields);
}

JsonReadResult read_ui_control(const JsonNode& node, UiControl& out) {
  // The camelCase key comes first because ui_control_json writes it; the snake_case one is
  // accepted too. For the record's own key in read_oss_config it is the other way round.
  const JsonField fields[] = {
      {"showSupport", "show_support", false, flexible_bool_into(out.show_support)},
      {"showGiftCard", "show_gift_card", false, flexible_bool_into(out.show_gift_card)},
  };
  return read_json_record(node, "struct UiControl", fields);
}

}  // namespace

std::string default_api_path() { return "api/v1"; }

JsonReadResult read_vozivuv_version(const JsonNode& node, VozivuvVersion& out) {
  // Tested before the fields are read, so an array of 3 or 5 is reported by its length; an object
  // skips this test.
  if (node.is_array() && node.size() != 4) {
    return std::unexpected(node.fault(json_invalid_length(node.size(), "struct VozivuvVersion with 4 elements")));
  }
  return read_version_fields(node, out, {.allow_array = true});
}

TextResult<OssConfig> read_oss_config(std::string_view json_text) {
  auto document = parse_json_document(json_text);
  if (!document) return std::unexpected(document.error());
  OssConfig config;
  // Only domain must be present. Without the api_path key the struct's "api/v1" stays, and
  // optional members stay empty.
  const JsonField fields[] = {
      {"domain", {}, true, json_into(config.domain)},
      {"version", {}, false, optional_record_into(config.version, &read_version_object)},
      {"download", {}, false, json_into(config.download)},
      {"notes", {}, false, json_into(config.notes)},
      {"crisp_id", {}, false, json_into(config.crisp_id)},
      {"api_path", {}, false, json_into(config.api_path)},
      {"app_name_note", {}, false, json_into(config.app_name_note)},
      {"invite_code", {}, false, json_into(config.invite_code)},
      {"cust_domain", {}, false, optional_record_into(config.cust_domain, &read_cust_domain)},
      {"ui_control", "uiControl", false, optional_record_into(config.ui_control, &read_ui_control)},
  };
  // The fields are stored straight into config, which may be half filled after a failure, so only
  // the error is returned then.
  if (auto read = read_json_record(document->node(), "struct OssConfig", fields); !read) {
    return std::unexpected(read.error());
  }
  return config;
}

Json vozivuv_version_json(const VozivuvVersion& version) {
  Json out = Json::object();
  out["windows"] = json_or_null(version.windows);
  out["macos"] = json_or_null(version.macos);
  out["android"] = json_or_null(version.android);
  out["ios"] = json_or_null(version.ios);
  return out;
}

Json ui_control_json(const UiControl& control) {
  Json out = Json::object();
  out["showSupport"] = control.show_support;
  out["showGiftCard"] = control.show_gift_card;
  return out;
}

Json oss_config_json(const OssConfig& config) {
  Json out = Json::object();
  out["domain"] = config.domain;
  // Both arms of the conditional need the type Json, hence the explicit null; the key is written
  // either way.
  out["version"] = config.version ? vozivuv_version_json(*config.version) : Json(nullptr);
  out["download"] = json_or_null(config.download);
  out["notes"] = json_or_null(config.notes);
  out["crisp_id"] = json_or_null(config.crisp_id);
  out["api_path"] = config.api_path;
  out["app_name_note"] = json_or_null(config.app_name_note);
  out["invite_code"] = json_or_null(config.invite_code);
  if (config.cust_domain) {
    Json cust = Json::object();
    cust["status"] = config.cust_domain->status;
    cust["ip_domain"] = config.cust_domain->ip_domain;
    cust["domain"] = config.cust_domain->domain;
    cust["open_not_safe"] = config.cust_domain->open_not_safe;
    out["cust_domain"] = std::move(cust);
  } else {
    out["cust_domain"] = nullptr;
  }
  out["ui_control"] = config.ui_control ? ui_control_json(*config.ui_control) : Json(nullptr);
  return out;
}

std::string write_oss_config(const OssConfig& config) { return json_to_text(oss_config_json(config)); }

}  // namespace pelio
