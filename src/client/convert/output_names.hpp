#pragma once
// File names of converted drawings and archives in the output folder.
#include <string>

namespace movra::client {

// A value safe as part of a file name: trimmed, each of < > : " / \ | ? * and U+0000..U+001F becomes "_",
// trailing spaces and dots removed; "export" when nothing is left.
// Also called by convert/zip_export.
std::string safe_output_filename_part(const std::string& value);

// folder/name when nothing of that path exists, else folder/"stem (n)ext" for the first free n = 2, 3, ...
// Also called by convert/zip_export.
std::string next_available_output_path(const std::string& folder, const std::string& file_name);

// The text after the last "/" or "\".
std::string file_name_of(const std::string& path);
// The file name without its extension: the text from the last dot on, unless only dots stand before it
// ("logo.final.png" -> "logo.final", "README" -> "README", ".hidden" -> ".hidden").
std::string file_stem_of(const std::string& path);
// The extension that file_stem_of removes ("" when none).
std::string file_extension_of(const std::string& path);

// Whole seconds as "M min S sec" from one minute on, else "S sec".
std::string batch_time_text(double elapsed_seconds);

}  // namespace movra::client
