#pragma once
// The viewer is this same executable, so the "project" is simply the program's own folder.
#include <optional>
#include <string>

namespace movra::client {

// Sets vizadazu_local_fallback false and vizadazu_project_path to the program folder, and returns it.
// `parent` is accepted for the callers' convenience and not used. Nothing is saved here.
// Also called by account/nesting_settings_dialog.
std::string ensure_vizadazu_project_path(const void* parent = nullptr);

// ---- internal steps: only this module and its tests call these ----
// Absolute path of the running executable.
std::string _viewer_executable();
// Whether `candidate` ("~" expanded, made absolute) is an existing directory.
bool _is_vizadazu_project_directory(const std::optional<std::string>& candidate);
// A nearby folder that passes the test above: the program folder's parent, its parent, the working folder.
std::optional<std::string> _auto_detect_vizadazu_project();

}  // namespace movra::client
