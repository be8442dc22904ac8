/*
 * Puts a DXF into a running or freshly started laser program by acting as a user would: the path
 * goes on the clipboard, the program's main window is located, its import dialog opened, the path
 * pasted and Enter sent. Success is declared only after the dialog has closed and no processing
 * popup is left. Windows count as the target when title, kind and owning process agree, and
 * keystrokes go out only while that process holds the focus. The waits poll the window system on
 * its own clock with fixed limits, and a step that runs out of time or loses its window ends as
 * LaserImportError.
 */
#include "client/laser/verified_import.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <tuple>

#include "common/text.hpp"
#include "platform/process.hpp"
#include "platform/x11_clipboard.hpp"

namespace movra::client {

namespace fs = std::filesystem;
using platform::WindowId;
using platform::WindowKind;

namespace {

// An empty path becomes the current directory, which the regular-file tests in verified_import_dxf
// then reject. Resolution is textual, so links stay as written: with /home/u as current directory,
// "out/../a.dxf" gives "/home/u/a.dxf".
std::string absolute_text(const std::string& path) {
  if (path.empty()) return fs::current_path().string();
  return fs::absolute(fs::path(path)).lexically_normal().string();
}

// Each side is clamped at 0 before multiplying, because two negative sides would otherwise yield a
// positive area: left 10, right 5, top 10, bottom 5 gives 0, not 25.
long long area_of(const platform::WindowRect& r) {
  long long w = std::max(0L, r.right - r.left);
  long long h = std::max(0L, r.bottom - r.top);
  return w * h;
}

// The cast matters: std::isalnum is undefined for negative values, and bytes of a UTF-8 title can
// be negative as plain char.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Keep these in lower case, since they are searched for in the lower-cased result of
// _dialog_visible_text. One list serves both to rule a dialog out as file chooser and to recognise
// it as processing popup, so the two readings stay in step.
const char* const kProcessingWords[] = {"importing file", "please wait", "importing graphics"};

}  // namespace

// Works on the text alone, so the file need not exist. lexically_normal() keeps a trailing slash,
// which would make "/opt/lb/" differ from "/opt/lb"; the size test leaves the root "/" intact.
std::string _normalise_exe_path(const std::string& path) {
  std::string p = fs::path(path).lexically_normal().string();
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;  // Linux paths are case-sensitive: /opt/LightBurn and /opt/lightburn are two programs
}

// The path is one element of the argument vector, so spaces in it need no quoting. parent_path()
// of a bare file name is empty; verified_import_dxf passes an absolute path, which gives a real
// folder.
void start_laser_program(const std::string& exe_path) {
  platform::SpawnOptions opts;
  opts.working_dir = fs::path(exe_path).parent_path();
  opts.detached = true;
  platform::spawn_process({exe_path}, opts);
}

bool verified_import_dxf(const std::string& dxf_path, LaserProgram target_software, const std::string& exe_path,
                         const LaserProgressCallback& progress_callback, LaserDesktop desktop) {
  std::string dxf = absolute_text(dxf_path);
  std::string exe = absolute_text(exe_path);
  std::error_code ec;
  // A failed file_size() returns the largest unsigned value, not 0, so the closing test of ec is
  // what catches a file that vanished or cannot be examined.
  if (!fs::is_regular_file(dxf, ec) || fs::file_size(dxf, ec) == 0 || ec) {
    throw LaserImportError("Generated DXF is missing or empty: " + dxf);
  }
  if (!fs::is_regular_file(exe, ec)) throw LaserImportError("Configured laser software was not found: " + exe);
  // Declared before run so that it is destroyed after it: VerifiedImport keeps a plain reference
  // to the window system, and its clipboard step still runs while run() unwinds.
  std::unique_ptr<platform::WindowSystem> own;
  if (!desktop.windows) {
    own = platform::make_x11_window_system();
    desktop.windows = own.get();
  }
  VerifiedImport run(dxf, target_software, exe, progress_callback, std::move(desktop));
  return run.run();
}

// desktop.windows must be non-null and outlive this object. ws_ is bound from desktop_, which
// works because desktop_ is declared before ws_ and so is initialised first.
VerifiedImport::VerifiedImport(std::string dxf_path, LaserProgram target_software, const std::string& exe_path,
                               LaserProgressCallback progress, LaserDesktop desktop)
    : dxf_path_(std::move(dxf_path)),
      rdworks_(target_software == LaserProgram::rdworks),
      target_name_(laser_program_name(target_software)),
      exe_path_(exe_path),
      progress_(std::move(progress)),
      desktop_(std::move(desktop)),
      ws_(*desktop_.windows) {
  dxf_name_ = fs::path(dxf_path_).filename().string();
  configured_exe_norm_ = _normalise_exe_path(exe_path_);
  // On failure weakly_canonical gives an empty path, which matches no process, because
  // process_matches_configured_exe compares only non-empty image paths.
  std::error_code ec;
  // /proc/<pid>/exe names the file itself, so a configured link matches the program it points at.
  configured_exe_real_ = fs::weakly_canonical(exe_path_, ec).string();
  configured_exe_name_ = fs::path(configured_exe_norm_).filename().string();
  // This choice has to come before the defaults below are filled in; afterwards both text
  // functions would be set and the snapshot of all clipboard formats could not be chosen.
  if (!desktop_.save_clipboard) {
    if (desktop_.clipboard_text && desktop_.set_clipboard_text) {
      // Both lambdas hold this, so the object must stay where it was constructed for as long as
      // the restore step can run.
      desktop_.save_clipboard = [this]() -> std::function<void()> {
        std::optional<std::string> text = desktop_.clipboard_text();
        // An empty function means there is nothing to put back, and run() skips it.
        if (!text) return nullptr;
        return [this, text] { desktop_.set_clipboard_text(*text); };
      };
    } else {
      desktop_.save_clipboard = []() -> std::function<void()> {
        std::map<std::string, std::string> held = platform::clipboard_snapshot();
        if (held.empty()) return nullptr;
        return [held] { platform::clipboard_set_targets(held); };
      };
    }
  }
  if (!desktop_.set_clipboard_text) desktop_.set_clipboard_text = platform::clipboard_set_text;
  if (!desktop_.clipboard_text) {
    desktop_.clipboard_text = [] { return platform::clipboard_text(); };
  }
  if (!desktop_.start_program) desktop_.start_program = start_laser_program;
}

// Deadlines and pauses share the window system's clock, so a substitute WindowSystem controls
// both; mixing in another clock would break the timeouts.
double VerifiedImport::now() { return ws_.clock().now(); }
void VerifiedImport::sleep(double seconds) { ws_.clock().sleep(seconds); }

// The only value returned is true; failures leave as exceptions.
bool VerifiedImport::run() {
  // The user's clipboard comes back once the import is confirmed or has failed.
  std::function<void()> restore;
  try {
    // Failing to save the clipboard does not stop the import: restore stays empty and nothing is
    // put back.
    restore = desktop_.save_clipboard();
  } catch (const std::exception&) {}
  // The destructor runs on return and on a throw alike. Errors are swallowed inside it because an
  // exception leaving a destructor would terminate the process.
  struct Restore {
    std::function<void()>& step;
    ~Restore() {
      try {
        if (step) step();
      } catch (const std::exception&) {}
    }
  } restore_at_end{restore};
  // Done first, so a clipboard that cannot be set fails the import before the program is started
  // or focused. The content is checked again just before pasting.
  set_clipboard_path();
  report(5, 8, "Locating " + target_name_ + "...", exe_path_);
  WindowId hwnd = get_target_hwnd();
  if (hwnd == 0) {
    report(6, 8, "Starting " + target_name_ + "...", "Waiting for the laser software to become ready");
    desktop_.start_program(exe_path_);
    hwnd = wait_for_target_window(25.0);
    if (hwnd == 0) {
      throw LaserImportError(target_name_ + " took too long to create its verified main window (no window of " +
                             exe_path_ + ").");
    }
    hwnd = wait_until_application_ready(hwnd);
  } else {
    report(6, 8, target_name_ + " is already open", "Using the existing verified laser-software window");
    // A program that was already open gets 5 seconds to answer steadily instead of the default 15.
    hwnd = wait_until_application_ready(hwnd, 5.0);
  }
  // The flag is set as a side effect of the window lookups, so it is read only after they have
  // run. It is reported, not treated as a failure.
  if (matched_by_name_only_) {
    report(6, 8, target_name_ + " matched by file name only",
           "Its executable could not be read; the window's program is named " + configured_exe_name_);
  }
  report(7, 8, "Opening the DXF import dialog...", dxf_name_);
  open_and_complete_import(hwnd);
  // The window is looked up afresh, since the one used to open the dialog may have closed or been
  // replaced meanwhile.
  WindowId current_target = get_target_hwnd();
  if (current_target == 0) throw LaserImportError(target_name_ + " closed before the DXF import completed.");
  pid_t target_pid = window_pid(current_target);
  if (!wait_for_import_processing_to_finish(target_pid, 60.0)) {
    throw LaserImportError(target_name_ + " is still processing the DXF and did not become ready.");
  }
  // Checked after the processing wait: that wait also returns true when no popup ever appeared,
  // which alone does not show that the dialog was accepted.
  if (get_import_dialog(target_pid) != 0) {
    throw LaserImportError(target_name_ + " still has its Import dialog open; the DXF was not confirmed.");
  }
  report(8, 8, "Imported into " + target_name_, dxf_name_);
  return true;
}

void VerifiedImport::report(double step, double total, const std::string& message, const std::string& detail) {
  if (progress_) progress_(step, total, message, detail);
}

pid_t VerifiedImport::window_pid(WindowId hwnd) { return hwnd == 0 ? 0 : ws_.window_pid(hwnd); }

// Empty stands for an unreadable executable, whether the query failed or gave nothing;
// process_matches_configured_exe then falls back to the process name.
std::string VerifiedImport::process_image_path(pid_t pid) {
  try {
    std::string image = ws_.process_image(pid);
    return image.empty() ? "" : _normalise_exe_path(image);
  } catch (const std::exception&) {
    return "";
  }
}

bool VerifiedImport::process_matches_configured_exe(pid_t pid) {
  // Keys and the DXF path go only to the configured program: a program of the same name elsewhere is not it.
  std::string path = process_image_path(pid);
  // A readable path settles the matter alone; the name is not consulted when it differs. The
  // second comparison accepts a configured link: with /usr/bin/lb pointing at /opt/lb/lb, a
  // process running /opt/lb/lb matches.
  if (!path.empty()) return path == configured_exe_norm_ || path == configured_exe_real_;
  // Its executable cannot be read (another user's process): the name it was started as is all there is.
  std::string name;
  try {
    name = ws_.process_name(pid);
  } catch (const std::exception&) {
    return false;
  }
  if (name.empty() || name != configured_exe_name_) return false;
  // Stays set for the rest of the import, even if a later lookup can read the path.
  matched_by_name_only_ = true;
  return true;
}

bool VerifiedImport::title_matches(const std::string& title) const {
  std::string t = common::lower_ascii(title);
  if (!rdworks_) return t.find("lightburn") != std::string::npos;
  if (t.find("rdworks") != std::string::npos) return true;
  // "v8" counts only as a separate word: "RD V8.1" matches, "rev8" fails on the letter before and
  // "v80" on the digit after. The search continues past a failed hit, so "rev8 V8" still matches.
  for (size_t pos = t.find("v8"); pos != std::string::npos; pos = t.find("v8", pos + 1)) {
    bool before_ok = pos == 0 || !is_word_char(t[pos - 1]);
    size_t after = pos + 2;
    bool after_ok = after >= t.size() || t[after] == '.' || !is_word_char(t[after]);
    if (before_ok && after_ok) return true;
  }
  return false;
}

// Cheap tests on the described facts come first and the process check last. Among several matches
// the largest window wins, which favours the main window over small tool windows; equal areas are
// decided by the higher id.
WindowId VerifiedImport::get_target_hwnd() {
  std::vector<std::pair<long long, WindowId>> matches;
  for (const auto& f : ws_.describe(ws_.top_level_windows())) {
    try {
      if (!f.ok || !f.visible) continue;
      if (f.kind == WindowKind::FileManager || f.kind == WindowKind::Dialog) continue;
      if (!title_matches(f.title)) continue;
      pid_t pid = f.pid_known ? f.pid : window_pid(f.id);
      if (pid == 0 || !process_matches_configured_exe(pid)) continue;
      matches.emplace_back(area_of(f.rect), f.id);
    } catch (const std::exception&) {
      // a window that fails a test is left out
    }
  }
  if (matches.empty()) return 0;
  return std::max_element(matches.begin(), matches.end())->second;
}

WindowId VerifiedImport::wait_for_target_window(double timeout) {
  double deadline = now() + timeout;
  while (now() < deadline) {
    if (WindowId w = get_target_hwnd()) return w;
    sleep(0.25);
  }
  return 0;
}

// Up to 20 tries 0.05 seconds apart, about one second in all, ride out a clipboard that is briefly
// unavailable. The last error text goes into the final exception.
void VerifiedImport::set_clipboard_path() {
  std::string last_error = "unknown error";
  for (int attempt = 0; attempt < 20; ++attempt) {
    try {
      desktop_.set_clipboard_text(dxf_path_);
      return;
    } catch (const std::exception& e) {
      last_error = e.what();
    }
    sleep(0.05);
  }
  throw LaserImportError("Could not place the DXF path on the clipboard: " + last_error);
}

bool VerifiedImport::force_focus(WindowId hwnd) {
  if (hwnd == 0 || !ws_.is_window(hwnd)) return false;
  // One activation request stands for the restore, raise, foreground and activate-by-title calls.
  ws_.activate(hwnd);
  pid_t target_pid = window_pid(hwnd);
  double deadline = now() + 3.0;
  while (now() < deadline) {
    WindowId fg = ws_.active_window();
    // Another window of the same process is accepted too, because a dialog standing over the main
    // window may take the focus in its place.
    if (fg != 0 && (fg == hwnd || window_pid(fg) == target_pid)) return true;
    sleep(0.05);
  }
  return false;
}

// Requires four answers in a row, 0.25 seconds apart; a missing or unresponsive window resets the
// count. A program ready at once is therefore returned after about 0.75 seconds of checks plus
// 0.75 of settling.
WindowId VerifiedImport::wait_until_application_ready(WindowId hwnd, double timeout) {
  // There is no input-idle wait on X11: the steady answers below are the readiness test.
  double deadline = now() + timeout;
  int stable_checks = 0;
  while (now() < deadline) {
    WindowId current = get_target_hwnd();
    if (current != 0) {
      bool responsive = true;
      try {
        responsive = ws_.probe(current);
      } catch (const std::exception&) {
        responsive = true;  // an error of the probe counts as an answer
      }
      if (responsive) {
        if (++stable_checks >= 4) {
          sleep(0.75);
          return current;
        }
      } else {
        stable_checks = 0;
      }
    } else {
      stable_checks = 0;
    }
    sleep(0.25);
  }
  // Running out of time is not an error here: the caller goes on with the current window, or with
  // the one it passed in if none is found.
  WindowId current = get_target_hwnd();
  return current != 0 ? current : hwnd;
}

// A failed query reads as no children, so the dialog is then judged by its title alone.
std::vector<WindowId> VerifiedImport::_dialog_children(WindowId parent) {
  try {
    return ws_.descendants(parent);
  } catch (const std::exception&) {
    return {};
  }
}

std::string VerifiedImport::_dialog_visible_text(WindowId dialog) {
  std::vector<std::string> texts;
  try {
    std::string title = common::strip_ascii(ws_.title(dialog));
    if (!title.empty()) texts.push_back(title);
  } catch (const std::exception&) {}
  // Each child is read in its own try, as a control may disappear during the walk and should cost
  // only its own text. Title "Open" with a child " Cancel " yields "open cancel".
  for (WindowId child : _dialog_children(dialog)) {
    try {
      std::string value = common::strip_ascii(ws_.title(child));
      if (!value.empty()) texts.push_back(value);
    } catch (const std::exception&) {}
  }
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? " " : "") + texts[i];
  return common::lower_ascii(out);
}

bool VerifiedImport::_is_real_file_dialog(WindowId dialog) {
  // X11 shows no control ids of another program's dialog: a dialog of the laser program is its file chooser
  // unless it reads like the processing popup.
  if (dialog == 0 || !ws_.is_window(dialog)) return false;
  if (ws_.kind(dialog) != WindowKind::Dialog) return false;
  std::string text = _dialog_visible_text(dialog);
  for (const char* word : kProcessingWords) {
    if (text.find(word) != std::string::npos) return false;
  }
  return true;
}

// The laser process's visible dialogs, from one pass over the top-level windows.
std::vector<platform::WindowFacts> VerifiedImport::_laser_dialogs(pid_t target_pid) {
  std::vector<platform::WindowFacts> out;
  for (auto& f : ws_.describe(ws_.top_level_windows())) {
    try {
      if (!f.ok || !f.visible || f.kind != WindowKind::Dialog) continue;
      if ((f.pid_known ? f.pid : window_pid(f.id)) != target_pid) continue;
      out.push_back(std::move(f));
    } catch (const std::exception&) {}
  }
  return out;
}

WindowId VerifiedImport::get_import_processing_dialog(pid_t target_pid) {
  std::vector<std::pair<long long, WindowId>> matches;
  for (const auto& f : _laser_dialogs(target_pid)) {
    try {
      // A dialog that vanished also fails the chooser test, so a negative answer is not enough:
      // the processing words must be found as well.
      if (_is_real_file_dialog(f.id)) continue;
      std::string text = _dialog_visible_text(f.id);
      bool words = std::any_of(std::begin(kProcessingWords), std::end(kProcessingWords),
                               [&](const char* word) { return text.find(word) != std::string::npos; });
      if (words) matches.emplace_back(area_of(f.rect), f.id);
    } catch (const std::exception&) {}
  }
  if (matches.empty()) return 0;
  return std::max_element(matches.begin(), matches.end())->second;
}

WindowId VerifiedImport::get_import_dialog(pid_t target_pid) {
  std::vector<std::tuple<int, long long, WindowId>> matches;
  for (const auto& f : _laser_dialogs(target_pid)) {
    try {
      if (!_is_real_file_dialog(f.id)) continue;
      std::string title = common::lower_ascii(common::strip_ascii(f.title));
      // The title outweighs the size, as tuples compare from the left: an "Import" dialog of 400
      // by 300 scores (2, 120000) and beats an untitled one of 800 by 600 at (1, 480000).
      int score = (title.find("import") != std::string::npos || title.find("open") != std::string::npos) ? 2 : 1;
      matches.emplace_back(score, area_of(f.rect), f.id);
    } catch (const std::exception&) {}
  }
  if (matches.empty()) return 0;
  return std::get<2>(*std::max_element(matches.begin(), matches.end()));
}

void VerifiedImport::send_keys_to_laser(const std::string& keys) {
  // Asked anew for each batch of keys, because the focus can move during the pauses between them.
  WindowId active = ws_.active_window();
  if (active == 0 || laser_pid_ == 0 || window_pid(active) != laser_pid_) {
    throw LaserImportError("Windows could not focus " + target_name_ + ".");
  }
  ws_.send_keys(keys);
}

void VerifiedImport::set_filename_and_open(WindowId dialog) {
  if (dialog == 0 || !ws_.is_window(dialog)) {
    throw LaserImportError(target_name_ + " import dialog disappeared unexpectedly.");
  }
  // Normally set by open_and_complete_import; otherwise the dialog's own process becomes the one
  // send_keys_to_laser insists on.
  if (laser_pid_ == 0) laser_pid_ = window_pid(dialog);
  // The result can be ignored, since send_keys_to_laser checks the focus itself and throws if it
  // went elsewhere.
  force_focus(dialog);
  sleep(0.15);
  // No file-name control of another program can be reached on X11, so the path is always pasted.
  send_keys_to_laser("%n");
  sleep(0.15);
  // Selecting the existing text first makes the paste replace a name already in the field instead
  // of adding to it.
  send_keys_to_laser("^a");
  // An unreadable clipboard is treated like a changed one, so the path is simply written again.
  std::optional<std::string> held;
  try {
    held = desktop_.clipboard_text();
  } catch (const std::exception&) {
    held.reset();
  }
  // The clipboard may have changed since the import began; paste only the DXF path.
  if (!held || *held != dxf_path_) set_clipboard_path();
  send_keys_to_laser("^v");
  sleep(0.15);
  // No Open button is reachable either: Enter confirms.
  send_keys_to_laser("{ENTER}");
}

WindowId VerifiedImport::wait_for_import_dialog(pid_t target_pid, double timeout) {
  double deadline = now() + timeout;
  while (now() < deadline) {
    if (WindowId d = get_import_dialog(target_pid)) return d;
    sleep(0.1);
  }
  return 0;
}

bool VerifiedImport::wait_for_dialog_to_close(WindowId dialog, double timeout) {
  double deadline = now() + timeout;
  while (now() < deadline) {
    // A dialog that is gone, hidden or no longer answers counts as closed; false means it was
    // still visible at the deadline.
    try {
      if (!ws_.is_window(dialog) || !ws_.is_visible(dialog)) return true;
    } catch (const std::exception&) {
      return true;
    }
    sleep(0.1);
  }
  return false;
}

// Works in two phases. The popup gets 3 seconds to appear, and none at all counts as finished,
// since a quick import may not show one. Only the second phase uses timeout, so a value of 60 can
// block for about 63 seconds.
bool VerifiedImport::wait_for_import_processing_to_finish(pid_t target_pid, double timeout) {
  double appear_deadline = now() + 3.0;
  WindowId processing_dialog = 0;
  while (now() < appear_deadline) {
    processing_dialog = get_import_processing_dialog(target_pid);
    if (processing_dialog != 0) break;
    sleep(0.05);
  }
  if (processing_dialog == 0) return true;
  report(7, 8, target_name_ + " is processing the DXF...", dxf_name_);
  double deadline = now() + timeout;
  while (now() < deadline) {
    // Absence is confirmed again 0.2 seconds later, so the gap between one popup and the next is
    // not taken for the end.
    if (get_import_processing_dialog(target_pid) == 0) {
      sleep(0.2);
      if (get_import_processing_dialog(target_pid) == 0) return true;
    }
    sleep(0.1);
  }
  return false;
}

// Makes at most two attempts, each with a fresh focus and shortcut, and pastes a second time into
// a dialog that stays open. last_problem keeps the latest reason, which becomes the exception text
// when both attempts fail.
bool VerifiedImport::open_and_complete_import(WindowId hwnd) {
  pid_t target_pid = window_pid(hwnd);
  if (target_pid == 0) throw LaserImportError("Could not verify the running " + target_name_ + " process.");
  laser_pid_ = target_pid;
  std::string last_problem;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!force_focus(hwnd)) {
      last_problem = "Windows could not focus " + target_name_ + ".";
      continue;
    }
    try {
      sleep(0.2);
      // Escape comes first to dismiss an open menu, or a dialog left by the first attempt, that
      // would otherwise receive the import shortcut.
      send_keys_to_laser("{ESC}");
      sleep(0.1);
      send_keys_to_laser("^i");
    } catch (const LaserImportError& e) {
      last_problem = e.what();  // the focus went elsewhere before the keys
      continue;
    }
    WindowId dialog = wait_for_import_dialog(target_pid, 10.0);
    if (dialog == 0) {
      last_problem = target_name_ + " did not open its Import dialog.";
      sleep(0.4);
      continue;
    }
    report(7, 8, "Import dialog ready — opening DXF...", dxf_name_);
    set_filename_and_open(dialog);
    if (wait_for_dialog_to_close(dialog, 20.0)) {
      // Gives the program time to put up its processing popup before run() starts looking for it.
      sleep(1.25);
      return true;
    }
    last_problem = target_name_ + " Import dialog did not accept the DXF.";
    try {
      set_filename_and_open(dialog);
      if (wait_for_dialog_to_close(dialog, 8.0)) {
        sleep(1.25);
        return true;
      }
    } catch (const std::exception& e) {
      last_problem = e.what();
    }
  }
  if (last_problem.empty()) throw LaserImportError(target_name_ + " could not import the DXF.");
  throw LaserImportError(last_problem);
}

}  // namespace movra::client
