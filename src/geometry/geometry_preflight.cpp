/*
 * Checks a prepared job package by counting the separate closed shapes in each design and
 * comparing the total with the part count the job expects. run_preflight drives it: the job file
 * is loaded first, then the manifest is validated, then each design is cut out of the prepared SVG
 * into a temporary file of its own and measured there. Matching totals end the run; otherwise the
 * decision string or a callback settles whether to go on. Helpers report trouble by throwing, and
 * run_preflight turns that into a failure record, so the result JSON and the return code tell the
 * same story.
 */
#include "geometry/geometry_preflight.hpp"

#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <system_error>

#include <pugixml.hpp>

#include "common/atomic_file.hpp"
#include "common/json_coerce.hpp"
#include "common/json_io.hpp"
#include "common/numtext.hpp"
#include "geometry/svg_parser.hpp"
#include "platform/paths.hpp"
#include "geometry/svg_reader.hpp"

namespace movra::geometry {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// Package files come from the service; a sane upper bound keeps a broken one from filling memory.
constexpr size_t MAX_PACKAGE_JSON_BYTES = 64u << 20;
constexpr size_t MAX_PREPARED_SVG_BYTES = 512u << 20;
// With 10 affected designs the message lists 8 and closes with a line for the other 2.
constexpr size_t LISTED_DESIGNS = 8;

// The kind given here travels with the exception and ends up as error_type in the result file, so
// changing one of these strings changes that output.
PreflightError value_error(const std::string& m) { return PreflightError("ValueError", m); }
PreflightError not_found(const std::string& m) { return PreflightError("FileNotFoundError", m); }
PreflightError runtime_error(const std::string& m) { return PreflightError("RuntimeError", m); }

// The home shorthand has to be expanded before fs::absolute, which would otherwise take it for a
// relative name. weakly_canonical accepts a path whose last parts do not exist yet, as with a
// result file still to be written.
fs::path absolute_resolved(const fs::path& p) {
  return fs::weakly_canonical(fs::absolute(platform::expand_home(p.string())));
}

// The package folder's own files only: a job.json from the service must not point the audit elsewhere.
fs::path inside_package(const fs::path& package_root, const std::string& value) {
  const fs::path joined = fs::path(value).is_absolute() ? fs::path(value) : package_root / value;
  const fs::path resolved = fs::weakly_canonical(joined);
  // lexically_relative compares text without touching the disk, so both sides must already be
  // canonical; run_preflight resolves the job path for that reason. With root /pkg, the value
  // "a/../../x.svg" resolves to /x.svg, its relative form is "../x.svg", and the leading ".." gets
  // it refused.
  const fs::path rel = resolved.lexically_relative(package_root);
  if (rel.empty() || *rel.begin() == "..")
    throw value_error("Movra job.json names a path outside the prepared package: " + resolved.string());
  return resolved;
}

ordered_json read_json(const fs::path& path) {
  return ordered_json::parse(common::read_file(path, MAX_PACKAGE_JSON_BYTES));
}

// An absent member and one that is not a whole number both come back as nullopt. Callers that want
// a default for an absent member pass a pointer to a zero value instead.
std::optional<long long> whole_number(const ordered_json* v) {
  if (v == nullptr) return std::nullopt;
  return common::json_whole_number(*v);
}

// The pointer refers into the object, so the object must outlive it. A key that is present with a
// JSON null gives a non-null pointer, which callers treat differently from an absent key.
const ordered_json* member(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A fresh folder under $TMPDIR (else /tmp), removed with everything in it when the audit leaves.
class TempFolder {
 public:
  TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/movra_design_preflight_XXXXXX";
    // mkdtemp replaces the X characters inside templ itself, so the string holds the real folder
    // name afterwards and is stored only once the call has succeeded.
    if (::mkdtemp(templ.data()) == nullptr)
      throw common::FileError("Could not create a temporary folder: " +
                              std::error_code(errno, std::generic_category()).message());
    path_ = templ;
  }
  ~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // may be running while another exception unwinds.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, possibly while the first owner still uses
  // it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// "svg:g" gives "svg", and a name without a colon gives an empty string.
std::string prefix_of(const std::string& name) {
  const size_t colon = name.rfind(':');
  return colon == std::string::npos ? std::string() : name.substr(0, colon);
}

// The namespace URI of the root element, from its own declarations.
std::string root_namespace(const pugi::xml_node& root) {
  // A root named "svg:svg" is looked up under xmlns:svg, a plain "svg" under xmlns. Without a
  // matching declaration the result is empty.
  const std::string prefix = prefix_of(root.name());
  const std::string decl = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
  pugi::xml_attribute a = root.attribute(decl.c_str());
  return a ? a.value() : std::string();
}

// Builds a small document from the source root's attributes, its defs and one design group, so
// that shape extraction sees a single design at a time. The root loses its prefix and gets the
// namespace as its default one. Copied children keep their prefixed names, which stay bound
// because the prefix declarations are copied along with the other root attributes.
void write_single_design_svg(const pugi::xml_node& source_root, const pugi::xml_node& design_group,
                             const fs::path& destination) {
  pugi::xml_document out;
  pugi::xml_node decl = out.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = out.append_child(_local_xml_name(source_root.name()).c_str());
  const std::string ns = root_namespace(source_root);
  if (!ns.empty()) root.append_attribute("xmlns") = ns.c_str();
  for (pugi::xml_attribute a = source_root.first_attribute(); a; a = a.next_attribute()) {
    // The default namespace was written just above, and an element with the same attribute twice
    // is not well-formed XML.
    if (!ns.empty() && std::string(a.name()) == "xmlns") continue;
    root.append_attribute(a.name()) = a.value();
  }
  // Takes defs that are direct children of the root, since the group may refer to gradients, clips
  // or symbols kept there. Defs nested in the group come along with its copy.
  for (pugi::xml_node c = source_root.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && _local_xml_name(c.name()) == "defs") root.append_copy(c);
  root.append_copy(design_group);
  if (!out.save_file(destination.c_str(), "", pugi::format_raw, pugi::encoding_utf8))
    throw common::FileError("Could not write " + destination.string());
}

// Every element in document order; the first copy-0 group of a design wins, else the first group met.
std::map<long long, pugi::xml_node> first_staged_copy_groups(const pugi::xml_node& svg_root) {
  // emplace leaves an existing key alone, and that is how the first group met in document order
  // wins in both maps.
  std::map<long long, pugi::xml_node> chosen, fallback;
  std::vector<pugi::xml_node> stack{svg_root};
  while (!stack.empty()) {
    pugi::xml_node n = stack.back();
    stack.pop_back();
    std::vector<pugi::xml_node> kids;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element) kids.push_back(c);
    // Children go on the stack in reverse so that they are popped in their written order. Pushing
    // them forwards would make the last copy win instead of the first.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    if (_local_xml_name(n.name()) != "g") continue;
    pugi::xml_attribute design = n.attribute("data-movra-design-index");
    if (!design || std::string(design.value()).empty()) continue;
    // copy_index stays 0 when the attribute is absent, so such a group counts as a first copy. A
    // group whose index does not parse is skipped.
    long long design_index = 0, copy_index = 0;
    if (!common::parse_int(design.value(), design_index)) continue;
    if (pugi::xml_attribute copy = n.attribute("data-movra-copy-index"))
      if (!common::parse_int(copy.value(), copy_index)) continue;
    fallback.emplace(design_index, n);
    if (copy_index == 0) chosen.emplace(design_index, n);
  }
  // Fills in the designs that have no copy 0. If design 3 has just copies 1 and 2, in that order,
  // copy 1 is used; designs already chosen are left as they are.
  for (const auto& [index, node] : fallback) chosen.emplace(index, node);
  return chosen;
}

// One manifest entry after validation: the index is zero or more and the quantity at least one.
struct DesignItem {
  long long design_index;
  long long quantity;
  std::string display_name;
};

// This shape carries no part counts, because a failure may come before they are known. Readers
// should look at status before expecting the other fields.
ordered_json failed_payload(const std::string& kind, const std::string& message) {
  ordered_json p = ordered_json::object();
  p["version"] = PREFLIGHT_VERSION;
  p["status"] = "failed";
  p["error_type"] = kind;
  p["message"] = message;
  return p;
}

// status is "clear", "approved" or "rejected". A clear outcome passes an empty list, so
// affected_designs is still present as an empty array.
ordered_json outcome_payload(const std::string& status, long long expected, long long detected,
                             const std::vector<AffectedDesign>& affected) {
  ordered_json p = ordered_json::object();
  p["version"] = PREFLIGHT_VERSION;
  p["status"] = status;
  p["expected_parts"] = expected;
  p["detected_parts"] = detected;
  ordered_json list = ordered_json::array();
  for (const AffectedDesign& a : affected) {
    ordered_json r = ordered_json::object();
    r["design_index"] = a.design_index;
    r["display_name"] = a.display_name;
    r["quantity"] = a.quantity;
    r["parts_per_copy"] = a.parts_per_copy;
    r["total_parts"] = a.total_parts;
    list.push_back(std::move(r));
  }
  p["affected_designs"] = std::move(list);
  return p;
}

// The kind name a failure is recorded under.
std::pair<std::string, std::string> describe(std::exception_ptr error) {
  // The first matching handler wins, so the specific types must stay above std::exception, or
  // their errors would be recorded under the general kind. Filesystem errors share the kind
  // "FileError" with the project's own file errors.
  try {
    std::rethrow_exception(error);
  } catch (const PreflightError& e) {
    return {e.kind(), e.what()};
  } catch (const common::FileError& e) {
    return {"FileError", e.what()};
  } catch (const fs::filesystem_error& e) {
    return {"FileError", e.what()};
  } catch (const nlohmann::json::exception& e) {
    return {"JsonError", e.what()};
  } catch (const svg::SvgError& e) {
    return {"SvgError", e.what()};
  } catch (const std::invalid_argument& e) {
    return {"ValueError", e.what()};
  } catch (const std::exception& e) {
    return {"Error", e.what()};
  } catch (...) {
    return {"Error", "unknown error"};
  }
}

}  // namespace

// Strips both "{uri}name" and "prefix:name" forms. The brace is handled first so that a colon
// inside the URI is ignored: in "{urn:x}g" the brace sets start to 7, the colon at 4 lies before
// it, and "g" remains.
std::string _local_xml_name(const std::string& tag) {
  size_t start = 0;
  if (const size_t brace = tag.rfind('}'); brace != std::string::npos) start = brace + 1;
  if (const size_t colon = tag.rfind(':'); colon != std::string::npos && colon >= start) start = colon + 1;
  return tag.substr(start);
}

// Renders a JSON value for error messages. An absent value reads as None, while strings are put in
// single quotes with backslashes and quotes escaped, so it's becomes 'it\'s'.
std::string _literal(const ordered_json* value) {
  if (value == nullptr) return "None";
  if (!value->is_string()) return common::json_text(*value);
  std::string out = "'";
  for (char c : value->get<std::string>()) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Four digits are a minimum width: 7 gives design_0007.svg and 12345 gives design_12345.svg. The
// buffer has room for the longest long long.
std::string _single_design_file_name(long long design_index) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "design_%04lld.svg", design_index);
  return buf;
}

// The parent folder is created first because the result path may name one that does not exist yet.
// The temporary name comes from the target, so result.json is paired with result.json.tmp.
void _atomic_json(const fs::path& path, const ordered_json& payload) {
  fs::create_directories(path.parent_path());
  common::JsonStyle style;
  style.indent = 2;
  common::AtomicWriteOptions options;
  options.sync = false;
  options.temp_name = path.filename().string() + ".tmp";
  common::write_file_atomic(path, common::dump_json(payload, style), options);
}

LoadedJob _load_job(const fs::path& job_path) {
  const ordered_json job = read_json(job_path);
  if (!job.is_object()) throw value_error("Movra job.json root must be an object.");
  // The contract version is checked before the other fields, so that a job written to a different
  // contract is refused before its contents are interpreted.
  const ordered_json* contract = member(job, "contract_version");
  if (contract == nullptr || !contract->is_string() || contract->get<std::string>() != CONTRACT_VERSION)
    throw value_error(std::string("Handoff contract mismatch: expected '") + CONTRACT_VERSION + "', got " +
                      _literal(contract) + ".");
  const ordered_json* source = member(job, "source_svg");
  if (source == nullptr || !source->is_string() || source->get<std::string>().empty())
    throw value_error("Movra job.json has no source_svg.");
  const fs::path root = job_path.parent_path();
  const fs::path svg = inside_package(root, source->get<std::string>());
  // is_regular_file is false for a missing path and for a folder alike, so both end in this error.
  if (!fs::is_regular_file(svg)) throw not_found("Prepared Movra SVG does not exist: " + svg.string());
  const ordered_json* output = member(job, "output_directory");
  // Kept in a named local because output may point at it until the end of the function. An absent
  // key falls back to "output", but an explicit null is not a string and is refused below.
  const ordered_json default_output = "output";
  if (output == nullptr) output = &default_output;
  if (!output->is_string() || output->get<std::string>().empty())
    throw value_error("Movra job.json has an invalid output_directory.");
  const fs::path output_directory = inside_package(root, output->get<std::string>());
  // Creating the folder is the function's one change on disk, and it comes after all the checks,
  // so a refused job leaves nothing behind.
  fs::create_directories(output_directory);
  return LoadedJob{job, svg, output_directory};
}

// On return the manifest is an object whose items member is an array, which lets the audit read it
// without further checks. Individual entries are not examined here.
ordered_json _load_source_manifest(const fs::path& job_path, const ordered_json& job) {
  const ordered_json* ref = member(job, "source_manifest");
  const ordered_json default_ref = "source_manifest.json";
  if (ref == nullptr) ref = &default_ref;
  if (!ref->is_string() || ref->get<std::string>().empty())
    throw value_error("Movra job.json has an invalid source_manifest value.");
  const fs::path path = inside_package(job_path.parent_path(), ref->get<std::string>());
  if (!fs::is_regular_file(path)) throw not_found("Prepared Movra source manifest does not exist: " + path.string());
  ordered_json manifest = read_json(path);
  if (!manifest.is_object()) throw value_error("Movra source_manifest.json root must be an object.");
  const ordered_json* contract = member(manifest, "contract_version");
  if (contract == nullptr || !contract->is_string() || contract->get<std::string>() != CONTRACT_VERSION)
    throw value_error(std::string("Source-manifest contract mismatch: expected '") + CONTRACT_VERSION + "', got " +
                      _literal(contract) + ".");
  const ordered_json* items = member(manifest, "items");
  if (items == nullptr || !items->is_array()) throw value_error("Movra source_manifest.json items must be a list.");
  return manifest;
}

std::pair<long long, std::vector<AffectedDesign>> _audit_unique_designs(const fs::path& job_path,
                                                                        const ordered_json& job,
                                                                        const fs::path& source_svg,
                                                                        long long expected_parts) {
  // Worked example: design A has quantity 3 and one shape, design B has quantity 2 and four
  // shapes, and 5 parts are expected. The quantities add up to 5, the detected total is 3*1 + 2*4
  // = 11, and B alone is returned as affected, with 4 parts per copy and 8 in total.
  const ordered_json manifest = _load_source_manifest(job_path, job);
  const ordered_json& entries = manifest.at("items");
  if (entries.empty())
    throw runtime_error("The Movra source manifest contains no design items for a safe disconnected-geometry audit.");
  std::vector<DesignItem> designs;
  std::set<long long> seen_design_indexes;
  long long manifest_quantity_total = 0;
  long long number = 0;
  for (const ordered_json& entry : entries) {
    ++number;
    if (!entry.is_object())
      throw value_error("Movra source manifest item " + std::to_string(number) + " must be an object.");
    const ordered_json zero = 0;
    const ordered_json* quantity_value = member(entry, "quantity");
    const std::optional<long long> design_index = whole_number(member(entry, "design_index"));
    // A missing quantity is read as 0, which the range check below then refuses.
    const std::optional<long long> quantity = whole_number(quantity_value ? quantity_value : &zero);
    // A total past the integer range is refused like any other impossible quantity.
    long long total_after = 0;
    // The order matters: the optionals are tested before they are dereferenced, and the addition
    // runs last, on values already known to be in range.
    if (!design_index || !quantity || *design_index < 0 || *quantity <= 0 ||
        __builtin_add_overflow(manifest_quantity_total, *quantity, &total_after))
      throw value_error("Movra source manifest item " + std::to_string(number) + " has invalid design/quantity data.");
    // Group lookup and temporary file names are both keyed by design index, so a repeated index
    // would count the same group twice.
    if (!seen_design_indexes.insert(*design_index).second)
      throw value_error("Movra source manifest repeats design index " + std::to_string(*design_index) + ".");
    manifest_quantity_total = total_after;
    // The default name counts from one, so index 0 shows as "Design 1". A usable display_name
    // replaces it, with upload_name as second choice.
    std::string name = "Design " + std::to_string(*design_index + 1);
    if (const ordered_json* d = member(entry, "display_name"); d && common::json_truthy(*d)) {
      name = common::json_text(*d);
    } else if (const ordered_json* u = member(entry, "upload_name"); u && common::json_truthy(*u)) {
      name = common::json_text(*u);
    }
    designs.push_back({*design_index, *quantity, name});
  }
  // This equality gives the later comparison its meaning. Once the quantities add up to the
  // expected count, a higher detected total can come only from designs with more than one shape.
  if (manifest_quantity_total != expected_parts)
    throw runtime_error("Movra source-manifest quantity mismatch: job expected " + std::to_string(expected_parts) +
                        ", manifest contains " + std::to_string(manifest_quantity_total) + ".");

  const std::string bytes = common::read_file(source_svg, MAX_PREPARED_SVG_BYTES);
  // The nodes in groups_by_design are handles into this document, so it must stay alive until the
  // loop below is done.
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_auto);
  if (!parsed)
    throw runtime_error(std::string("Prepared Movra SVG could not be audited by design: ") + parsed.description() +
                        " at offset " + std::to_string(parsed.offset));
  const pugi::xml_node svg_root = doc.document_element();
  const std::map<long long, pugi::xml_node> groups_by_design = first_staged_copy_groups(svg_root);

  // One folder serves the whole loop and is removed on return as well as on any throw below.
  TempFolder temp;
  long long calculated_detected_total = 0;
  std::vector<AffectedDesign> affected;
  for (const DesignItem& design : designs) {
    auto it = groups_by_design.find(design.design_index);
    if (it == groups_by_design.end())
      throw runtime_error("Prepared Movra SVG is missing the staged group for design index " +
                          std::to_string(design.design_index) + ".");
    const fs::path one = temp.path() / _single_design_file_name(design.design_index);
    write_single_design_svg(svg_root, it->second, one);
    // Each shape extracted from the file counts as one part per copy.
    const long long component_count = static_cast<long long>(extract_shapes(one.string()).size());
    // A zero count must stop the audit, because it could cancel out a surplus: two designs of
    // quantity 1 with 0 and 2 shapes would total 2, match the expected count and pass as clear.
    if (component_count == 0) {
      const ordered_json name = design.display_name;
      throw runtime_error("Zudi Doda could not detect any closed part in " + _literal(&name) + ".");
    }
    long long contribution = 0;
    // The product is checked before it is added, so a wrapped value never reaches the returned
    // total.
    if (__builtin_mul_overflow(design.quantity, component_count, &contribution) ||
        __builtin_add_overflow(calculated_detected_total, contribution, &calculated_detected_total))
      throw runtime_error("Movra source manifest quantities are too large for a disconnected-geometry audit.");
    if (component_count > 1)
      affected.push_back({design.design_index, design.display_name, design.quantity, component_count, contribution});
  }
  return {calculated_detected_total, affected};
}

// A detail line reads, for example, "• Star: 2 copies × 3 separate parts = 6 nesting parts". The
// figures come from the audit as they are; nothing is recomputed here.
std::string disconnected_parts_message(long long requested_copies, long long detected_parts,
                                       const std::vector<AffectedDesign>& affected_designs) {
  std::vector<std::string> detail_lines;
  for (size_t i = 0; i < affected_designs.size() && i < LISTED_DESIGNS; ++i) {
    const AffectedDesign& a = affected_designs[i];
    detail_lines.push_back("\u2022 " + a.display_name + ": " + std::to_string(a.quantity) + " " +
                           (a.quantity == 1 ? "copy" : "copies") + " \u00d7 " + std::to_string(a.parts_per_copy) +
                           " separate parts = " + std::to_string(a.total_parts) + " nesting parts");
  }
  if (affected_designs.size() > LISTED_DESIGNS)
    detail_lines.push_back("\u2022 ...and " + std::to_string(affected_designs.size() - LISTED_DESIGNS) +
                           " more affected design(s)");
  std::string message =
      "Disconnected geometry detected.\n\nRequested queue copies: " + std::to_string(requested_copies) +
      "\nTotal nesting parts after separation: " + std::to_string(detected_parts) + "\n\n";
  for (const std::string& line : detail_lines) message += line + "\n";
  message +=
      "\nZudi Doda will treat each disconnected outer shape as an independent part. The pieces may move or rotate "
      "separately, so their current arrangement will not be preserved.\n\nDo you want to continue?";
  return message;
}

// Adapts a plain yes/no dialog to the callback run_preflight expects. The callable is moved into
// the returned closure, so the asker does not depend on the caller's variable staying alive.
DisconnectedPartsAsker asker_from_yes_no(
    std::function<bool(const std::string& title, const std::string& message)> yes_no) {
  return [yes_no = std::move(yes_no)](long long requested, long long detected,
                                      const std::vector<AffectedDesign>& affected) {
    return yes_no(DISCONNECTED_GEOMETRY_TITLE, disconnected_parts_message(requested, detected, affected));
  };
}

int run_preflight(const fs::path& job_path_in, const fs::path& result_path_in, const std::string& decision,
                  const DisconnectedPartsAsker& ask) {
  // Both paths are resolved before the try block because the failure record at the end needs
  // result_path, whatever went wrong in between. Returns 0 for clear or approved, 2 for rejected
  // and 1 for a recorded failure.
  const fs::path job_path = absolute_resolved(job_path_in);
  const fs::path result_path = absolute_resolved(result_path_in);
  std::exception_ptr error;
  try {
    const LoadedJob loaded = _load_job(job_path);
    const ordered_json* count = member(loaded.job, "expected_part_count");
    const ordered_json zero = 0;
    // An absent count is read as 0 and refused as not positive, while a present value that is not
    // a whole number gets its own message.
    const std::optional<long long> expected = whole_number(count ? count : &zero);
    if (!expected) throw value_error("expected_part_count is not a whole number: " + _literal(count));
    if (*expected <= 0) throw runtime_error("Prepared Movra job has no positive expected_part_count.");
    const auto [detected, affected] = _audit_unique_designs(job_path, loaded.job, loaded.source_svg, *expected);
    // Each design has at least one shape and the quantities add up to the expected count, so
    // equality here means every design is a single part and the affected list is empty.
    if (detected == *expected) {
      _atomic_json(result_path, outcome_payload("clear", *expected, detected, {}));
      return 0;
    }
    bool approved = false;
    // Any decision other than "approve" or "reject" leads to the question, so the callback is
    // needed in that case alone.
    if (decision == "approve") {
      approved = true;
    } else if (decision == "reject") {
      approved = false;
    } else {
      if (!ask) throw runtime_error("No way to ask about the disconnected geometry.");
      approved = ask(*expected, detected, affected);
    }
    _atomic_json(result_path, outcome_payload(approved ? "approved" : "rejected", *expected, detected, affected));
    return approved ? 0 : 2;
  } catch (...) {
    // The error is kept and handled after the try block. This also covers a failed write of the
    // outcome above, after which the failure record is attempted at the same path.
    error = std::current_exception();
  }
  const auto [kind, message] = describe(error);
  _atomic_json(result_path, failed_payload(kind, message));
  std::cerr << kind << ": " << message << std::endl;
  return 1;
}

}  // namespace movra::geometry
