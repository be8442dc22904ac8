#pragma once
// Files from disk into the queue: drops onto the list, "+ ADD FILES" and "+ ADD FOLDER". Tk thread only.
#include <string>
#include <string_view>
#include <vector>

#include "client/window/client_palette.hpp"

namespace movra::client {

class ClientUI;

inline constexpr const char* FINISHING_QUEUE_PASTE_TEXT = "\u23f3 FINISHING QUEUE PASTE...";
inline constexpr const char* WAIT_COLOR = COLOR_STATUS_WAIT;

// Lower-cased text ends with one of QUEUE_IMPORT_EXTENSIONS (the path itself keeps its letters).
bool has_queue_import_extension(std::string_view path);
bool path_in_queue(const ClientUI& ui, const std::string& path);

// The drop's paths, decoded from its URI list. A dropped folder brings its image files as "+ ADD FOLDER" does;
// one that cannot be read or holds none is named on the status line. A drop larger than one slice of
// the Tk thread's time goes on between events; drop_pending() is true until its last path is taken. A folder
// from "+ ADD FOLDER" is taken the same way, behind any drop still being taken.
void handle_drop(ClientUI& ui, const std::vector<std::string>& paths);
bool drop_pending();
void load_files(ClientUI& ui);
void load_folder(ClientUI& ui);

// Tk's choosers as the intake opens them.
std::vector<std::string> choose_queue_files(ClientUI& ui);
std::string choose_queue_folder(ClientUI& ui);

}  // namespace movra::client
