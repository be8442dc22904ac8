#pragma once
// LightBurn clipboard bridge: turns the shape list that LightBurn puts on the clipboard into an SVG of exactly
// the size LightBurn shows, with three side files (source XML, preview PNG, meta JSON) beside it, and decides
// which queue files are direct vectors. Pure C++ apart from the clipboard read, which goes through
// ClipboardSource so the X11 layer (or a test fake) plugs in. Keeps no state; any thread may call it.
#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "common/json_io.hpp"

namespace movra::lightburn {

using ordered_json = common::ordered_json;

// A world point in millimetres, y up: [0] is x, [1] is y.
using Point = std::array<double, 2>;
// Six numbers a b c d e f, (x, y) -> (a*x + c*y + e, b*x + d*y + f). Empty means "none given": the builders
// then read the element's own XForm.
using Matrix = std::vector<double>;

struct LightBurnError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Bad clipboard content; the message is meant for the user.
struct LightBurnValueError : LightBurnError {
  using LightBurnError::LightBurnError;
};
// Text that is not well-formed XML.
struct LightBurnXmlError : LightBurnError {
  using LightBurnError::LightBurnError;
};
// The clipboard could not be read, or its data is not UTF-8.
struct LightBurnClipboardError : LightBurnError {
  using LightBurnError::LightBurnError;
};

inline constexpr const char* LIGHTBURN_CLIPBOARD_FORMAT = "LightBurn/shapeList";
inline const std::vector<std::string> VECTOR_EXTENSIONS{".svg"};

// Caps on outside data: deeper nesting, more polygon sides or star points are refused with a
// LightBurnValueError rather than growing the stack or the outline without bound.
inline constexpr int MAX_NESTING_DEPTH = 64;
inline constexpr long long MAX_POLYGON_SIDES = 10000;
inline constexpr long long MAX_STAR_POINTS = 10000;

// The clipboard as the bridge sees it. The X11 layer implements it; tests use a fake.
struct ClipboardSource {
  virtual ~ClipboardSource() = default;
  // The bytes of the named registered format; nullopt when the clipboard does not hold that format.
  // Throws (any std::exception) when the clipboard cannot be read at all, e.g. its owner does not answer.
  virtual std::optional<std::string> read_format(const std::string& format_name) = 0;
};

// The system clipboard: the X11 CLIPBOARD selection, the format read as the target of the same name.
// A selection owner that does not answer throws platform::ClipboardLocked.
struct SystemClipboardSource : ClipboardSource {
  std::optional<std::string> read_format(const std::string& format_name) override;
};

// One step of an outline from the current point: 'L' uses only `end`; 'C' is a cubic Bezier.
struct Segment {
  char kind = 'L';
  Point control_1{};
  Point control_2{};
  Point end{};
};

// A rectangle or ellipse as one native SVG element, in local coordinates, plus its local-to-world matrix.
struct NativeSvg {
  std::string tag;  // "rect" or "ellipse"
  std::optional<double> cx, cy;
  std::optional<double> x, y, width, height;
  std::optional<double> rx, ry;
  Matrix matrix;
};

// The outline of one drawable shape in world millimetres.
struct GeometryRecord {
  Point start{};
  std::vector<Segment> segments;
  bool closed = false;
  std::vector<Point> sampled;
  std::vector<Point> bounds;
  std::optional<std::vector<Point>> display_bounds;
  std::optional<std::vector<Point>> dimension_bounds;
  std::optional<NativeSvg> native_svg;
};

struct SvgPayload {
  std::string svg_content;
  ordered_json vec_data;      // {"vectors": [[[u, v], ...], ...], "aspect_ratio": w / h}
  double raw_width_mm = 0.0;  // rounded to 0.001 mm despite the name
  double raw_height_mm = 0.0;
  long long shape_count = 0;
};
// Throws LightBurnXmlError for text that is not XML, LightBurnValueError with the user-facing message otherwise.
SvgPayload build_svg_payload(const std::string& xml_text);

// Side files.
struct SidecarPaths {
  std::filesystem::path meta;        // stem + ".movra_lb.json"
  std::filesystem::path preview;     // stem + ".movra_lb_preview.png"
  std::filesystem::path source_xml;  // stem + ".movra_lb_source.xml"
};
SidecarPaths sidecar_paths(const std::filesystem::path& svg_path);  // touches no file
std::optional<std::filesystem::path> preview_path_for_svg(const std::filesystem::path& svg_path);
// Copies each existing side file with its contents, modification time and mode; throws std::filesystem errors.
void duplicate_sidecars(const std::filesystem::path& source_svg, const std::filesystem::path& destination_svg);
inline void duplicate_lightburn_sidecars(const std::filesystem::path& source_svg,
                                         const std::filesystem::path& destination_svg) {
  duplicate_sidecars(source_svg, destination_svg);
}
// The meta side file's object in file order; nullopt on any failure. Never throws.
std::optional<ordered_json> load_metadata(const std::filesystem::path& svg_path);

// Paste import.
struct LightBurnPasteResult {
  std::filesystem::path file_path;     // absolute path of the new SVG
  std::filesystem::path preview_path;  // its preview side file (exists)
  ordered_json vec_data;
  double width_mm = 0.0;
  double height_mm = 0.0;
};

// Reads the clipboard and writes the SVG and its three side files into `output_directory` (created when
// missing; a relative one lies in the state folder). nullopt when the clipboard holds no LightBurn shapes.
// All four files are staged under temporary names and published together: on any failure none of them is left.
std::optional<LightBurnPasteResult> import_lightburn_clipboard(ClipboardSource& clipboard,
                                                               const std::filesystem::path& output_directory);
// The same import from the system clipboard.
std::optional<LightBurnPasteResult> import_lightburn_clipboard(const std::filesystem::path& output_directory);
// The same import from text already read (the clipboard text as decoded).
LightBurnPasteResult import_lightburn_xml(const std::string& xml_text, const std::filesystem::path& output_directory);

// The FileViewState fields that hydrate_state reads and writes. The client copies them in from its record and
// back after the call (FileViewState is owned by the client).
struct LightBurnStateFields {
  std::optional<ordered_json> vec_data;
  bool direct_vector = false;
  std::optional<std::filesystem::path> source_preview_path;
  std::optional<double> target_w = 200.0;  // nullopt or 0 count as 200.0
  std::optional<double> target_h;          // nullopt = empty
};

// Fills `state` from the SVG's meta side file. False (state untouched) when there is no usable meta file or it
// has no vectors. Throws LightBurnValueError for sizes that are not numbers or a "vec_data" that is no object;
// fields set before the failure stay set.
bool hydrate_state(const std::filesystem::path& svg_path, LightBurnStateFields& state);
inline bool hydrate_lightburn_state(const std::filesystem::path& svg_path, LightBurnStateFields& state) {
  return hydrate_state(svg_path, state);
}

// True when the path's extension (from the last dot of its last component, leading dots excluded), lower-cased,
// is one of VECTOR_EXTENSIONS. Never throws.
bool is_direct_vector_file(std::string_view path);

// ---- internal steps: only this module and its tests call these ----
// Attribute readers and transforms.
std::optional<double> _number_attr(const pugi::xml_node& shape, const std::vector<std::string>& names,
                                   std::optional<double> default_value = std::nullopt);
// Half-even rounding; values beyond the range of long long saturate (the callers' caps then refuse them).
std::optional<long long> _integer_attr(const pugi::xml_node& shape, const std::vector<std::string>& names,
                                       std::optional<double> default_value = std::nullopt);
double _normalise_ratio(std::optional<double> value, double fallback = 0.5);
double _normalise_ratio(const std::string& value, double fallback = 0.5);
Matrix _parse_xform(const pugi::xml_node& shape);
Matrix _identity_xform();
Point _apply_xform(double x, double y, const Matrix& matrix);  // throws LightBurnValueError unless 6 numbers
Matrix _compose_xforms(const Matrix& parent, const Matrix& local);

// Curves.
Point _cubic_point(const Point& p0, const Point& p1, const Point& p2, const Point& p3, double t);
std::vector<double> _cubic_extrema_parameters(const Point& p0, const Point& p1, const Point& p2, const Point& p3);
std::vector<Point> _sample_cubic(const Point& p0, const Point& p1, const Point& p2, const Point& p3, int steps = 32);
std::vector<Point> _sample_cubic_lightburn_bounds(const Point& p0, const Point& p1, const Point& p2, const Point& p3);

// Exact extents: [(min x, min y), (max x, max y)]
std::vector<Point> _affine_rounded_rect_dimension_bounds(double width, double height, double radius,
                                                         const Matrix& matrix);
std::vector<Point> _affine_ellipse_dimension_bounds(double radius_x, double radius_y, const Matrix& matrix);

// Builders: no value when the shape has nothing drawable.
std::optional<GeometryRecord> _polyline_geometry(const std::vector<Point>& local_points, const Matrix& matrix,
                                                 bool closed = true);
std::optional<GeometryRecord> _line_geometry(const pugi::xml_node& shape, const Matrix& matrix = {});
std::optional<GeometryRecord> _polygon_geometry(const pugi::xml_node& shape, const Matrix& matrix = {});
std::optional<GeometryRecord> _rect_geometry(const pugi::xml_node& shape, const Matrix& matrix = {});
std::optional<GeometryRecord> _ellipse_geometry(const pugi::xml_node& shape, const Matrix& matrix = {});
std::optional<GeometryRecord> _path_geometry(const pugi::xml_node& shape, const Matrix& matrix = {});
std::optional<GeometryRecord> _star_geometry(const pugi::xml_node& shape, const Matrix& matrix = {});

// Shape tree walk.
bool has_star_parameters(const pugi::xml_node& shape);
bool has_side_count(const pugi::xml_node& shape);
bool has_radius(const pugi::xml_node& shape);
std::optional<GeometryRecord> _shape_geometry(const pugi::xml_node& shape, const Matrix& matrix = {});
std::vector<GeometryRecord> _direct_backup_geometry(const pugi::xml_node& node, const Matrix& matrix);
std::vector<GeometryRecord> _backup_geometries(const pugi::xml_node& shape, const Matrix& effective_matrix);

// The state of one walk: the two lists that `visit` and `visit_children` share.
class ShapeTreeWalker {
 public:
  std::vector<GeometryRecord> geometries;
  std::vector<std::string> unsupported;
  void visit(const pugi::xml_node& shape, const Matrix& parent_matrix);
  bool visit_children(const pugi::xml_node& container, const Matrix& parent_matrix);

 private:
  int depth_ = 0;
};

std::pair<std::vector<GeometryRecord>, std::vector<std::string>> _collect_geometries(const pugi::xml_node& root);

// SVG frame and number texts.
struct Extents {
  double min_x, max_x, min_y, max_y;
};
Extents _extents(const std::vector<Point>& dimension_points);  // throws on an empty list
Point _to_svg_point(const Point& point, double min_x, double max_y);
Matrix _world_to_svg_matrix(const Matrix& matrix, double min_x, double max_y);
std::string _fmt(double value);  // ten decimals, trailing zeros and point stripped, "-0" kept
double _stabilize_lightburn_visible_dimension(double value);  // 0.001 mm, ties to even on the exact value
std::string _serialize_geometry(const GeometryRecord& geometry, double min_x, double max_y);
std::optional<std::string> _serialize_native_svg(const NativeSvg& native, double min_x, double max_y);
// Preview picture.
// Canvas size (width 1400, height 350..1600) for a drawing of that size in millimetres.
std::pair<int, int> _preview_canvas_size(double width_mm, double height_mm);
// PNG bytes of the vectors, black 3 px lines on white, rounded joins, no smoothing.
std::string _render_preview_png(const ordered_json& vec_data, double width_mm, double height_mm);
void _render_preview(const std::filesystem::path& preview_path, const ordered_json& vec_data, double width_mm,
                     double height_mm);
// Meta record of a payload, members in file order; the file text is LF-ended, indent 2, no final line end.
ordered_json _build_meta_record(const SvgPayload& payload, const std::string& created_at);
std::string _meta_text(const ordered_json& record);
std::string _isoformat_now();  // local time, YYYY-MM-DDTHH:MM:SS[.ffffff]
// The clipboard's LightBurn text (UTF-8, byte-order mark and trailing NULs dropped), or nullopt when the clipboard
// has no such format or the text lacks "<LightBurnShapes". Throws LightBurnClipboardError for bytes that are
// not UTF-8; the source's own read failures pass through.
std::optional<std::string> _read_clipboard_xml(ClipboardSource& clipboard);

}  // namespace movra::lightburn
