#pragma once
// The 17 nesting parameters: their defaults and the one normalisation every reader applies.
#include <string>

#include <nlohmann/json.hpp>

namespace movra::client {

using ordered_json = nlohmann::ordered_json;

// Truth of a stored value: false, 0, null and empty texts, lists and maps are false; anything else true.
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
      return !v.template get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

// A fresh record of the 17 defaults, in their fixed order.
ordered_json get_default_vizadazu_settings();

// The defaults, overridden by every default key that `saved` (when it is an object) holds, values taken as
// stored; no other key. With a true `quick_nest`, part-in-part and common line come out false.
ordered_json normalise_vizadazu_settings(const ordered_json& saved = ordered_json());

}  // namespace movra::client
