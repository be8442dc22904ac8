// The viewer window's exports: copies of the certified result files of a completed job under names the user
// chooses, the current sheet alone or every sheet with the combined file. Tk thread only; the copies are
// made inside the command.
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "viewer/result_cache.hpp"
#include "viewer/viewer_window.hpp"
#include "platform/paths.hpp"

namespace movra::viewer {

namespace {

namespace fs = std::filesystem;

// Only ever adds digits: 7 with two digits gives "07", while 123 with two digits stays "123".
std::string zero_padded(long long value, size_t digits) {
  std::string text = std::to_string(value);
  if (text.size() < digits) text.insert(0, digits - text.size(), '0');
  return text;
}

// Trims the two ends and leaves the same characters alone inside the text: " .a.b. " trimmed of "
// ." gives "a.b". Text made up wholly of those characters gives an empty string, so a caller that
// needs a name must supply a fallback.
std::string strip_chars(const std::string& text, const std::string& chars) {
  const size_t first = text.find_first_not_of(chars);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

// Compares the last 11 characters and folds only A to Z, so "Part_ALL_Sheets" matches as well,
// whatever the locale, and bytes of non-ASCII characters are compared unchanged.
bool ends_with_all_sheets(const std::string& stem) {
  static const std::string suffix = "_all_sheets";
  if (stem.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = stem[stem.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

void show_box(tk::App& app, const std::string& parent, const std::string& title, const std::string& message,
              const char* icon) {
  tk::MessageBoxOptions o;
  o.title = title;
  o.message = message;
  o.icon = icon;
  o.parent = parent;
  tk::message_box(app, o);
}

// The chooser opens in the session's output folder (made first, so it can); else where Tk starts it.
std::optional<std::string> ask_svg_path(tk::App& app, const std::string& parent, const std::string& title,
                                        const std::string& initial_file, const std::string& output_directory) {
  tk::FileDialogOptions o;
  o.title = title;
  try {
    const fs::path folder = resolve_user_path(output_directory);
    fs::create_directories(folder);
    o.initialdir = folder.string();
  } catch (const std::exception&) {
    // A folder that cannot be resolved or created does not stop the export, since the user can
    // still pick another place in the chooser.
    o.initialdir.clear();
  }
  o.initialfile = initial_file;
  o.defaultextension = ".svg";
  o.filetypes = {{"SVG files", {"*.svg"}}};
  o.parent = parent;
  return tk::get_save_file(app, o);
}

}  // namespace

// The limit counts bytes, not characters. Each step below either keeps the length or shortens it,
// so a non-empty result stays within max_bytes.
std::string _export_safe_base(const std::string& base_name, size_t max_bytes) {
  // Only what a file system refuses or misreads goes (the separators, the characters Windows reserves,
  // control characters, bytes that are no UTF-8): the user's name, emoji and spaces included, stays.
  const std::string text = common::replace_invalid_utf8(base_name);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the character, tested from the longest form down: "é" is
    // C3 A9, so C3 gives 2. This relies on the replacement of invalid bytes above; a cut-off
    // sequence would make the step run past its real end.
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    // With a limit of 3, "ab" followed by the two-byte "é" would need 4 bytes, so the name ends at
    // "ab".
    if (out.size() + len > max_bytes) break;  // whole characters only
    // The refused characters are all single bytes and each becomes one underscore, so "a/b:c"
    // turns into "a_b_c" at the same length.
    if (len == 1 &&
        (c < 0x20 || c == 0x7F || std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos))
      out += '_';
    else
      out.append(text, i, len);
    i += len;
  }
  // The trim comes after the cut because the cut itself can expose a space or dot: "ab cd" limited
  // to 3 bytes is "ab " and ends as "ab".
  out = strip_chars(out, " .");  // a name may not end in either on Windows, and "." and ".." are no names
  return out.empty() ? "output" : out;
}

bool ViewerWindow::_export_allowed() {
  // The rule applies in worker mode alone: there the selection must be the current best, and any
  // other gets the explanation and false. Callers ask before opening the chooser, so no path is
  // requested for an export that would be refused.
  if (local_run.worker_mode && model->selected_key() != model->current_best_key()) {
    show_box(*app, root.path(), "Live history preview",
             "Only the exact validated final current-best nest can be exported.", "info");
    return false;
  }
  return true;
}

void ViewerWindow::_export_current_sheet() {
  const DisplaySheetNestResult* sheet_result = model->selected_sheet();
  if (!sheet_result) return;
  if (!_export_allowed()) return;
  const auto chosen =
      ask_svg_path(*app, root.path(), "Export current physical sheet",
                   output_basename + "_sheet_" + zero_padded(sheet_result->sheet_number, 2) + ".svg", output_directory);
  // A cancelled chooser ends the command quietly and leaves the status label as it was.
  if (!chosen || chosen->empty()) return;
  fs::path exported;
  try {
    // With a bundle at hand the worker's finished file is copied; in every other case, worker mode
    // without a bundle included, the model does the export.
    if (local_run.worker_mode && last_export_bundle) {
      // A negative index would turn into a huge unsigned value, so the one comparison below covers
      // both ends of the range. The throw lands in the catch of this method and reaches the user
      // as the error box.
      const auto index = static_cast<size_t>(model->selected_sheet_index());
      if (index >= last_export_bundle->sheet_files.size())
        throw std::runtime_error("The selected worker sheet export is unavailable.");
      exported = copy_worker_sheet(last_export_bundle->sheet_files[index], *chosen);
    } else {
      exported = model->export_current_sheet(*chosen);
    }
  } catch (const std::exception& e) {
    show_box(*app, root.path(), "Export failed", e.what(), "error");
    return;
  }
  // The message is built from the path the export returned, not from the text the user chose.
  status_label.configure({{"-text", "Current sheet exported successfully — " + exported.filename().string() + " in " +
                                        exported.parent_path().string()},
                          {"-fg", STATUS_DONE}});
}

bool ViewerWindow::_confirm_sheet_replacement(const std::vector<fs::path>& targets) {
  size_t existing = 0;
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is missing still counts as
  // existing. A status that cannot be read is not not_found either, so doubt leads to the
  // question.
  for (const fs::path& t : targets)
    if (fs::symlink_status(t, ec).type() != fs::file_type::not_found) ++existing;
  // An empty list also returns here, which is why front() and back() below have at least one
  // element to work on.
  if (existing == 0) return true;
  tk::MessageBoxOptions o;
  o.title = "Replace sheet files?";
  // The text gives the first and last target as a range, while the number counts only those found:
  // 2 existing out of 5 still shows names 01 to 05. The folder is taken from the first target, so
  // all targets must share one.
  o.message = std::to_string(existing) + " sheet file(s) named " + targets.front().filename().string() +
              (targets.size() > 1 ? " ... " + targets.back().filename().string() : std::string()) +
              " already exist in " + targets.front().parent_path().string() + ". Replace them?";
  o.icon = "warning";
  o.type = "yesno";
  o.parent = root.path();
  return tk::message_box(*app, o) == "yes";
}

void ViewerWindow::_export_selected_nest() {
  if (!model->selected_result()) return;
  if (!_export_allowed()) return;
  const auto chosen = ask_svg_path(*app, root.path(), "Export all sheets in selected nest",
                                   output_basename + "_all_sheets.svg", output_directory);
  if (!chosen || chosen->empty()) return;
  long long sheet_count = 0;
  bool combined = false;
  fs::path written_folder;
  try {
    // The path steps sit inside the guarded block too, so that their errors reach the box.
    const fs::path combined_destination = resolve_folder_of(platform::expand_home(*chosen));
    // "Job_All_Sheets.svg" gives the stem "Job_All_Sheets", loses its 11-character ending and
    // leaves "Job", so the sheets become "Job_sheet_01.svg" and so on. The 11 must stay in step
    // with the suffix in ends_with_all_sheets.
    std::string requested_stem = strip_chars(combined_destination.stem().string(), " \t\n\r\f\v");
    if (ends_with_all_sheets(requested_stem)) requested_stem.erase(requested_stem.size() - 11);
    // Removes joining characters left at the ends, so "job-_all_sheets" gives "job". A name that
    // was nothing but the suffix becomes empty and falls back to the session's base name.
    std::string base_name = strip_chars(requested_stem, " ._-");
    if (base_name.empty()) base_name = output_basename;
    const fs::path directory = combined_destination.parent_path();
    written_folder = directory;
    if (local_run.worker_mode && last_export_bundle) {
      // The local copy keeps the whole export on one bundle, even if the member is replaced while
      // the question box is open.
      const auto bundle = last_export_bundle;
      const size_t n = bundle->sheet_files.size();
      // At least two digits, more when the count needs them: 120 sheets give "_sheet_001", so the
      // names sort in sheet order.
      const size_t digits = std::max<size_t>(2, std::to_string(n).size());
      // Each sheet's name within the 255 bytes a file name may have.
      const std::string safe_base = _export_safe_base(base_name, 255 - std::string("_sheet_.svg").size() - digits);
      std::vector<fs::path> targets;
      for (size_t i = 1; i <= n; ++i)
        targets.push_back(directory /
                          (safe_base + "_sheet_" + zero_padded(static_cast<long long>(i), digits) + ".svg"));
      // Asked once for all sheets before the first copy, so a refusal leaves the folder untouched.
      if (!_confirm_sheet_replacement(targets)) return;
      for (size_t i = 0; i < n; ++i) {
        copy_worker_sheet(bundle->sheet_files[i], targets[i]);
        ++sheet_count;
      }
      if (!bundle->combined_preview_file)
        throw std::runtime_error("The certified combined all-sheets SVG is unavailable.");
      copy_worker_sheet(*bundle->combined_preview_file, combined_destination);
      combined = true;
    } else {
      model->export_selected_nest(directory, base_name, true, true);
    }
  } catch (const std::exception& e) {
    show_box(*app, root.path(), "Export failed", e.what(), "error");
    return;
  }
  status_label.configure(
      {{"-text", "Selected nest exported successfully — " + std::to_string(sheet_count + (combined ? 1 : 0)) +
                     " file(s), " + std::to_string(sheet_count) + " sheet(s)" +
                     (combined ? " and the combined file," : ",") + " in " + written_folder.string()},
       {"-fg", STATUS_DONE}});
}

void ViewerWindow::_export_record(const NestViewRecord& record) {
  // The export works on the model's selection, so the record has to be selected first. The
  // selection stays changed even if the export is then refused or cancelled.
  model->select_record(record.key());
  refresh_all_views();
  // Without this check a running worker, which has no bundle yet, would reach the model's own
  // export in _export_selected_nest.
  if (local_run.worker_mode && !last_export_bundle) {
    show_box(*app, root.path(), "Worker is still running",
             "Certified SVG export becomes available after exact final validation.", "info");
    return;
  }
  _export_selected_nest();
}

}  // namespace movra::viewer
