/*
 * Reads loosely typed JSON values as whole numbers, reals or text by switching on the stored type.
 * One template per reading serves both the sorted and the ordered JSON class, and the overloads at
 * the end only forward to it. The two numeric readings return nothing when a value does not fit,
 * while the text reading has a result for every type.
 */
#include "common/json_coerce.hpp"

#include <cmath>
#include <limits>

#include "common/json_io.hpp"
#include "common/numtext.hpp"

namespace movra::common {

namespace {

// Accepts blanks, one optional sign, at least one digit, then blanks up to the end. " -7 " passes;
// "12.0" stops at the point and fails, as do "" and "+".
bool decimal_digits_only(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  return digits > 0 && i == text.size();
}

template <class J>
std::optional<long long> whole_number(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return v.template get<bool>() ? 1 : 0;
    case nlohmann::json::value_t::number_integer:
      return v.template get<long long>();
    case nlohmann::json::value_t::number_unsigned: {
      const unsigned long long u = v.template get<unsigned long long>();
      // An unsigned value can reach 2^64 - 1, so anything above 2^63 - 1 is refused here instead
      // of turning negative in the cast.
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
      return static_cast<long long>(u);
    }
    case nlohmann::json::value_t::number_float: {
      // Cut before the range test: 9.9 gives 9 and -0.5 gives 0. NaN and infinities pass through
      // trunc and are refused below.
      const double d = std::trunc(v.template get<double>());
      // 2^63 itself does not fit; the bounds are exact doubles.
      if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
      return static_cast<long long>(d);
    }
    case nlohmann::json::value_t::string: {
      const std::string& s = v.template get_ref<const std::string&>();
      long long out = 0;
      // The first test settles the form, the second the range: "9223372036854775808" is all digits
      // but too large for parse_int, so it gives none.
      if (!decimal_digits_only(s) || !parse_int(s, out)) return std::nullopt;
      return out;
    }
    default:
      return std::nullopt;
  }
}

template <class J>
std::optional<double> real(const J& v, const ParseDoubleOptions& options) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return v.template get<bool>() ? 1.0 : 0.0;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers beyond 2^53 may be rounded to the nearest double.
      return v.template get<double>();
    case nlohmann::json::value_t::string: {
      double out = 0.0;
      if (!parse_double(v.template get_ref<const std::string&>(), out, options)) return std::nullopt;
      return out;
    }
    default:
      return std::nullopt;
  }
}

template <class J>
std::string text(const J& v, bool null_as_empty) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return null_as_empty ? "" : "None";
    case nlohmann::json::value_t::boolean:
      return v.template get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.template get<long long>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.template get<unsigned long long>());
    case nlohmann::json::value_t::number_float:
      return repr_float(v.template get<double>());
    case nlohmann::json::value_t::string:
      return v.template get<std::string>();
    default:
      // Inside a list or object the JSON spellings apply, unlike at the top level: a lone true
      // gives "True", but [1, null, true] gives "[1, null, true]".
      return dump_json(v, JsonStyle{-1, ", ", ": ", false, false});
  }
}

}  // namespace

std::optional<long long> json_whole_number(const nlohmann::json& v) { return whole_number(v); }
std::optional<long long> json_whole_number(const nlohmann::ordered_json& v) { return whole_number(v); }
std::optional<double> json_real(const nlohmann::json& v, const ParseDoubleOptions& options) { return real(v, options); }
std::optional<double> json_real(const nlohmann::ordered_json& v, const ParseDoubleOptions& options) {
  return real(v, options);
}
std::string json_text(const nlohmann::json& v, bool null_as_empty) { return text(v, null_as_empty); }
std::string json_text(const nlohmann::ordered_json& v, bool null_as_empty) { return text(v, null_as_empty); }

}  // namespace movra::common
