#include "common/numtext.hpp"
#include "common/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace movra::common {

namespace {

std::string special(double x) {
  if (std::isnan(x)) return "nan";
  return x < 0 ? "-inf" : "inf";
}

}  // namespace

std::string repr_float(double x) {
  if (!std::isfinite(x)) return special(x);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like "-1.2345e-05"; split into sign, digits and exponent.
  bool neg = !sci.empty() && sci[0] == '-';
  std::string body = neg ? sci.substr(1) : sci;
  auto epos = body.find('e');
  std::string mant = body.substr(0, epos);
  int exp10 = std::atoi(body.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  int decpt = exp10 + 1;  // position of the decimal point relative to the digit string
  std::string out = neg ? "-" : "";
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
      out += digits;
      out.append(static_cast<size_t>(decpt) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<size_t>(decpt));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  int e = decpt - 1;
  out += e < 0 ? "e-" : "e+";
  int ae = std::abs(e);
  if (ae < 10) out += '0';
  out += std::to_string(ae);
  return out;
}

std::string format_g(double x, int precision) {
  if (!std::isfinite(x)) return special(x);
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, precision);
  return std::string(buf, res.ptr);
}

std::string format_fixed(double x, int decimals) {
  if (!std::isfinite(x)) return special(x);
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) return repr_float(x);
  return std::string(buf, res.ptr);
}

double round_half_even(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits == 0) return std::nearbyint(x);
  // Correctly rounded decimal text of the exact value, then read back: the same as rounding the exact value.
  std::string t = format_fixed(x, ndigits);
  double r = x;
  std::from_chars(t.data(), t.data() + t.size(), r);
  return r;
}

namespace {}  // namespace

bool parse_double(const std::string& text, double& out) {
  std::string t = strip_ascii(text);
  if (t.empty()) return false;
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (*first == '+') ++first;
  if (first == last || (first != t.data() && *first == '-')) return false;
  double v = 0;
  auto res = std::from_chars(first, last, v, std::chars_format::general);
  if (res.ec != std::errc() || res.ptr != last) return false;
  out = v;
  return true;
}

bool parse_int(const std::string& text, long long& out) {
  std::string t = strip_ascii(text);
  if (t.empty()) return false;
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (*first == '+') ++first;
  if (first == last || (first != t.data() && *first == '-')) return false;
  long long v = 0;
  auto res = std::from_chars(first, last, v);
  if (res.ec != std::errc() || res.ptr != last) return false;
  out = v;
  return true;
}

}  // namespace movra::common
