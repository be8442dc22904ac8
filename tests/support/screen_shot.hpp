#pragma once
// A picture of a whole X display, for the screenshot programs a person looks at (ImageMagick's `import`).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "support/run_program.hpp"

namespace movra::test {

// Writes the display's root window to file; false (and a line on stderr) when import fails.
inline bool shoot_screen(const std::string& display, const std::filesystem::path& file) {
  const auto r = run_program({"import", "-display", display, "-window", "root", file.string()});
  if (r.status != 0) std::fprintf(stderr, "import failed for %s: %s\n", file.c_str(), r.err.c_str());
  return r.status == 0;
}

// The screenshot programs' main: WIDTH HEIGHT OUT_FOLDER, the folder made absolute and created. Ends the
// process without tearing the windows down, as the programs themselves never do.
[[noreturn]] inline void screenshot_main(int argc, char** argv,
                                         const std::function<int(int, int, const std::filesystem::path&)>& take) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT OUT_FOLDER\n", argv[0]);
    std::_Exit(2);
  }
  const std::filesystem::path out = std::filesystem::absolute(argv[3]);
  std::filesystem::create_directories(out);
  const int status = take(std::stoi(argv[1]), std::stoi(argv[2]), out);
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace movra::test
