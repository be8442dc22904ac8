#pragma once
// The user's hole decisions for one exact SVG design, kept under the SHA-256 of the SVG's bytes in one file
// per design. Stateless: every call reads the SVG and the file afresh.
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace movra::geometry {

inline constexpr long long STORE_VERSION = 1;
// Resolved by platform::working_folder, so the client and the viewer agree whatever folder they run in.
inline constexpr const char* DEFAULT_OVERRIDE_DIRECTORY = "hole_overrides";

// A shape id or contour source that is not an integer.
struct HoleOverrideValueError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Shape id text -> contour source text -> "usable_hole" | "ignored_internal".
using DesignDecisions = std::map<std::string, std::map<std::string, std::string>>;

// SHA-256 of the file's bytes, 64 lower-case hex digits; throws common::FileError when it cannot be read.
std::string svg_fingerprint(const std::filesystem::path& svg_file);
std::filesystem::path override_path_for_svg(const std::filesystem::path& svg_file,
                                            const std::optional<std::filesystem::path>& override_directory = {});
std::filesystem::path save_design_overrides(const std::filesystem::path& svg_file,
                                            const nlohmann::ordered_json& decisions,
                                            const std::optional<std::filesystem::path>& override_directory = {});
std::optional<std::filesystem::path> load_design_override_path(
    const std::filesystem::path& svg_file, const std::optional<std::filesystem::path>& override_directory = {});
DesignDecisions read_design_decisions(const std::filesystem::path& svg_file,
                                      const std::optional<std::filesystem::path>& override_directory = {});

// ---- internal steps: only this module and its tests call these ----
// The stem with every code point that is not a letter, a numeric character, "-" or "_" replaced by "_".
std::string _safe_stem(std::string_view stem);
// Decisions as a JSON object of objects (keys are texts; the hole review passes texts throughout).
DesignDecisions _normalise_decisions(const nlohmann::ordered_json& decisions);

}  // namespace movra::geometry
