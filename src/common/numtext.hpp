#pragma once
// Locale-independent number texts shared by every module that writes numbers for people or files.
#include <string>

namespace movra::common {

// Shortest text that reads back to the same double, ".0" kept on integral values, exponent form outside
// 1e-4 <= |x| < 1e16 ("1e-05", "1e+16"); "inf", "-inf", "nan".
std::string repr_float(double x);

// printf "%.<precision>g" in the C locale.
std::string format_g(double x, int precision = 6);

// printf "%.<decimals>f" in the C locale (the exact binary value is rounded: 2.675 -> "2.67").
std::string format_fixed(double x, int decimals);

// Round to `ndigits` decimals, ties (of the exact binary value) to even, as a double.
double round_half_even(double x, int ndigits = 0);

// Reads a plain decimal with optional sign and surrounding blanks; false on anything else.
bool parse_double(const std::string& text, double& out);
bool parse_int(const std::string& text, long long& out);

}  // namespace movra::common
