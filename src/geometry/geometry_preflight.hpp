#pragma once
// The disconnected-geometry preflight of a freshly prepared job package: counts, from one staged copy of each
// design, the independent outer parts the nesting will receive, asks once when some designs fall apart, and
// records the outcome in a result file and an exit status. Runs wholly on the caller's thread; no Tk here:
// the question is the caller's callable (the tool asks on a hidden root, the client through its Tk thread).
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace movra::geometry {

inline constexpr const char* CONTRACT_VERSION = "movra-vizadazu-handoff-v1";
inline constexpr const char* PREFLIGHT_VERSION = "movra-stage10j-disconnected-geometry-preflight-v1";
inline constexpr const char* PREFLIGHT_RESULT_NAME = "disconnected_geometry_preflight.json";
inline constexpr const char* DISCONNECTED_GEOMETRY_TITLE = "Movra \u2014 Disconnected Geometry";

// A failure whose kind name ("ValueError", "FileNotFoundError", "RuntimeError", "TkError", ...) the result
// file records as its error_type.
class PreflightError : public std::runtime_error {
 public:
  PreflightError(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// A design whose single copy yields more than one root part.
struct AffectedDesign {
  long long design_index = 0;
  std::string display_name;
  long long quantity = 0;
  long long parts_per_copy = 0;
  long long total_parts = 0;
  bool operator==(const AffectedDesign&) const = default;
};

// The disconnected-parts question: true to go on. Blocks until answered; may throw (recorded as a failure).
using DisconnectedPartsAsker = std::function<bool(long long requested_copies, long long detected_parts,
                                                  const std::vector<AffectedDesign>& affected_designs)>;

// Audits the package of job_path and writes result_path; 0 clear or approved, 2 rejected, 1 failed (the error
// then also goes to standard error as one line). decision: "approve", "reject", anything else asks.
// Throws only when a path cannot be made absolute or the failure itself cannot be recorded.
int run_preflight(const std::filesystem::path& job_path, const std::filesystem::path& result_path,
                  const std::string& decision = "ask", const DisconnectedPartsAsker& ask = {});

// The question's text, as the box shows it.
std::string disconnected_parts_message(long long requested_copies, long long detected_parts,
                                       const std::vector<AffectedDesign>& affected_designs);

// An asker from a yes/no box taking a title and a message: it shows DISCONNECTED_GEOMETRY_TITLE and the
// composed message.
DisconnectedPartsAsker asker_from_yes_no(std::function<bool(const std::string& title, const std::string& message)>);

// ============ Internal: the steps of the run, for this module and its tests ============

struct LoadedJob {
  nlohmann::ordered_json job;
  std::filesystem::path source_svg;
  std::filesystem::path output_directory;
};
// Reads and checks job.json in the Part's order; creates the output folder. Every path it names must lie
// inside the folder that holds job.json.
LoadedJob _load_job(const std::filesystem::path& job_path);
nlohmann::ordered_json _load_source_manifest(const std::filesystem::path& job_path, const nlohmann::ordered_json& job);
std::pair<long long, std::vector<AffectedDesign>> _audit_unique_designs(const std::filesystem::path& job_path,
                                                                        const nlohmann::ordered_json& job,
                                                                        const std::filesystem::path& source_svg,
                                                                        long long expected_parts);
// Indent 2, the payload's order, raw UTF-8, no final newline; through the temp sibling "<name>.tmp".
void _atomic_json(const std::filesystem::path& path, const nlohmann::ordered_json& payload);
// The local name of a tag: after the last "}" ("{uri}g") or, as pugixml names it, after the last ":".
std::string _local_xml_name(const std::string& tag);
// A value written as a literal in messages: 'text', 12, 2.5, None, True.
std::string _literal(const nlohmann::ordered_json* value);
// "design_0007.svg"
std::string _single_design_file_name(long long design_index);

}  // namespace movra::geometry
