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

// Extras of the float text grammar that some readers accept on top of the plain decimal.
struct ParseDoubleOptions {
  bool underscores = false;         // a single "_" between two digits ("1_000")
  bool out_of_range_limit = false;  // "1e400" reads as infinity and "1e-400" as 0 instead of failing
};
inline constexpr ParseDoubleOptions FLOAT_TEXT_EXTRAS{true, true};

// Reads a plain decimal with optional sign and surrounding blanks ("inf" and "nan" included); false on
// anything else.
bool parse_double(const std::string& text, double& out, const ParseDoubleOptions& options = {});
bool parse_int(const std::string& text, long long& out);

}  // namespace movra::common
