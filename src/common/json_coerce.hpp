#pragma once
// Lenient readings of JSON values that came from settings files and service replies, one copy for every module.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/numtext.hpp"

namespace movra::common {

// Truth of a value: false for null, false, 0, 0.0, "", [] and {}; anything else is true (the text "false" too).
template <class J>
bool json_truthy(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::boolean:
      return v.template get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.template get<long long>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return v.template get<unsigned long long>() != 0;
    case nlohmann::json::value_t::number_float:
      return v.template get<double>() != 0.0;
    case nlohmann::json::value_t::string:
      return !v.template get_ref<const typename J::string_t&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

// The member `key` of an object; a null value when `object` is no object or lacks it.
template <class J>
const J& json_member(const J& object, const char* key) {
  static const J absent;
  if (!object.is_object()) return absent;
  auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

// Whole number: an integer as it is, a real cut toward zero, true/false as 1/0, or text of an optional sign and
// decimal digits with blanks around it ("12.0" as text is none). None for anything else or out of range.
std::optional<long long> json_whole_number(const nlohmann::json& v);
std::optional<long long> json_whole_number(const nlohmann::ordered_json& v);

// Real: a number, true/false as 1/0, or decimal or exponent text with blanks around it. "inf" and "nan" are read;
// callers that need a finite value test it themselves. `options` adds the float-text extras.
std::optional<double> json_real(const nlohmann::json& v, const ParseDoubleOptions& options = {});
std::optional<double> json_real(const nlohmann::ordered_json& v, const ParseDoubleOptions& options = {});

// Text of a value: a text as it is; null as "None", or "" with `null_as_empty`; true/false as "True"/"False";
// numbers as their General number texts; lists and objects as one-line JSON.
std::string json_text(const nlohmann::json& v, bool null_as_empty = false);
std::string json_text(const nlohmann::ordered_json& v, bool null_as_empty = false);

}  // namespace movra::common
