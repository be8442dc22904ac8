/*
 * Estimates how strong a key is, words the refusal of a weak one, and computes the prints by which
 * keys can be found in running text. key_strength multiplies the length that counts by the log2 of
 * the alphabet, and both the yes/no check and the refusal text compare that one result with
 * MIN_KEY_BITS, so they cannot disagree. The print functions stand apart from the estimate: text
 * is folded first, then hashed. No state is kept between calls.
 */
#include "service/key_rule.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/numtext.hpp"

namespace movra::service {
namespace {

bool all_of(std::string_view s, bool (*in)(char)) { return std::all_of(s.begin(), s.end(), in); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool lower_hex(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }
bool upper_hex(char c) { return digit(c) || (c >= 'A' && c <= 'F'); }
bool alnum(char c) { return digit(c) || lower(c) || upper(c); }
bool printable(char c) { return c > ' ' && c < 0x7f; }

// The narrowest set is tried first and the first match wins, so the order matters: "1234" is also
// hex but counts as 10, and "abc" counts as 16, not 26. Hex of mixed case, such as "aB1", falls
// through to 62. An empty key gives 0, like one with a space.
int alphabet_of(std::string_view key) {
  if (key.empty() || !all_of(key, printable)) return 0;
  if (all_of(key, digit)) return 10;
  if (all_of(key, lower_hex) || all_of(key, upper_hex)) return 16;
  if (all_of(key, lower) || all_of(key, upper)) return 26;
  if (all_of(key, alnum)) return 62;
  return 94;
}

const char* alphabet_name(int alphabet) {
  switch (alphabet) {
    case 10:
      return "digits";
    case 16:
      return "hex digits";
    case 26:
      return "letters of one case";
    case 62:
      return "letters and digits";
    default:
      return "letters, digits and punctuation";
  }
}

// The length of the part the key repeats when it is that part written at least twice over (the last copy may
// be cut short), else the key's length. A key's own start and end may agree by chance; a whole repeat may not.
size_t repeated_part(std::string_view key) {
  const size_t n = key.size();
  if (n < 2) return n;
  std::vector<size_t> border(n, 0);  // prefix function
  for (size_t i = 1; i < n; ++i) {
    size_t k = border[i - 1];
    while (k > 0 && key[i] != key[k]) k = border[k - 1];
    if (key[i] == key[k]) ++k;
    border[i] = k;
  }
  // The longest border gives the shortest period: "abcabca" has border 4, so period 3, and 6 <= 7
  // counts it as 3. "abcdeabc" has border 3 and period 5, but 10 > 8, so all 8 characters count.
  const size_t period = n - border[n - 1];
  return period * 2 <= n ? period : n;
}

}  // namespace

KeyStrength key_strength(std::string_view key) {
  KeyStrength s;
  s.alphabet = alphabet_of(key);
  s.counted = repeated_part(key);
  // Alphabet 0 is kept away from log2, which would give minus infinity. 24 hex digits give exactly
  // 96 bits.
  s.bits = s.alphabet > 0 ? static_cast<double>(s.counted) * std::log2(static_cast<double>(s.alphabet)) : 0.0;
  return s;
}

bool meets_key_rule(std::string_view key) { return key_strength(key).bits >= MIN_KEY_BITS; }

std::optional<std::string> key_rule_refusal(std::string_view key) {
  const KeyStrength s = key_strength(key);
  if (s.bits >= MIN_KEY_BITS) return std::nullopt;
  const std::string rule =
      "a key needs at least 96 bits, counted as its length times log2 of the alphabet its characters draw from "
      "(digits 10, hex digits 16, letters of one case 26, letters and digits 62, with punctuation 94), such as 24 "
      "random hex digits or 17 random letters and digits";
  if (s.alphabet == 0)
    return "The key was not stored: a service key is printable ASCII without spaces (it travels whole in a header), "
           "and " +
           rule + ".";
  auto characters = [](size_t n) { return std::to_string(n) + (n == 1 ? " character" : " characters"); };
  const std::string counted = s.counted < key.size()
                                  ? characters(key.size()) + " repeating their first " + std::to_string(s.counted) +
                                        ", counted as " + std::to_string(s.counted) + ","
                                  : characters(key.size());
  return "The key is too weak to store: " + counted + " from " + alphabet_name(s.alphabet) + " (" +
         std::to_string(s.alphabet) + " symbols) give " + common::format_g(s.bits, 3) + " bits; " + rule + ".";
}

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (upper(c)) c = static_cast<char>(c - 'A' + 'a');
  return out;
}

uint32_t key_print(std::string_view text) {
  // Unsigned arithmetic wraps modulo 2^32, which rolling relies on.
  uint32_t h = 0;
  for (unsigned char c : text) h = h * PRINT_BASE + c;
  return h;
}

// PRINT_BASE to the power n - 1, wrapped the same way; 1 when n is 0 or 1.
uint32_t roll_factor(size_t n) {
  uint32_t f = 1;
  for (size_t i = 1; i < n; ++i) f *= PRINT_BASE;
  return f;
}

}  // namespace movra::service
