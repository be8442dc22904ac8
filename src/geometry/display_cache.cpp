// The display geometry cache: the flattened parts of one SVG's exact bytes at one tolerance, beside it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "common/atomic_file.hpp"
#include "common/numtext.hpp"
#include "common/sha256.hpp"
#include "geometry/svg_reader.hpp"

namespace movra::geometry {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// The suffix follows the full file name, so sources that differ only in their extension get
// separate caches.
FilePath _display_cache_path(const FilePath& svg_path) {
  return svg_path.parent_path() / (svg_path.filename().string() + DISPLAY_CACHE_SUFFIX);
}

std::string _source_sha256(const FilePath& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program another thread starts meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw common::FileError("Cannot open " + path.string() + ": " + std::strerror(errno));
  common::Sha256 digest;
  std::vector<char> block(size_t{1} << 20);
  while (true) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before the close, which may change errno.
      const std::string msg = "Cannot read " + path.string() + ": " + std::strerror(errno);
      ::close(fd);
      throw common::FileError(msg);
    }
    // Zero bytes mean the end of the file; an empty file yields the digest of no bytes.
    if (n == 0) break;
    digest.update(block.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return digest.hex_digest();
}

namespace {

// JSON string as a compact writer with raw UTF-8 writes it.
void append_json_string(std::string& out, const std::string& s) {
  out += '"';
  // The bytes must be unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be negative
  // and fall into the control-character branch below.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Appends one contour and, by recursion, its children. The key order and the lack of optional keys
// are an agreement with FastCacheReader::contour: change one without the other and each load drops
// to the slower general reading.
void append_contour(std::string& out, const Contour& c) {
  out += "{\"source\":";
  out += std::to_string(c.source);
  out += ",\"element_index\":";
  out += std::to_string(c.element_index);
  out += ",\"subpath_index\":";
  out += std::to_string(c.subpath_index);
  out += ",\"metadata\":{";
  bool first = true;
  for (const auto& [k, v] : c.metadata.entries()) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, k);
    out += ':';
    append_json_string(out, v);
  }
  out += "},\"depth\":";
  out += std::to_string(c.depth);
  out += ",\"role\":";
  append_json_string(out, c.role);
  out += ",\"role_reason\":";
  append_json_string(out, c.role_reason);
  out += ",\"points\":[";
  first = true;
  for (const Point& p : c.points) {
    if (!first) out += ',';
    first = false;
    out += '[';
    out += common::repr_float(p.x);
    out += ',';
    out += common::repr_float(p.y);
    out += ']';
  }
  out += "],\"children\":[";
  first = true;
  for (const auto& child : c.children) {
    if (!first) out += ',';
    first = false;
    append_contour(out, *child);
  }
  out += "]}";
}

// Reads blanks, an optional sign and decimal digits, and nothing else: " -12 " gives -12, while
// "", "+" and "1.0" fail. out is written only on success.
bool strict_int(const std::string& text, long long& out) {
  size_t b = 0, e = text.size();
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  if (b == e) return false;
  size_t i = b;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  if (i == e) return false;
  long long v = 0;
  for (; i < e; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    // Tested before the multiplication, since signed overflow is undefined. The largest value ends
    // in 7, so with that value's leading digits in v a 7 passes and an 8 is refused.
    if (v > (LLONG_MAX - (text[i] - '0')) / 10) return false;
    v = v * 10 + (text[i] - '0');
  }
  out = negative ? -v : v;
  return true;
}

// The general reading's integer: fractions are cut towards zero (2.9 gives 2), booleans count as 1
// or 0, and text goes through strict_int. Anything else throws, which the load turns into no
// result.
long long as_int(const ordered_json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(LLONG_MAX)) throw std::out_of_range("integer out of range");
    return static_cast<long long>(u);
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // Casting a double outside the range of long long is undefined, so the limit is tested first;
    // 9.2e18 lies just below 2^63.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw std::invalid_argument("not an integer");
    return static_cast<long long>(d);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  long long out;
  if (v.is_string() && strict_int(v.get_ref<const std::string&>(), out)) return out;
  throw std::invalid_argument("not an integer");
}

// Takes numbers, booleans as 1 or 0, and text that parse_double accepts; null, lists and objects
// throw.
double as_float(const ordered_json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  double out;
  if (v.is_string() && common::parse_double(v.get_ref<const std::string&>(), out)) return out;
  throw std::invalid_argument("not a number");
}

// Booleans and null get Python's spellings, "True" and "None", not the JSON ones that dump would
// give.
std::string as_text(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_number_float()) return common::repr_float(v.get<double>());
  return v.dump();
}

// True for null, false, zero and empty text, lists or objects. The load treats such a header value
// as if its key were missing.
bool falsy(const ordered_json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0) ||
         (v.is_string() && v.get_ref<const std::string&>().empty()) || ((v.is_array() || v.is_object()) && v.empty());
}

// Null means that the key is absent. A key holding a JSON null still gives a pointer, so callers
// that allow null test for it themselves.
const ordered_json* member(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Reads a file in exactly the layout the save writes, without building a JSON tree: a hit on a large cache
// then costs little more than the constructors. Anything else (other key order, escapes beyond the simple
// ones, non-ASCII text, lenient values) falls back to the general reading, which decides.
class FastCacheReader {
 public:
  // Hit fills the shapes. Miss means that the header names another source or tolerance, which
  // settles the matter. Fallback says only that this reader cannot judge the file.
  enum class Outcome { Hit, Miss, Fallback };

  // Keeps bare pointers into the text, which must outlive the reader.
  FastCacheReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Unexpected, thrown at any depth of the recursion, ends the whole attempt here. shapes is
  // assigned only on a Hit, so a failed attempt leaves it untouched. Other exceptions pass on to
  // the caller.
  Outcome read(const std::string& source_sha, double curve_tolerance_mm, std::vector<Shape>& shapes) {
    try {
      return read_document(source_sha, curve_tolerance_mm, shapes);
    } catch (const Unexpected&) {
      return Outcome::Fallback;
    }
  }

 private:
  struct Unexpected {};
  // The read position. It only moves forward and never passes end_; nothing is read again within
  // one attempt.
  const char* p_;
  const char* end_;

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Skips blanks, then demands c. accept below is the optional form: without a match it consumes
  // no more than the blanks, so the caller can try something else.
  void expect(char c) {
    ws();
    if (p_ >= end_ || *p_ != c) throw Unexpected{};
    ++p_;
  }
  bool accept(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  void key(std::string_view k) {
    ws();
    // The 3 extra bytes are the two quotes and at least a colon, so the indexing stays inside the
    // text: "id" needs 5 bytes. The comparison is on raw bytes, so a key written with escapes does
    // not match.
    if (static_cast<size_t>(end_ - p_) < k.size() + 3 || p_[0] != '"' || std::string_view(p_ + 1, k.size()) != k ||
        p_[k.size() + 1] != '"')
      throw Unexpected{};
    p_ += k.size() + 2;
    expect(':');
  }
  std::string string_value() {
    ws();
    if (p_ >= end_ || *p_ != '"') throw Unexpected{};
    ++p_;
    std::string out;
    while (true) {
      if (p_ >= end_) throw Unexpected{};
      const unsigned char c = static_cast<unsigned char>(*p_++);
      if (c == '"') break;
      // JSON allows no raw control bytes in a string. Bytes from 0x80 up are left to the general
      // parser, which checks UTF-8; this reader does not.
      if (c < 0x20 || c >= 0x80) throw Unexpected{};
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (p_ >= end_) throw Unexpected{};
      switch (*p_++) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          throw Unexpected{};
      }
    }
    return out;
  }
  // A JSON number token; `integer` demands one without fraction or exponent.
  std::string_view number_token(bool integer) {
    ws();
    const char* start = p_;
    // q runs ahead and p_ follows only once the whole token has proved well formed.
    const char* q = p_;
    if (q < end_ && *q == '-') ++q;
    if (q >= end_) throw Unexpected{};
    // A leading zero stands alone, as JSON demands: of "012" only "0" is taken, and the caller's
    // next expect then fails on the "1".
    if (*q == '0') {
      ++q;
    } else if (*q >= '1' && *q <= '9') {
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    } else {
      throw Unexpected{};
    }
    if (q < end_ && (*q == '.' || *q == 'e' || *q == 'E')) {
      if (integer) throw Unexpected{};
      if (*q == '.') {
        ++q;
        const char* d = q;
        while (q < end_ && *q >= '0' && *q <= '9') ++q;
        // A point needs a digit after it, so "1." is refused; the exponent has the same rule
        // below.
        if (q == d) throw Unexpected{};
      }
      if (q < end_ && (*q == 'e' || *q == 'E')) {
        ++q;
        if (q < end_ && (*q == '+' || *q == '-')) ++q;
        const char* d = q;
        while (q < end_ && *q >= '0' && *q <= '9') ++q;
        if (q == d) throw Unexpected{};
      }
    }
    p_ = q;
    return std::string_view(start, static_cast<size_t>(q - start));
  }
  long long int_value() {
    std::string_view t = number_token(true);
    long long v = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    // A value too large for long long shows up in ec and sends the file to the general reading.
    if (res.ec != std::errc() || res.ptr != t.data() + t.size()) throw Unexpected{};
    return v;
  }
  double float_value() {
    std::string_view t = number_token(false);
    double v = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    // An overflow such as 1e999 is refused through ec.
    if (res.ec != std::errc() || res.ptr != t.data() + t.size() || !std::isfinite(v)) throw Unexpected{};
    return v;
  }

  // Reads back what append_contour writes, key for key in the same order, and calls itself for the
  // children. Each contour owns its children, so a throw halfway frees what was built so far.
  std::unique_ptr<Contour> contour() {
    expect('{');
    key("source");
    const long long source = int_value();
    expect(',');
    key("element_index");
    const long long element_index = int_value();
    expect(',');
    key("subpath_index");
    const long long subpath_index = int_value();
    expect(',');
    key("metadata");
    expect('{');
    Metadata metadata;
    // The empty case is taken first. After that each comma must be followed by an entry, so a
    // trailing comma throws; points, children and shapes are read in the same way.
    if (!accept('}')) {
      do {
        std::string k = string_value();
        expect(':');
        std::string v = string_value();
        if (metadata.get(k)) throw Unexpected{};  // a repeated key: leave it to the general reading
        metadata.set(k, v);
      } while (accept(','));
      expect('}');
    }
    expect(',');
    key("depth");
    const long long depth = int_value();
    expect(',');
    key("role");
    std::string role = string_value();
    expect(',');
    key("role_reason");
    std::string role_reason = string_value();
    expect(',');
    key("points");
    expect('[');
    Polygon points;
    if (!accept(']')) {
      do {
        expect('[');
        const double x = float_value();
        expect(',');
        const double y = float_value();
        expect(']');
        points.push_back(Point{x, y});
      } while (accept(','));
      expect(']');
    }
    // Fewer than three points make no ring; the general reading decides about such a file.
    if (points.size() < 3) throw Unexpected{};
    expect(',');
    key("children");
    expect('[');
    std::vector<std::unique_ptr<Contour>> children;
    if (!accept(']')) {
      do {
        children.push_back(contour());
      } while (accept(','));
      expect(']');
    }
    expect('}');
    auto c = Contour::make(std::move(points), source, std::move(children), element_index, subpath_index, metadata);
    // These three are not arguments of make, so the saved values are set afterwards and replace
    // whatever it left there.
    c->depth = depth;
    c->role = std::move(role);
    c->role_reason = std::move(role_reason);
    return c;
  }

  // Reads the header, then the shapes, in the order in which _save_display_geometry_cache writes
  // them.
  Outcome read_document(const std::string& source_sha, double curve_tolerance_mm, std::vector<Shape>& shapes) {
    expect('{');
    key("version");
    // A different version is no Miss here, because the general reading also accepts it in other
    // forms, such as text, and compares it itself.
    if (int_value() != _DISPLAY_CACHE_VERSION) throw Unexpected{};
    expect(',');
    key("source_sha256");
    const std::string sha = string_value();
    expect(',');
    key("curve_tolerance_mm");
    const double tol = float_value();
    expect(',');
    // The header alone decides a stale file.
    if (sha != source_sha || !(std::fabs(tol - curve_tolerance_mm) <= 1e-12)) return Outcome::Miss;
    key("shapes");
    expect('[');
    // Collected locally and moved to the caller only after the last byte has been checked.
    std::vector<Shape> out;
    if (!accept(']')) {
      do {
        expect('{');
        key("id");
        const long long id = int_value();
        expect(',');
        key("outer");
        auto outer = contour();
        expect('}');
        out.emplace_back(std::move(outer), id);
      } while (accept(','));
      expect(']');
    }
    expect('}');
    ws();
    // Bytes after the closing brace or fewer than two shapes are left to the general reading,
    // which gives no result for either.
    if (p_ != end_ || out.size() < 2) throw Unexpected{};
    shapes = std::move(out);
    return Outcome::Hit;
  }
};

}  // namespace

std::string _contour_to_display_cache(const Contour& contour) {
  std::string out;
  append_contour(out, contour);
  return out;
}

// The tolerant counterpart of FastCacheReader::contour: keys may come in any order, and children,
// points and metadata may be missing or null and then count as empty. Only source is required. A
// value of the wrong kind throws.
std::unique_ptr<Contour> _contour_from_display_cache(const ordered_json& raw) {
  if (!raw.is_object()) throw std::invalid_argument("a contour record must be an object");
  std::vector<std::unique_ptr<Contour>> children;
  if (const ordered_json* kids = member(raw, "children"); kids && !kids->is_null()) {
    if (!kids->is_array()) throw std::invalid_argument("children must be a list");
    // Children are built before their parent, because make takes ownership of the finished list.
    for (const auto& kid : *kids) children.push_back(_contour_from_display_cache(kid));
  }
  Polygon points;
  if (const ordered_json* pts = member(raw, "points"); pts && !pts->is_null()) {
    if (!pts->is_array()) throw std::invalid_argument("points must be a list");
    points.reserve(pts->size());
    for (const auto& p : *pts) {
      // Numbers after the second are ignored.
      if (!p.is_array() || p.size() < 2) throw std::invalid_argument("a point needs two numbers");
      points.push_back(Point{as_float(p[0]), as_float(p[1])});
    }
  }
  const ordered_json* source = member(raw, "source");
  if (!source) throw std::invalid_argument("a contour record needs a source");
  const long long source_value = as_int(*source);
  // A missing index stays unset and goes to make that way, while one that is present but null
  // throws in as_int.
  std::optional<long long> element_index, subpath_index;
  if (const ordered_json* v = member(raw, "element_index")) element_index = as_int(*v);
  if (const ordered_json* v = member(raw, "subpath_index")) subpath_index = as_int(*v);
  Metadata metadata;
  if (const ordered_json* md = member(raw, "metadata"); md && !md->is_null()) {
    if (!md->is_object()) throw std::invalid_argument("metadata must be a mapping");
    // Null values are dropped and other values become text, so a number 3 is kept as "3".
    for (auto it = md->begin(); it != md->end(); ++it)
      if (!it.value().is_null()) metadata.set(it.key(), as_text(it.value()));
  }
  auto contour =
      Contour::make(std::move(points), source_value, std::move(children), element_index, subpath_index, metadata);
  // Each of these replaces what make left only when its key is present.
  if (const ordered_json* v = member(raw, "depth")) contour->depth = as_int(*v);
  if (const ordered_json* v = member(raw, "role")) contour->role = as_text(*v);
  if (const ordered_json* v = member(raw, "role_reason")) contour->role_reason = as_text(*v);
  return contour;
}

// Writes the header first, so that a reader can reject a stale file before it touches the shapes.
// Saving is best effort: file and folder errors are swallowed below, and the caller is not told
// that no cache was written.
void _save_display_geometry_cache(const FilePath& svg_path, double curve_tolerance_mm, const std::string& source_sha,
                                  const std::vector<Shape>& shapes) {
  std::string payload = "{\"version\":" + std::to_string(_DISPLAY_CACHE_VERSION) + ",\"source_sha256\":";
  append_json_string(payload, source_sha);
  payload += ",\"curve_tolerance_mm\":";
  payload += common::repr_float(curve_tolerance_mm);
  payload += ",\"shapes\":[";
  bool first = true;
  for (const Shape& s : shapes) {
    if (!first) payload += ',';
    first = false;
    payload += "{\"id\":" + std::to_string(s.id) + ",\"outer\":";
    // The outer contour is dereferenced without a check, so each shape passed in must have one.
    append_contour(payload, *s.outer);
    payload += '}';
  }
  payload += "]}";

  const FilePath cache_path = _display_cache_path(svg_path);
  try {
    // Inside the try, so a folder that cannot be created ends the save quietly as well.
    fs::create_directories(cache_path.parent_path());
    // A uniquely named temporary sibling, synced, then renamed over the cache: concurrent saves never mix.
    common::write_file_atomic(cache_path, payload, true);
  } catch (const common::FileError&) {
  } catch (const fs::filesystem_error&) {}
}

// Gives the cached shapes only when version, source digest and tolerance all match. The fast
// reader tries first; only on its Fallback is the text parsed into a JSON tree and judged by the
// lenient rules. Every failure caught here means no result, never a partial one.
std::optional<std::vector<Shape>> _load_display_geometry_cache(const FilePath& svg_path, double curve_tolerance_mm,
                                                               const std::string& source_sha) {
  const FilePath cache_path = _display_cache_path(svg_path);
  std::error_code ec;
  // The overload with ec reports an error as false instead of throwing, and this line stands
  // outside the try.
  if (!fs::is_regular_file(cache_path, ec)) return std::nullopt;
  try {
    const std::string text = common::read_file(cache_path, size_t{2} << 30);
    {
      std::vector<Shape> fast;
      switch (FastCacheReader(text).read(source_sha, curve_tolerance_mm, fast)) {
        case FastCacheReader::Outcome::Hit:
          return fast;
        case FastCacheReader::Outcome::Miss:
          return std::nullopt;
        // The same text is now read again from its start.
        case FastCacheReader::Outcome::Fallback:
          break;
      }
    }
    const ordered_json payload = ordered_json::parse(text);
    if (!payload.is_object()) return std::nullopt;
    const ordered_json* version = member(payload, "version");
    // A missing, null or empty version counts as 0. One stored as text goes through as_int, so "3"
    // equals 3.
    const long long version_value = (!version || falsy(*version)) ? 0 : as_int(*version);
    if (version_value != _DISPLAY_CACHE_VERSION) return std::nullopt;
    const ordered_json* sha = member(payload, "source_sha256");
    const std::string sha_value = (!sha || falsy(*sha)) ? std::string() : as_text(*sha);
    if (sha_value != source_sha) return std::nullopt;
    const ordered_json* tol = member(payload, "curve_tolerance_mm");
    const double tol_value = tol ? as_float(*tol) : -1.0;
    // Written as a negated <= so that a NaN on either side, for which each comparison is false,
    // also means no match.
    if (!(std::fabs(tol_value - curve_tolerance_mm) <= 1e-12)) return std::nullopt;
    const ordered_json* raw_shapes = member(payload, "shapes");
    if (!raw_shapes || !raw_shapes->is_array() || raw_shapes->size() < 2) return std::nullopt;
    std::vector<Shape> shapes;
    shapes.reserve(raw_shapes->size());
    for (const auto& entry : *raw_shapes) {
      // An entry skipped here leaves shapes shorter than raw_shapes, and the size check after the
      // loop then refuses the whole cache, so a part is never silently lost.
      if (!entry.is_object()) continue;
      const ordered_json* outer = member(entry, "outer");
      if (!outer || !outer->is_object()) continue;
      auto contour = _contour_from_display_cache(*outer);
      const ordered_json* id = member(entry, "id");
      if (!id) return std::nullopt;
      shapes.emplace_back(std::move(contour), as_int(*id));
    }
    // Both lists must have the same length: 5 entries with one skipped give 4 shapes and no
    // result.
    if (shapes.size() < raw_shapes->size() || shapes.size() < 2) return std::nullopt;
    return shapes;
  } catch (const std::exception&) {
    // Syntax errors from the parser, values of the wrong kind and failed reads all end here, so a
    // damaged cache looks like a missing one.
    return std::nullopt;
  }
}

// Totals over the shapes: the contours that iter_contours visits and the points they hold. An
// empty list gives two zeros.
std::pair<long long, long long> _cached_shape_counts(const std::vector<Shape>& shapes) {
  long long contour_count = 0, point_count = 0;
  for (const Shape& s : shapes) {
    s.iter_contours([&](const Contour& c) {
      ++contour_count;
      point_count += static_cast<long long>(c.points.size());
    });
  }
  return {contour_count, point_count};
}

}  // namespace movra::geometry
