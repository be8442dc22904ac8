#pragma once
// The saved record of the nesting parameters (geometry/nesting_parameters.hpp): the defaults and the one
// normalisation every reader applies.
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_coerce.hpp"

namespace movra::client {

using ordered_json = nlohmann::ordered_json;

// Truth of a stored value: false, 0, null and empty texts, lists and maps are false; anything else true.
using common::json_truthy;

// A fresh record of the 17 defaults, in their fixed order.
ordered_json get_default_vizadazu_settings();

// The defaults, overridden by every default key that `saved` (when it is an object) holds, values taken as
// stored; no other key. With a true `quick_nest`, part-in-part and common line come out false.
ordered_json normalise_vizadazu_settings(const ordered_json& saved = ordered_json());

}  // namespace movra::client
