/*
 * Serialises JSON values into a string under a JsonStyle, which sets indent, separators, key order
 * and escaping. dump_value walks the value recursively and passes keys and texts to append_string,
 * which repairs invalid UTF-8 on the way through decode_utf8. The file functions add loading in
 * the file's key order and saving in the state layout.
 */
#include "common/json_io.hpp"

#include <algorithm>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/numtext.hpp"

namespace movra::common {

// The fields are set by position: indent, item separator, key separator, sort_keys, ensure_ascii.
// Reordering JsonStyle would silently change these layouts.
JsonStyle settings_style() { return JsonStyle{2, ",", ": ", false, false}; }
JsonStyle state_style() { return JsonStyle{2, ",", ": ", true, false}; }
JsonStyle compact_style() { return JsonStyle{-1, ",", ":", false, false}; }
JsonStyle request_style() { return JsonStyle{-1, ", ", ": ", false, true}; }

namespace {

void append_hex4(std::string& out, unsigned v) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  for (int s = 12; s >= 0; s -= 4) out += hex[(v >> s) & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes come back as U+FFFD, one byte consumed. Overlong forms,
// surrogates and code points above U+10FFFF are invalid too: a JSON reader refuses them.
unsigned decode_utf8(const std::string& s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; 0 marks a continuation byte or another byte that
  // cannot start a sequence. The next test also catches a sequence cut off by the end of the text.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cc >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The smallest code point each length may encode, indexed by length. The bytes C0 80 decode to
  // 0, below 0x80, so they are refused as overlong; the 80 left over is then refused on its own,
  // giving two replacements.
  static constexpr unsigned kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(len);
  return cp;
}

void append_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      default:
        break;
    }
    // Control characters without a short escape must still be escaped, whatever the style.
    if (c < 0x20) {
      append_hex4(out, c);
      ++i;
    } else if (c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (!ensure_ascii) {
      size_t start = i;
      unsigned cp = decode_utf8(s, i);
      // A genuine U+FFFD in the text takes three bytes, so an advance of only one byte tells a
      // decoding failure from it.
      if (cp == 0xFFFD && i == start + 1)  // a stray byte: written raw it would make the file unreadable
        out += "\xEF\xBF\xBD";
      else
        out.append(s, start, i - start);
    } else {
      unsigned cp = decode_utf8(s, i);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        append_hex4(out, 0xD800 + (cp >> 10));
        append_hex4(out, 0xDC00 + (cp & 0x3FF));
      } else {
        append_hex4(out, cp);
      }
    }
  }
  out += '"';
}

template <class J>
void dump_value(std::string& out, const J& v, const JsonStyle& st, int level) {
  // Starts a new line indented for the given depth. Callers test for `indent >= 0` first, since a
  // negative indent means one line.
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<size_t>(st.indent * lvl), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<long long>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<unsigned long long>());
      return;
    case nlohmann::json::value_t::number_float: {
      double d = v.template get<double>();
      // These words are not standard JSON, so a strict parser will refuse a text that holds them.
      if (std::isnan(d))
        out += "NaN";
      else if (std::isinf(d))
        out += d < 0 ? "-Infinity" : "Infinity";
      else
        out += repr_float(d);
      return;
    }
    case nlohmann::json::value_t::string:
      append_string(out, v.template get_ref<const std::string&>(), st.ensure_ascii);
      return;
    case nlohmann::json::value_t::array: {
      // Empty lists, like empty objects below, stay closed up even in indented layouts.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += st.indent >= 0 ? std::string(",") : st.item_sep;
        first = false;
        if (st.indent >= 0) newline(level + 1);
        dump_value(out, item, st, level + 1);
      }
      if (st.indent >= 0) newline(level);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      // Pointers into `v`, so sorting moves no values and leaves the source order alone.
      std::vector<std::pair<const std::string*, const J*>> items;
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      // Compares keys byte by byte, so upper case sorts before lower case. It matters for
      // ordered_json; plain json already iterates in key order.
      if (st.sort_keys)
        std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (auto& [k, val] : items) {
        if (!first) out += st.indent >= 0 ? std::string(",") : st.item_sep;
        first = false;
        if (st.indent >= 0) newline(level + 1);
        append_string(out, *k, st.ensure_ascii);
        out += st.key_sep;
        dump_value(out, *val, st, level + 1);
      }
      if (st.indent >= 0) newline(level);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
  }
}

}  // namespace

std::string dump_json(const ordered_json& value, const JsonStyle& style) {
  std::string out;
  dump_value(out, value, style, 0);
  return out;
}

std::string dump_json(const json& value, const JsonStyle& style) {
  std::string out;
  dump_value(out, value, style, 0);
  return out;
}

// Returns ordered_json so that a file loaded, changed and dumped again keeps its key order.
ordered_json load_json_file(const std::filesystem::path& path) {
  return ordered_json::parse(read_file(path, 512u << 20));
}

void save_state_file(const std::filesystem::path& path, const json& value) {
  write_file_atomic(path, dump_json(value, state_style()), true);
}

}  // namespace movra::common
