/*
 * Reads a multipart form in one forward pass over a body already in memory. The boundary taken
 * from the Content-Type is what parse_multipart searches for: it goes from delimiter to delimiter,
 * reads the header lines of a part and takes the bytes up to the next delimiter as its content.
 * Contents are not copied, so the body must outlive the parts.
 */
#include "service/http/multipart.hpp"

#include <cctype>

#include "service/http/http_message.hpp"

namespace movra::service::http {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// `key=value` or `key="value"` parameters after the first `;` of a header value.
std::optional<std::string> parameter(std::string_view value, std::string_view key) {
  size_t i = value.find(';');
  if (i == std::string_view::npos) return std::nullopt;
  ++i;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) ++i;
    const size_t name_start = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    const std::string_view name = trim(value.substr(name_start, i - name_start));
    // A name without `=` is passed over; i stays on the `;`, which the next round skips.
    if (i >= value.size() || value[i] == ';') continue;
    ++i;  // '='
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string out;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        // A backslash makes the next character literal, so "a\"b" yields a"b and the escaped quote
        // does not end the value.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
      if (i < value.size()) ++i;  // the closing quote
      while (i < value.size() && value[i] != ';') ++i;
    } else {
      const size_t v_start = i;
      while (i < value.size() && value[i] != ';') ++i;
      out = std::string(trim(value.substr(v_start, i - v_start)));
    }
    if (iequals(name, key)) return out;
  }
  return std::nullopt;
}

}  // namespace

bool is_multipart_form(std::string_view content_type) {
  const std::string_view type = trim(content_type.substr(0, content_type.find(';')));
  return iequals(type, "multipart/form-data");
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  if (!is_multipart_form(content_type)) return std::nullopt;
  auto b = parameter(content_type, "boundary");
  if (!b || b->empty() || b->size() > 200) return std::nullopt;
  return b;
}

std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view body, std::string_view boundary,
                                                          size_t max_parts, bool* too_many) {
  if (too_many) *too_many = false;
  if (boundary.empty()) return std::nullopt;
  const std::string delimiter = "--" + std::string(boundary);
  // The line break before a delimiter belongs to the delimiter, not to the content: with boundary
  // X, `abc\r\n--X` gives the content abc.
  const std::string next_delimiter = "\r\n" + delimiter;
  std::vector<MultipartPart> parts;
  // The first delimiter may follow a preamble.
  size_t at;
  if (body.substr(0, delimiter.size()) == delimiter) {
    at = delimiter.size();
  } else {
    const size_t found = body.find(next_delimiter);
    if (found == std::string_view::npos) return std::nullopt;
    at = found + next_delimiter.size();
  }
  for (;;) {
    // `at` never passes body.size(), beyond which substr would throw. At the very end substr gives
    // an empty view, so a body cut off here fails the line break check below.
    if (body.substr(at, 2) == "--") return parts;  // the closing delimiter
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
    // Tested after the closing delimiter, so a form of exactly max_parts parts is accepted: with a
    // limit of 2, only the line that opens a third part fails.
    if (parts.size() >= max_parts) {
      if (too_many) *too_many = true;
      return std::nullopt;
    }
    MultipartPart part;
    bool disposition = false;
    for (;;) {
      const size_t eol = body.find("\r\n", at);
      if (eol == std::string_view::npos) return std::nullopt;
      const std::string_view line = body.substr(at, eol - at);
      at = eol + 2;
      if (line.empty()) break;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      const std::string_view name = trim(line.substr(0, colon));
      const std::string_view value = trim(line.substr(colon + 1));
      if (iequals(name, "Content-Disposition")) {
        if (!iequals(trim(value.substr(0, value.find(';'))), "form-data")) return std::nullopt;
        auto n = parameter(value, "name");
        if (!n) return std::nullopt;
        part.name = *n;
        part.filename = parameter(value, "filename").value_or("");
        disposition = true;
      } else if (iequals(name, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    if (!disposition) return std::nullopt;
    // The search starts right after the blank line. For an empty part the line break of the next
    // delimiter stands at `at` itself, which gives a content of length 0.
    const size_t end = body.find(next_delimiter, at);
    if (end == std::string_view::npos) return std::nullopt;
    part.content = body.substr(at, end - at);
    parts.push_back(std::move(part));
    at = end + next_delimiter.size();
  }
}

}  // namespace movra::service::http
