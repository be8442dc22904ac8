#include "client/account/vizadazu_settings.hpp"

#include <cmath>

#include "common/numtext.hpp"
#include "geometry/nesting_parameters.hpp"

namespace movra::client {

namespace {

ordered_json default_value(const geometry::NestingParameter& p) {
  switch (p.kind) {
    case geometry::ParameterKind::real:
      return p.default_number;
    case geometry::ParameterKind::whole:
      return static_cast<long long>(p.default_number);
    case geometry::ParameterKind::truth:
      return p.default_number != 0;
    case geometry::ParameterKind::text:
      return p.default_text;
    case geometry::ParameterKind::optional_whole:
      break;
  }
  return nullptr;
}

std::optional<double> finite_gap(const ordered_json& gap) {
  double v = 0;
  if (gap.is_number())
    v = gap.get<double>();
  else if (!gap.is_string() || !common::parse_double(gap.get<std::string>(), v))
    return std::nullopt;
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

ZudiDodaSettings::ZudiDodaSettings() : ZudiDodaSettings(get_default_vizadazu_settings()) {}

ZudiDodaSettings::ZudiDodaSettings(ordered_json values)
    : values_(std::move(values)), safety_gap_mm_(finite_gap(value(geometry::nesting_parameter::safety_gap_mm.key))) {}

const ordered_json& ZudiDodaSettings::value(const std::string& key) const {
  static const ordered_json none;
  const auto it = values_.find(key);
  return it == values_.end() ? none : *it;
}

ordered_json get_default_vizadazu_settings() {
  ordered_json d = ordered_json::object();
  for (const geometry::NestingParameter& p : geometry::NESTING_PARAMETERS) d[p.key] = default_value(p);
  return d;
}

ZudiDodaSettings normalise_vizadazu_settings(const ordered_json& saved) {
  ordered_json out = get_default_vizadazu_settings();
  if (saved.is_object()) {
    for (auto it = out.begin(); it != out.end(); ++it) {
      auto found = saved.find(it.key());
      if (found != saved.end()) it.value() = *found;
    }
  }
  if (json_truthy(out[geometry::nesting_parameter::quick_nest.key]))
    for (const geometry::NestingParameter& p : geometry::NESTING_PARAMETERS)
      if (p.quick_nest_off) out[p.key] = false;
  return ZudiDodaSettings(std::move(out));
}

}  // namespace movra::client
