#pragma once
// A picture of a whole X display, for the screenshot programs a person looks at (ImageMagick's `import`).
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/run_program.hpp"

namespace movra::test {

// Writes the display's root window to file; false (and a line on stderr) when import fails.
inline bool shoot_screen(const std::string& display, const std::filesystem::path& file) {
  const auto r = run_program({"import", "-display", display, "-window", "root", file.string()});
  if (r.status != 0) std::fprintf(stderr, "import failed for %s: %s\n", file.c_str(), r.err.c_str());
  return r.status == 0;
}

}  // namespace movra::test
