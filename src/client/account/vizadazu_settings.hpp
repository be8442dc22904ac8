#pragma once
// The saved record of the nesting parameters (geometry/nesting_parameters.hpp): the defaults, the one
// normalisation, and the typed value the client holds and sends with a Zudi Doda job.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_coerce.hpp"

namespace movra::client {

using ordered_json = nlohmann::ordered_json;

// Truth of a stored value: false, 0, null and empty texts, lists and maps are false; anything else true.
using common::json_truthy;

// The Zudi Doda nesting values as the client holds them: always a normalised record (the 17 keys in their
// fixed order, values as stored, Quick Nest applied). Only the normalisation makes one from JSON, so no
// holder normalises again; the job and the viewer receive to_json().
class ZudiDodaSettings {
 public:
  // The 17 defaults.
  ZudiDodaSettings();

  const ordered_json& to_json() const { return values_; }
  // The stored value of one key; null for a key the record does not hold.
  const ordered_json& value(const std::string& key) const;
  // The Zudi Doda gap as a number, read once by the normalisation from the stored number or decimal text;
  // nullopt when it is neither, or no finite number. The stored value itself stays as stored.
  std::optional<double> safety_gap_mm() const { return safety_gap_mm_; }

  bool operator==(const ZudiDodaSettings&) const = default;

 private:
  friend ZudiDodaSettings normalise_vizadazu_settings(const ordered_json& saved);
  explicit ZudiDodaSettings(ordered_json values);
  ordered_json values_;
  std::optional<double> safety_gap_mm_;
};

// A fresh record of the 17 defaults, in their fixed order.
ordered_json get_default_vizadazu_settings();

// The defaults, overridden by every default key that `saved` (when it is an object) holds, values taken as
// stored; no other key. With a true `quick_nest`, part-in-part and common line come out false.
ZudiDodaSettings normalise_vizadazu_settings(const ordered_json& saved = ordered_json());

}  // namespace movra::client
