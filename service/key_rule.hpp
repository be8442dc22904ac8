#pragma once
// How strong a service key is, by one estimate: its length times log2 of the alphabet its characters draw from
// (digits 10, hex digits of one case 16, letters of one case 26, letters and digits 62, with punctuation 94).
// A key that only repeats a shorter part of itself ("0000...", "abab...") counts as that part. Keys are stored
// only from MIN_KEY_BITS up; they hold printable ASCII without spaces, as a header value carries them whole.
//
// The request log finds keys by a print of the key with letters lower-cased: a polynomial hash over its bytes
// that a log can roll along any text, checked against the key's stored hash where it matches.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace movra::service {

inline constexpr double MIN_KEY_BITS = 96.0;

struct KeyStrength {
  int alphabet = 0;    // 10, 16, 26, 62 or 94; 0 for a key with a character outside printable ASCII or a space
  size_t counted = 0;  // characters counted: the key's length, or that of the part it repeats
  double bits = 0.0;   // counted * log2(alphabet)
};

KeyStrength key_strength(std::string_view key);
bool meets_key_rule(std::string_view key);
// Why a key may not be stored, naming the rule; nothing for a key that meets it.
std::optional<std::string> key_rule_refusal(std::string_view key);

// ASCII letters lower-cased, everything else kept.
std::string folded(std::string_view text);
// The rolling print of `text` as it stands (fold it first); `roll_factor(n)` is what the first of `n` bytes
// weighs in it, for taking that byte out as the window moves on.
uint32_t key_print(std::string_view text);
uint32_t roll_factor(size_t n);
inline constexpr uint32_t PRINT_BASE = 16777619u;

// What the request log knows of the stored keys: for the keys of each length, their folded prints and the
// SHA-256 of their folded text; and the plain hashes of keys stored before they were measured (their length is
// not known until they are next used, so only a whole field or a whole token of one is found).
struct KeyMarks {
  struct Length {
    size_t length = 0;
    uint32_t factor = 0;  // roll_factor(length)
    std::unordered_multimap<uint32_t, std::string> folded_hash_by_print;
  };
  std::vector<Length> lengths;
  std::unordered_set<std::string> unmeasured;
};

}  // namespace movra::service
