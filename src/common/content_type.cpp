/*
 * Takes the last component of a path, cuts it at its last dot and looks the lower-cased extension
 * up in a fixed table; the file itself is not opened.
 */
#include "common/content_type.hpp"
#include "common/text.hpp"

#include <map>

namespace movra::common {

std::optional<std::string> guess_content_type(const std::string& path) {
  static const std::map<std::string, std::string> table = {
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".jpe", "image/jpeg"},
      {".bmp", "image/bmp"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".pdf", "application/pdf"},
      {".dxf", "image/vnd.dxf"},
      {".txt", "text/plain"},
      {".json", "application/json"},
      {".xml", "text/xml"},
      {".zip", "application/zip"},
  };
  // Both separators end a folder, so a Windows-made name is judged by its last component.
  const size_t slash = path.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A dot in first place starts a name, not an extension: ".png" gives none, as do "README" and a
  // path that ends in a separator.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // "a/Scan.v2.PNG" is looked up as ".png".
  auto it = table.find(lower_ascii(name.substr(dot)));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace movra::common
