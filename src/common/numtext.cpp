/*
 * Writes and reads numbers with std::to_chars and std::from_chars, which ignore the locale. The
 * writers share one spelling for non-finite values, and rounding goes through the fixed-decimal
 * text and back. The readers trim blanks, handle a leading plus themselves and demand that the
 * whole text is used; they set `out` only on success.
 */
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
  // NaN must be tested first: it compares false with 0 and would come out as "inf".
  if (std::isnan(x)) return "nan";
  return x < 0 ? "-inf" : "inf";
}

}  // namespace

std::string repr_float(double x) {
  if (!std::isfinite(x)) return special(x);
  char buf[64];
  // Without a precision, to_chars yields the fewest digits that read back to the same double. The
  // code below only rearranges those digits.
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
  // For 12.5 the text is "1.25e+01", so the digits are "125" and the point falls after 2 of them.
  int decpt = exp10 + 1;  // position of the decimal point relative to the digit string
  std::string out = neg ? "-" : "";
  // 0.0001 has decpt -3 and is written out; 0.00001 has -4 and becomes "1e-05". At the other end
  // 1e15 has 16 and is written out, while 1e16 has 17 and becomes "1e+16".
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
      out += digits;
      // The digits end before the decimal point, so zeros fill the gap: 1200 has digits "12" and
      // decpt 4, giving "1200.0".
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
  // The text did not fit the buffer, which takes a very large `decimals`; the shortest form is
  // returned instead.
  if (res.ec != std::errc()) return repr_float(x);
  return std::string(buf, res.ptr);
}

double round_half_even(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  // Uses the current rounding mode, by default ties to even: 2.5 gives 2 and 3.5 gives 4.
  if (ndigits == 0) return std::nearbyint(x);
  // Correctly rounded decimal text of the exact value, then read back: the same as rounding the exact value.
  std::string t = format_fixed(x, ndigits);
  double r = x;
  std::from_chars(t.data(), t.data() + t.size(), r);
  return r;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Drops underscores that each stand alone between two digits; false when any other underscore is present.
bool strip_digit_underscores(std::string& t) {
  if (t.find('_') == std::string::npos) return true;
  std::string kept;
  kept.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '_') {
      kept += t[i];
      continue;
    }
    // Neighbours are looked up in the original text, so "1__0" fails at its first underscore, and
    // "_1", "1_" and "1_e5" fail too.
    if (i == 0 || i + 1 >= t.size() || !is_digit(t[i - 1]) || !is_digit(t[i + 1])) return false;
  }
  t = std::move(kept);
  return true;
}

// A decimal that from_chars found out of range: does it lie above the largest double or below the smallest?
// The magnitude is the position of the first significant digit plus the exponent.
bool overflows(const char* first, const char* last) {
  // Stays 0 while the first non-zero digit lies before the point, since its power is known only
  // once the integer digits are counted. Digits after the point give -1 or lower.
  long long lead = 0;  // power of ten of the first non-zero digit
  bool seen_point = false, seen_digit = false;
  long long int_digits = 0, zeros_after_point = 0;
  const char* p = first;
  for (; p != last && (is_digit(*p) || *p == '.'); ++p) {
    if (*p == '.') {
      seen_point = true;
    } else if (!seen_digit && *p == '0') {
      if (seen_point) ++zeros_after_point;
    } else {
      if (!seen_digit) {
        seen_digit = true;
        lead = seen_point ? -(zeros_after_point + 1) : 0;
      }
      if (!seen_point) ++int_digits;
    }
  }
  if (seen_digit && lead == 0) lead = int_digits - 1;
  long long exp = 0;
  if (p != last && (*p == 'e' || *p == 'E')) {
    ++p;
    bool neg = false;
    if (p != last && (*p == '+' || *p == '-')) neg = *p++ == '-';
    for (; p != last && is_digit(*p); ++p)
      if (exp < 1'000'000'000) exp = exp * 10 + (*p - '0');
    if (neg) exp = -exp;
  }
  // The sign is enough because the number is known to be out of range. "123e400" gives 2 + 400, an
  // overflow; "0.001e-400" gives -3 - 400, an underflow.
  return lead + exp > 0;
}

}  // namespace

bool parse_double(const std::string& text, double& out, const ParseDoubleOptions& options) {
  std::string t = strip_ascii(text);
  if (t.empty()) return false;
  if (options.underscores && !strip_digit_underscores(t)) return false;
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (*first == '+') ++first;
  // from_chars accepts a minus but no plus, so the plus was skipped by hand. Without this test
  // "+-5" would read as -5.
  if (first == last || (first != t.data() && *first == '-')) return false;
  double v = 0;
  auto res = std::from_chars(first, last, v, std::chars_format::general);
  // The whole text must have been consumed, so "1e400x" still fails with the limit option on.
  if (res.ec == std::errc::result_out_of_range && res.ptr == last && options.out_of_range_limit) {
    const bool negative = *first == '-';
    const char* digits = negative ? first + 1 : first;
    const double magnitude = overflows(digits, last) ? HUGE_VAL : 0.0;
    // The sign is kept for zero as well: "-1e-400" gives -0.0.
    out = negative ? -magnitude : magnitude;
    return true;
  }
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
  // Refuses trailing characters and values outside long long alike: "12.0" stops at the point and
  // fails.
  if (res.ec != std::errc() || res.ptr != last) return false;
  out = v;
  return true;
}

}  // namespace movra::common
