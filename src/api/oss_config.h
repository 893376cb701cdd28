#pragma once
// The remote configuration the operators publish on object storage, and the records nested in
// it. One reader (strict keys, a field given twice refused, the lenient switches) and one written
// form: compact JSON, keys in field order, every key present, absent values as null.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/app_error.h"
#include "utils/json_strict.h"

namespace pelio {

// The published client version per platform; also the argument of the update check.
struct VozivuvVersion {
  std::optional<std::string> windows;
  std::optional<std::string> macos;
  std::optional<std::string> android;
  std::optional<std::string> ios;
  bool operator==(const VozivuvVersion&) const = default;
};

// The custom domain reached through domain masking.
struct CustDomain {
  bool status = false;
  std::string ip_domain;
  std::string domain;
  bool open_not_safe = false;
  bool operator==(const CustDomain&) const = default;
};

// UI switches; a switch that is missing is on.
struct UiControl {
  bool show_support = true;
  bool show_gift_card = true;
  bool operator==(const UiControl&) const = default;
};

struct OssConfig {
  std::vector<std::string> domain;  // candidate API bases, in order
  std::optional<VozivuvVersion> version;
  std::optional<std::string> download;
  std::optional<std::string> notes;
  std::optional<std::string> crisp_id;
  std::string api_path = "api/v1";
  std::optional<std::string> app_name_note;
  std::optional<std::string> invite_code;
  std::optional<CustDomain> cust_domain;
  std::optional<UiControl> ui_control;
  bool operator==(const OssConfig&) const = default;
};

// The API path when the configuration names none.
std::string default_api_path();

// The reader's error text on refusal (with line and column).
TextResult<OssConfig> read_oss_config(std::string_view json_text);
std::string write_oss_config(const OssConfig& config);
Json oss_config_json(const OssConfig& config);

// Both accept the object form and the array of four strings or nulls; the error is the
// reader's text.
JsonReadResult read_vozivuv_version(const JsonNode& node, VozivuvVersion& out);
Json vozivuv_version_json(const VozivuvVersion& version);
Json ui_control_json(const UiControl& control);

}  // namespace pelio
