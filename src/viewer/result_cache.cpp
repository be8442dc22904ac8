/*
 * Records the files of a finished job in a manifest and later decides whether they can be used
 * again. On the writing side, entries are built from the service's artifact records and the
 * manifest is replaced in one atomic write; problems there throw. On the reading side, each listed
 * entry goes through the same check of place, type, size and digest, and one failure discards the
 * whole result. No state is kept between calls, so every load looks at the disk afresh.
 */
#include "viewer/result_cache.hpp"

#include <fstream>
#include <memory>
#include <regex>

#include "common/atomic_file.hpp"
#include "common/json_coerce.hpp"
#include "common/json_io.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"

namespace movra::viewer {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A member's text, or `fallback` for a missing member or a false one (null, "", 0, ...).
std::string text_or(const json& obj, const char* key, const std::string& fallback) {
  // contains() is false for anything but an object, so a value of another type also gives the
  // fallback.
  if (!obj.contains(key) || !common::json_truthy(obj.at(key))) return fallback;
  return common::json_text(obj.at(key));
}

bool is_lower_hex_digest(const std::string& text) {
  // Compiled once, on first use. regex_match needs the whole text to fit, so 63 digits or a
  // capital letter fail; callers lower the case first.
  static const std::regex pattern("[a-f0-9]{64}");
  return std::regex_match(text, pattern);
}

// `path` is `root` or lies below it; both are resolved.
bool lies_under(const fs::path& path, const fs::path& root) {
  // Compared component by component, not as text: /data/out2 is not under /data/out, though the
  // string begins the same. A path equal to the root counts as inside.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // the trailing "" of "dir/"
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

}  // namespace

fs::path resolve_user_path(const std::string& text) {
  return fs::weakly_canonical(fs::absolute(platform::expand_home(text)));
}

fs::path resolve_folder_of(const fs::path& path) {
  const fs::path full = fs::absolute(platform::expand_home(path.string()));
  const fs::path name = full.filename();
  // A path ending in a slash has an empty filename and is refused here, as are "." and "..", which
  // would name a folder.
  if (name.empty() || name == "." || name == "..") throw common::FileError("No file name in " + path.string());
  // Only the folder is resolved. Resolving the last component too would replace a link by its
  // target, and is_plain_file could no longer see that it was one.
  return fs::weakly_canonical(full.parent_path()) / name;
}

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links. With the error_code form a missing or unreadable path
  // gives another type, hence false and no exception.
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

std::string sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw common::FileError("Cannot open " + path.string());
  constexpr size_t chunk = 1 << 20;
  const auto buffer = std::make_unique<char[]>(chunk);
  common::Sha256 hash;
  while (in) {
    in.read(buffer.get(), chunk);
    // The last read is usually short and sets the fail bit, but gcount still tells how many bytes
    // arrived. A file of 2.5 MiB is hashed as 1, 1 and 0.5 MiB; an empty one as a single update of
    // 0 bytes.
    hash.update(buffer.get(), static_cast<size_t>(in.gcount()));
  }
  // Only bad() marks a real read error, since eof and fail are also set by a normal end of file.
  if (in.bad()) throw common::FileError("Cannot read " + path.string());
  return hash.hex_digest();
}

json cache_artifact_entry(const json& artifact, const fs::path& path) {
  const fs::path resolved = resolve_folder_of(path);
  if (!is_plain_file(resolved)) throw common::FileError("Not a plain file: " + resolved.string());
  const auto file_size = static_cast<long long>(fs::file_size(resolved));  // throws for a missing file
  long long size = file_size;
  if (artifact.contains("size_bytes")) {
    const auto v = common::json_whole_number(artifact.at("size_bytes"));
    if (!v)
      throw std::invalid_argument("Invalid size_bytes of result artifact: " +
                                  common::json_text(artifact.at("size_bytes")));
    // The announced size replaces the measured one and the two are not compared here. If 480 is
    // announced for a file of 500 bytes, the entry says 480 and cached_result_path later refuses
    // it.
    size = *v;
  }
  return {{"artifact_id", text_or(artifact, "artifact_id", "")},
          {"kind", text_or(artifact, "kind", "artifact")},
          {"filename", text_or(artifact, "filename", resolved.filename().string())},
          {"path", resolved.string()},
          {"size_bytes", size},
          {"sha256", common::lower_ascii(text_or(artifact, "sha256", ""))}};
}

std::vector<fs::path> cache_roots(const fs::path& source_svg, const fs::path& output_directory) {
  return {fs::weakly_canonical(fs::absolute(source_svg.parent_path())),
          fs::weakly_canonical(fs::absolute(output_directory))};
}

// Checks run from cheap to costly, so the file is hashed only once everything else fits. Any
// standard exception on the way, such as that for an empty path, also means none.
std::optional<fs::path> cached_result_path(const json& entry, const std::vector<fs::path>& roots) {
  try {
    if (!entry.is_object()) return std::nullopt;
    const fs::path path = resolve_folder_of(text_or(entry, "path", ""));
    // -1 marks a missing size, which is refused below, while an announced size of 0 stays valid.
    long long size = -1;
    if (entry.contains("size_bytes")) {
      const auto v = common::json_whole_number(entry.at("size_bytes"));
      if (!v) return std::nullopt;
      size = *v;
    }
    const std::string digest = common::lower_ascii(text_or(entry, "sha256", ""));
    if (size < 0 || !is_lower_hex_digest(digest)) return std::nullopt;
    bool inside = false;
    for (const fs::path& root : roots) inside = inside || lies_under(path, root);
    if (!inside) return std::nullopt;
    if (!is_plain_file(path)) return std::nullopt;
    if (static_cast<long long>(fs::file_size(path)) != size) return std::nullopt;
    if (sha256_file(path) != digest) return std::nullopt;
    return path;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<CompletedResultFiles> load_completed_result_cache(const fs::path& manifest, const std::string& job_id,
                                                                const fs::path& source_svg,
                                                                const fs::path& output_directory) {
  if (!is_plain_file(manifest)) return std::nullopt;
  json value;
  try {
    value = json::parse(common::read_file(manifest));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  // A missing version stays 0 and an unreadable one becomes -1; neither equals 1, so both are
  // refused without throwing.
  long long version = 0;
  if (value.contains("version") && common::json_truthy(value["version"])) {
    const auto v = common::json_whole_number(value["version"]);
    version = v ? *v : -1;
  }
  if (version != 1 || text_or(value, "job_id", "") != job_id) return std::nullopt;
  if (!value.contains("best") || !value["best"].is_object() || !value.contains("summary") ||
      !value["summary"].is_object() || !value.contains("sheets") || !value["sheets"].is_array() ||
      value["sheets"].empty())
    return std::nullopt;
  // Resolved once for all entries and outside any try block, so a folder that cannot be resolved
  // reaches the caller as an exception.
  const std::vector<fs::path> roots = cache_roots(source_svg, output_directory);
  CompletedResultFiles files;
  const auto best = cached_result_path(value["best"], roots);
  if (!best) return std::nullopt;
  const auto summary = cached_result_path(value["summary"], roots);
  if (!summary) return std::nullopt;
  files.best = *best;
  files.summary = *summary;
  for (const json& sheet : value["sheets"]) {
    if (!sheet.is_object()) return std::nullopt;
    const auto path = cached_result_path(sheet, roots);
    if (!path) return std::nullopt;
    files.sheets.push_back(*path);
  }
  // A preview that is absent or no object is simply left out, but one that is listed must verify
  // like the rest or the whole result is dropped.
  if (value.contains("preview") && value["preview"].is_object()) {
    files.preview = cached_result_path(value["preview"], roots);
    if (!files.preview) return std::nullopt;
  }
  return files;
}

void write_completed_result_cache(const fs::path& manifest, const json& value) {
  fs::create_directories(manifest.parent_path());
  common::AtomicWriteOptions options;
  // A manifest that is lost or cut short costs only the cache: the loader answers none for a
  // missing or unparsable file.
  options.sync = false;
  options.temp_name = manifest.filename().string() + ".tmp";
  common::write_file_atomic(manifest, common::dump_json(value, common::state_style()) + "\n", options);
}

}  // namespace movra::viewer
