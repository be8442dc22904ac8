/*
 * Fills the display cache beside a prepared SVG by reading one sample of each design and repeating
 * the result in memory for the other copies. ensure_prepared_display_cache hashes the source,
 * accepts a cache that already carries that hash, and otherwise has _build_fast_shapes make the
 * shapes to save. The build checks the manifest and the layout first, because the shortcut holds
 * only where copies differ by a plain shift. Any doubt gives an empty optional or an exception,
 * and both end as false at the entry. Shape, source and element numbers run on in document order,
 * with the sheet first.
 */
#include "geometry/prepared_display_cache.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "common/atomic_file.hpp"
#include "common/json_coerce.hpp"
#include "common/numtext.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "geometry/svg_parser.hpp"
#include "geometry/svg_reader.hpp"
#include "platform/paths.hpp"

namespace movra::geometry {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr double FAST_CURVE_TOLERANCE_MM = 0.03;

// Lets callers treat an absent key like an explicit null. The null is static, so the returned
// reference outlives the call; otherwise the reference points into obj and lives only as long as
// obj does.
const ordered_json& member_or_null(const ordered_json& obj, const char* key) {
  static const ordered_json null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// The manifest's whole numbers; none for a value the conversion refuses.
std::optional<long long> whole(const ordered_json& v) { return common::json_whole_number(v); }

// Sends the attribute's text through the same conversion as the manifest's numbers, so both sides
// of a comparison obey one rule. An absent attribute reads as empty text, which is why
// _copy_groups tests for presence first.
std::optional<long long> attribute_int(pugi::xml_node node, const char* name) {
  return common::json_whole_number(ordered_json(std::string(node.attribute(name).value())));
}

bool has_attribute(pugi::xml_node node, const char* name) { return static_cast<bool>(node.attribute(name)); }

// Expands only "~" and a leading "~/"; a name such as "~other" stays an ordinary relative path.
// The weak form of canonical is used because it also accepts a path whose last parts do not exist,
// leaving that test to the caller.
fs::path resolve_path(const fs::path& p) {
  std::string text = p.string();
  if (text == "~" || text.rfind("~/", 0) == 0) text = platform::home_dir().string() + text.substr(1);
  return fs::weakly_canonical(fs::absolute(fs::path(text)));
}

// A private folder "$TMPDIR/movra_r4l_display_XXXXXX" (mode 0700), removed with everything in it at scope end.
class SampleFolder {
 public:
  SampleFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X characters in place, so the pattern itself holds the folder's
    // real name afterwards. An empty TMPDIR counts as unset.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/movra_r4l_display_XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("Cannot make a temporary folder for display samples.");
    path_ = pattern;
  }
  ~SampleFolder() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Not copyable, since two owners of one path would each remove the folder.
  SampleFolder(const SampleFolder&) = delete;
  SampleFolder& operator=(const SampleFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Like the reader: element names without their prefix.
std::string_view local(const char* name) {
  std::string_view s(name);
  // The brace is tried before the colon because a namespace written in braces usually contains
  // colons itself: "{urn:x}path" and "svg:path" both give "path". The view points into the
  // caller's text.
  const size_t brace = s.rfind('}');
  if (brace != std::string_view::npos) return s.substr(brace + 1);
  const size_t colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

bool is_geometry(std::string_view tag) {
  return tag == "path" || tag == "rect" || tag == "circle" || tag == "ellipse" || tag == "line" || tag == "polyline" ||
         tag == "polygon";
}

// "600mm" -> 600; none for any other unit.
std::optional<double> millimetres(const char* text) {
  std::string s(text);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  // The length test asks for at least one character before the unit, so a bare "mm" is refused.
  if (s.size() < 3 || s.compare(s.size() - 2, 2, "mm") != 0) return std::nullopt;
  double v = 0;
  if (!common::parse_double(s.substr(0, s.size() - 2), v) || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::vector<double>> view_box(const char* text) {
  std::string s(text);
  // Commas become spaces, so "0,0,600,400" and "0 0 600 400" split alike. One unreadable number,
  // or a count other than four, refuses the whole box.
  for (char& c : s)
    if (c == ',') c = ' ';
  std::vector<double> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size()) break;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    double v = 0;
    if (!common::parse_double(s.substr(i, j - i), v)) return std::nullopt;
    out.push_back(v);
    i = j;
  }
  if (out.size() != 4) return std::nullopt;
  return out;
}

struct Box {
  double min_x, min_y, max_x, max_y;
};

Box shape_box(const Shape& s) { return {s.min_x, s.min_y, s.max_x, s.max_y}; }

// Whether any two boxes overlap with positive area (touching is fine), by a sweep over x.
bool any_overlap(std::vector<Box> boxes) {
  // Sorted by left edge, so once a box ends at or before the current left edge it cannot meet any
  // later box and may leave the active list. The list holds pointers into the vector, which must
  // therefore not change after the sort.
  std::sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.min_x < b.min_x; });
  std::vector<const Box*> active;
  for (const Box& b : boxes) {
    // The "<=" is what lets neighbours touch: a box spanning x 0 to 10 is dropped when one
    // starting at 10 arrives. The strict comparisons below do the same for y.
    active.erase(std::remove_if(active.begin(), active.end(), [&](const Box* a) { return a->max_x <= b.min_x; }),
                 active.end());
    for (const Box* a : active)
      if (a->min_y < b.max_y && b.min_y < a->max_y) return true;
    active.push_back(&b);
  }
  return false;
}

}  // namespace

// Strips only a namespace in braces; unlike the local helper above, it leaves a colon prefix, so
// "svg:path" stays whole.
std::string _local_name(const std::string& tag) {
  const size_t brace = tag.rfind('}');
  return brace == std::string::npos ? tag : tag.substr(brace + 1);
}

std::optional<ordered_json> _read_json_object(const fs::path& path) {
  std::optional<std::string> text;
  try {
    text = common::try_read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  // Stands outside both try blocks, so an exception from this check goes on to the caller, whereas
  // an unreadable file, bad JSON or a value that is no object gives an empty result.
  common::check_utf8(*text, path.filename().string());
  if (text->rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;  // the strict reader refuses a byte-order mark
  try {
    ordered_json value = ordered_json::parse(*text);
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The manifest is looked for under a fixed name in the SVG's own folder. It counts only with the
// expected contract version and an array of items, so _build_fast_shapes can walk the items
// without testing their container again.
std::optional<ordered_json> _manifest_for_svg(const fs::path& source_svg) {
  std::optional<ordered_json> manifest = _read_json_object(source_svg.parent_path() / "source_manifest.json");
  if (!manifest || manifest->empty()) return std::nullopt;
  const ordered_json& version = member_or_null(*manifest, "contract_version");
  // A missing, null or otherwise falsy version becomes empty text before the comparison, so it
  // takes the same road as a wrong one.
  const std::string text = common::json_truthy(version) ? common::json_text(version) : std::string();
  if (text != _CONTRACT_VERSION) return std::nullopt;
  if (!member_or_null(*manifest, "items").is_array()) return std::nullopt;
  return manifest;
}

std::vector<CopyGroup> _copy_groups(pugi::xml_node root) {
  std::vector<CopyGroup> out;
  // One group with an unreadable index spoils the whole list: the result is then empty, which
  // _build_fast_shapes takes as a refusal, rather than a list with a copy left out.
  bool failed = false;
  auto visit = [&](pugi::xml_node node, auto& self) -> void {
    if (failed) return;
    if (local(node.name()) == "g" && has_attribute(node, _GROUP_DESIGN_ATTR) && has_attribute(node, _GROUP_COPY_ATTR)) {
      const std::optional<long long> design = attribute_int(node, _GROUP_DESIGN_ATTR);
      const std::optional<long long> copy = attribute_int(node, _GROUP_COPY_ATTR);
      if (!design || !copy) {
        failed = true;
        return;
      }
      out.push_back({*design, *copy, node});
    }
    // The walk goes on below a group that was just listed, so a copy inside a copy is listed as
    // well and _fast_path_layout_ok can refuse it. The order is document order, on which the
    // numbering of the shapes rests.
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
      if (child.type() == pugi::node_element) self(child, self);
  };
  visit(root, visit);
  if (failed) return {};
  return out;
}

pugi::xml_node _sheet_path(pugi::xml_node root) {
  // Stays a null node when nothing matches, and that tests as false. The first match in document
  // order ends the walk.
  pugi::xml_node found;
  auto visit = [&](pugi::xml_node node, auto& self) -> bool {
    if (local(node.name()) == "path" && (std::string_view(node.attribute("id").value()) == "vizadazu-sheet" ||
                                         std::string_view(node.attribute("data-vizadazu-role").value()) == "sheet")) {
      found = node;
      return true;
    }
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
      if (child.type() == pugi::node_element && self(child, self)) return true;
    return false;
  };
  visit(root, visit);
  return found;
}

// Direct children only; a path deeper inside the group is not counted here, and
// _fast_path_layout_ok refuses a drawn one, so this count and the drawn paths agree.
std::vector<pugi::xml_node> _path_children(pugi::xml_node group) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node child = group.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element && local(child.name()) == "path") out.push_back(child);
  return out;
}

namespace {

bool regex_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// One number of the pattern [-+]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)? at s[i], longest match; false when none.
// Taking the longest match is exact here: a shorter one could never be followed by the separator or the end.
bool scan_number(const std::string& s, size_t& i, double& out) {
  const size_t start = i;
  // Scans with its own index and moves the caller's only on success, so a failed attempt leaves i
  // where it was.
  size_t k = i;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
  size_t int_digits = 0, frac_digits = 0;
  while (k < s.size() && digit(s[k])) ++k, ++int_digits;
  if (k < s.size() && s[k] == '.') {
    size_t m = k + 1;
    while (m < s.size() && digit(s[m])) ++m, ++frac_digits;
    // A dot needs a digit on at least one side: "5." and ".5" are taken whole, a lone "." is no
    // number.
    if (int_digits > 0 || frac_digits > 0) k = m;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    size_t m = k + 1;
    if (m < s.size() && (s[m] == '+' || s[m] == '-')) ++m;
    size_t exp_digits = 0;
    while (m < s.size() && digit(s[m])) ++m, ++exp_digits;
    // An exponent mark without digits is left unread: "1e" yields 1 and stops before the "e".
    if (exp_digits > 0) k = m;
  }
  if (!common::parse_double(s.substr(start, k - start), out)) return false;
  i = k;
  return true;
}

}  // namespace

// The first move point: ^\s*[Mm]\s*(number)[\s,]+(number), matched from the first character. A hand scanner,
// since a regex per copy group costs more than the rest of the fast build.
std::optional<std::pair<double, double>> _first_move_point(pugi::xml_node path_element) {
  const std::string d = path_element.attribute("d").value();
  size_t i = 0;
  while (i < d.size() && regex_space(d[i])) ++i;
  // A lowercase m is as good as an uppercase one here, since a relative move that opens a path
  // starts from the origin.
  if (i >= d.size() || (d[i] != 'M' && d[i] != 'm')) return std::nullopt;
  ++i;
  while (i < d.size() && regex_space(d[i])) ++i;
  double x = 0, y = 0;
  if (!scan_number(d, i, x)) return std::nullopt;
  const size_t before = i;
  while (i < d.size() && (regex_space(d[i]) || d[i] == ',')) ++i;
  // At least one space or comma must part the two numbers. "M10,20" gives (10, 20), while "M10-5"
  // gives none and so refuses the fast build.
  if (i == before || !scan_number(d, i, y)) return std::nullopt;
  return std::make_pair(x, y);
}

// Repeats the source root's attributes and its direct defs children, so that a sample carries the
// same size, view box and definitions as the whole drawing and is read in the same units.
pugi::xml_node _sample_root(pugi::xml_node source_root, pugi::xml_document& into) {
  pugi::xml_node root = into.append_child(source_root.name());
  for (pugi::xml_attribute a = source_root.first_attribute(); a; a = a.next_attribute()) root.append_copy(a);
  for (pugi::xml_node child = source_root.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element && local(child.name()) == "defs") root.append_copy(child);
  return root;
}

void _write_sample(pugi::xml_node source_root, pugi::xml_node element, const fs::path& destination) {
  pugi::xml_document doc;
  // The declaration is a node of the document and is written as such; the flag on saving only
  // keeps pugixml from adding its default one.
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = _sample_root(source_root, doc);
  // Only the element itself is copied, without the ancestors between it and the root. Whatever
  // those would have contributed is lost, hence the upward checks in _fast_path_layout_ok.
  root.append_copy(element);
  if (!doc.save_file(destination.c_str(), "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8))
    throw common::FileError("Cannot write " + destination.string());
}

// Decides whether a shift of a sample can stand for a full reading of each copy. It must pass
// before any sample is written, because _build_fast_shapes measures shifts straight from path
// coordinates.
bool _fast_path_layout_ok(pugi::xml_node root, pugi::xml_node sheet, const std::vector<CopyGroup>& groups) {
  // One user unit must be one millimetre: width and height in mm, equal to the view box's size.
  const std::optional<double> w = millimetres(root.attribute("width").value());
  const std::optional<double> h = millimetres(root.attribute("height").value());
  const std::optional<std::vector<double>> vb = view_box(root.attribute("viewBox").value());
  // The comparison is exact: a width of "600mm" and a height of "400mm" pass with the view box "0
  // 0 600 400", but not with a view box 6000 wide.
  if (!w || !h || !vb || *w != (*vb)[2] || *h != (*vb)[3]) return false;

  // Groups are recognised by their node's identity in the document, not by their indexes, which
  // two groups could share.
  std::set<pugi::xml_node_struct*> group_set;
  for (const CopyGroup& g : groups) group_set.insert(g.element.internal_object());
  auto within_group = [&](pugi::xml_node n) {
    for (pugi::xml_node p = n.parent(); p; p = p.parent())
      if (group_set.count(p.internal_object())) return true;
    return false;
  };
  // No transform (nor a nested viewport) on a copy group, inside one, on the sheet, or above any of these.
  auto has_transform = [](pugi::xml_node n) {
    // The document's own root svg has the document as parent, not an element, so only an svg
    // nested in another element counts as a viewport.
    return static_cast<bool>(n.attribute("transform")) ||
           (n.parent() && local(n.name()) == "svg" && n.parent().type() == pugi::node_element);
  };
  // Paint that an ancestor hands down reaches the parts' metadata in a full reading, but no sample carries it.
  auto hands_down_paint = [&](pugi::xml_node n) {
    if (n == root) return false;  // the root's attributes are in every sample
    for (const char* name : {"fill", "stroke", "stroke-width", "fill-rule", "style"})
      if (n.attribute(name)) return true;
    return false;
  };
  auto clean_upwards = [&](pugi::xml_node n) {
    // The node's own paint is allowed, since it travels with the node into the sample; only paint
    // on ancestors between it and the root is refused. A transform is refused at each level, the
    // node and the root included.
    for (pugi::xml_node p = n; p && p.type() == pugi::node_element; p = p.parent())
      if (has_transform(p) || (p != n && hands_down_paint(p))) return false;
    return true;
  };
  if (!clean_upwards(sheet)) return false;
  for (const CopyGroup& g : groups) {
    if (!clean_upwards(g.element) || within_group(g.element)) return false;  // a copy inside a copy: give up
    bool clean = true;
    // Transforms inside a group matter because the shift is taken from raw path numbers: under a
    // scale of 2, anchors 10 units apart would lie 20 apart in the drawing.
    auto below = [&](pugi::xml_node n, auto& self) -> void {
      for (pugi::xml_node c = n.first_child(); c && clean; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        if (has_transform(c)) clean = false;
        self(c, self);
      }
    };
    below(g.element, below);
    if (!clean) return false;
  }
  // Geometry elements in the reader's order: the sheet first, then only direct paths of copy groups, no <use>.
  bool first = true;
  bool ok = true;
  auto walk = [&](pugi::xml_node n, auto& self) -> void {
    for (pugi::xml_node c = n.first_child(); c && ok; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      const std::string_view tag = local(c.name());
      if (svg::never_drawn_element(tag)) continue;
      if (tag == "use") {
        ok = false;
        return;
      }
      if (is_geometry(tag)) {
        if (first) {
          // The sheet has to come first because the build puts it at the head of the result and
          // numbers the copies after it.
          ok = c == sheet;
          first = false;
        } else {
          // The path's immediate parent must be a copy group. One wrapped in a further g would
          // escape _path_children and upset the element numbers.
          ok = tag == "path" && group_set.count(c.parent().internal_object()) > 0;
        }
        continue;
      }
      self(c, self);
    }
  };
  walk(root, walk);
  // A drawing in which the walk met no geometry at all is refused too.
  return ok && !first;
}

// The pointers are borrowed from the shape's contour tree, so the list must not be used once that
// tree is gone.
std::vector<const Contour*> _iter_contours(const Shape& shape) {
  std::vector<const Contour*> out;
  shape.iter_contours([&](const Contour& c) { out.push_back(&c); });
  return out;
}

Shape _translate_template_shape(const Shape& templ, double dx, double dy, long long shape_id, long long source_offset,
                                long long element_offset) {
  // Works on a clone, so the template stays as it was read and can serve the next copy.
  std::unique_ptr<Contour> outer = templ.outer->clone();
  outer->iter_tree([&](Contour& c) {
    // The template's numbers are relative to its sample: a contour with source 2 under an offset
    // of 7 becomes 9.
    c.source = source_offset + c.source;
    c.element_index = element_offset + c.element_index;
    Metadata fresh = c.metadata;
    // The metadata repeats the element number as text and has to follow the new value.
    fresh.set("element_index", std::to_string(c.element_index));
    c.metadata = std::move(fresh);
  });
  // Moved before the record is made, so its pristine copy already stands at the copy's place.
  if (std::abs(dx) > 1e-12 || std::abs(dy) > 1e-12) outer->move(dx, dy);
  Shape shape(std::move(outer), shape_id);
  shape.is_bin = false;
  return shape;
}

// Returns the sheet followed by the copies in document order, or nothing when a condition of the
// shortcut fails. The cheap checks on manifest and markup come before the samples, which cost
// files and full readings.
std::optional<std::vector<Shape>> _build_fast_shapes(const fs::path& source_svg) {
  // Stage 1: manifest and document.
  const std::optional<ordered_json> manifest = _manifest_for_svg(source_svg);
  if (!manifest || manifest->empty()) return std::nullopt;
  pugi::xml_document xml;
  {
    std::optional<std::string> bytes = common::try_read_file(source_svg);
    if (!bytes) return std::nullopt;
    // No DTD processing: only XML's own entities are expanded.
    if (!xml.load_buffer(bytes->data(), bytes->size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_auto))
      return std::nullopt;
  }
  const pugi::xml_node root = xml.document_element();
  if (!root) return std::nullopt;
  const std::vector<CopyGroup> groups = _copy_groups(root);
  const pugi::xml_node sheet = _sheet_path(root);
  if (groups.empty() || !sheet) return std::nullopt;
  const ordered_json& raw_expected = member_or_null(*manifest, "expected_part_count");
  long long expected_copies = 0;
  if (common::json_truthy(raw_expected)) {
    const std::optional<long long> n = whole(raw_expected);
    // A count that is present but not whole throws, while a missing, null or zero one stays 0 and
    // is refused just below. The entry turns both into false.
    if (!n) throw std::invalid_argument("expected_part_count is not a whole number.");
    expected_copies = *n;
  }
  if (expected_copies <= 0 || static_cast<long long>(groups.size()) != expected_copies) return std::nullopt;
  std::map<long long, long long> manifest_designs;
  for (const ordered_json& item : (*manifest)["items"]) {
    if (!item.is_object()) return std::nullopt;
    const std::optional<long long> design = whole(member_or_null(item, "design_index"));
    // A missing quantity becomes 0 and is refused by the next tests, as are a negative index and a
    // design listed twice.
    const std::optional<long long> quantity = item.contains("quantity") ? whole(item["quantity"]) : 0LL;
    if (!design || !quantity) return std::nullopt;
    if (*design < 0 || *quantity <= 0 || manifest_designs.count(*design)) return std::nullopt;
    manifest_designs[*design] = *quantity;
  }
  if (!_fast_path_layout_ok(root, sheet, groups)) return std::nullopt;

  // Stage 2: the copies of each design in order, each with a first path and the same number of paths.
  std::map<long long, long long> counted, last_copy, paths_per_design;
  std::vector<long long> design_order;
  std::map<long long, pugi::xml_node> first_group_by_design;
  std::map<long long, std::pair<double, double>> first_anchor_by_design;
  std::vector<std::pair<double, double>> anchors;
  for (const CopyGroup& g : groups) {
    if (!manifest_designs.count(g.design_index)) return std::nullopt;
    auto last = last_copy.find(g.design_index);
    // Copies of one design must run 0, 1, 2 and so on in document order, though designs may
    // alternate. After copy 1 of a design only copy 2 is accepted, so a gap or a repeat ends the
    // build, and copy 0 is known to precede the others.
    const long long want = last == last_copy.end() ? 0 : last->second + 1;
    if (g.copy_index != want) return std::nullopt;
    last_copy[g.design_index] = g.copy_index;
    ++counted[g.design_index];
    const std::vector<pugi::xml_node> paths = _path_children(g.element);
    if (paths.empty()) return std::nullopt;
    const std::optional<std::pair<double, double>> anchor = _first_move_point(paths.front());
    if (!anchor) return std::nullopt;
    anchors.push_back(*anchor);
    // Copy 0 becomes the reference of its design: its group is the one sampled, its first point is
    // what the shifts are measured from, and its path count is what later copies must match.
    if (g.copy_index == 0) {
      design_order.push_back(g.design_index);
      first_group_by_design[g.design_index] = g.element;
      first_anchor_by_design[g.design_index] = *anchor;
      paths_per_design[g.design_index] = static_cast<long long>(paths.size());
    } else if (paths_per_design[g.design_index] != static_cast<long long>(paths.size())) {
      return std::nullopt;
    }
  }
  // Compares keys and counts at once, so a design that the manifest lists but the drawing lacks is
  // caught here as well.
  if (counted != manifest_designs) return std::nullopt;

  // Stage 3: sample documents, read by the full reader, in a folder that goes away whatever happens.
  std::vector<Shape> sheet_shapes;
  std::map<long long, std::vector<Shape>> templates;
  std::map<long long, long long> kept_contours_per_design;
  {
    // The folder lives only to the end of this block. The shapes read from it are stored in the
    // variables declared above, so they outlast it.
    SampleFolder folder;
    const fs::path sheet_file = folder.path() / "sheet.svg";
    _write_sample(root, sheet, sheet_file);
    // The reader without its cache: a cache beside a sample would only be synced to disk and removed with it.
    sheet_shapes = _extract_shapes_uncached(sheet_file.string());
    if (sheet_shapes.size() != 1) return std::nullopt;
    for (long long design : design_order) {
      char name[64];
      std::snprintf(name, sizeof name, "design_%04lld.svg", design);
      const fs::path file = folder.path() / name;
      _write_sample(root, first_group_by_design[design], file);
      std::vector<Shape> read = _extract_shapes_uncached(file.string());
      if (read.empty()) return std::nullopt;
      // Contours are counted after the reading and paths in the markup. The two may differ, so
      // source numbers and element numbers advance by separate counts.
      long long contours = 0;
      for (const Shape& s : read) contours += static_cast<long long>(_iter_contours(s).size());
      kept_contours_per_design[design] = contours;
      templates[design] = std::move(read);
    }
  }

  // The full reader nests parts whose boxes lie inside others; disjoint boxes keep every copy a part of its own.
  std::vector<Box> boxes = {shape_box(sheet_shapes[0])};
  std::map<long long, Box> template_box;
  // One box spans all shapes of a design. Shapes of the same copy are thus never tested against
  // each other, only against the sheet and other copies.
  for (auto& [design, shapes] : templates) {
    Box b = shape_box(shapes[0]);
    for (const Shape& s : shapes) {
      b.min_x = std::min(b.min_x, s.min_x);
      b.min_y = std::min(b.min_y, s.min_y);
      b.max_x = std::max(b.max_x, s.max_x);
      b.max_y = std::max(b.max_y, s.max_y);
    }
    template_box[design] = b;
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto& base = first_anchor_by_design[groups[i].design_index];
    const double dx = anchors[i].first - base.first;
    const double dy = anchors[i].second - base.second;
    const Box& t = template_box[groups[i].design_index];
    // The box moves with the anchor: a template box from x 10 to 30 whose first point is at 12
    // becomes 110 to 130 for a copy starting at 112.
    boxes.push_back({t.min_x + dx, t.min_y + dy, t.max_x + dx, t.max_y + dy});
  }
  if (any_overlap(boxes)) return std::nullopt;

  // Stage 4: copies in memory.
  std::vector<Shape> out;
  // A lower bound rather than the final size, since a design may have been read as several shapes.
  out.reserve(1 + groups.size());
  Shape& sheet_shape = sheet_shapes[0];
  sheet_shape.id = 0;
  sheet_shape.is_bin = true;
  out.push_back(std::move(sheet_shape));
  // Number 0 belongs to the sheet, so the copies start at 1.
  long long next_shape_id = 1, next_source = 1, next_element_index = 1;
  for (size_t i = 0; i < groups.size(); ++i) {
    const long long design = groups[i].design_index;
    const auto& base = first_anchor_by_design[design];
    const double dx = anchors[i].first - base.first;
    const double dy = anchors[i].second - base.second;
    for (const Shape& t : templates[design])
      out.push_back(_translate_template_shape(t, dx, dy, next_shape_id++, next_source, next_element_index));
    // Advanced only after all shapes of a copy are made, because they share its offsets. For a
    // design of 3 contours and 2 paths, the copy after the first starts at source 4 and element 3.
    next_source += kept_contours_per_design[design];
    next_element_index += paths_per_design[design];
  }
  return out;
}

// A quick look at the head of the cache file in place of a parse: it wants the version mark and
// the source's hash there, and reads none of the shapes.
bool _cache_looks_current(const fs::path& source_svg, const std::string& source_sha) {
  const fs::path cache = source_svg.parent_path() / (source_svg.filename().string() + DISPLAY_CACHE_SUFFIX);
  std::error_code ec;
  if (!fs::is_regular_file(cache, ec)) return false;
  std::string window;
  {
    std::ifstream in(cache, std::ios::binary);
    if (!in) return false;
    // A UTF-8 character takes at most four bytes, so this window holds the wanted number of
    // characters whatever they are.
    window.resize(_QUICK_TEST_CHARACTERS * 4);
    in.read(window.data(), static_cast<std::streamsize>(window.size()));
    if (in.bad()) return false;
    // A file shorter than the window ends the read early without setting the bad bit; the window
    // is then cut to what arrived.
    window.resize(static_cast<size_t>(in.gcount()));
  }
  // The first 8192 characters; bytes that are no UTF-8 among them are an error for the entry to turn into false.
  size_t chars = 0, end = 0;
  while (end < window.size() && chars < _QUICK_TEST_CHARACTERS) {
    const auto c = static_cast<unsigned char>(window[end]);
    // The lead byte's high bits give the length: 0xC3 shifted by 5 is 6, so two bytes, and 0xE2
    // shifted by 4 is 14, so three. A continuation byte such as 0x80 fits none and gives 0. The
    // bytes that follow are judged by first_invalid_utf8.
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || end + len > window.size()) throw common::Utf8Error("The display cache is not valid UTF-8.");
    if (common::first_invalid_utf8(std::string_view(window).substr(end, len)) != std::string_view::npos)
      throw common::Utf8Error("The display cache is not valid UTF-8.");
    end += len;
    ++chars;
  }
  window.resize(end);
  // Dropping the spaces lets the mark match with or without a space after the colon.
  std::string no_spaces;
  for (char c : window)
    if (c != ' ') no_spaces += c;
  if (no_spaces.find("\"version\":1") == std::string::npos) return false;
  // Both sides are lowered, so the case of the hexadecimal digits does not matter. The hash must
  // stand within the window to be found.
  return common::lower_ascii(window).find(common::lower_ascii(source_sha)) != std::string::npos;
}

// True means that a cache for the present source bytes stands beside the file, whether it was
// there before or has just been saved. False means only that none was made this way.
bool ensure_prepared_display_cache(const fs::path& source_svg_in) {
  const fs::path source_svg = resolve_path(source_svg_in);
  std::error_code ec;
  if (!fs::is_regular_file(source_svg, ec)) return false;
  try {
    const std::string sha = _source_sha256(source_svg);
    if (_cache_looks_current(source_svg, sha)) return true;
    // An empty optional and an exception thrown inside this try both come out as false, so the
    // steps below are free to use either.
    std::optional<std::vector<Shape>> shapes = _build_fast_shapes(source_svg);
    if (!shapes || shapes->empty()) return false;
    _save_display_geometry_cache(source_svg, FAST_CURVE_TOLERANCE_MM, sha, *shapes);
    // A save that failed over an older cache must not count as success.
    return _cache_looks_current(source_svg, sha);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace movra::geometry
