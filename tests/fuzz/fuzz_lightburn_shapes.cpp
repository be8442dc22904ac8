// The LightBurn shape list (clipboard XML) and its meta side file.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "lightburn/lightburn_clipboard_bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace movra::lightburn;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    build_svg_payload(text);
  } catch (const std::exception&) {}
  // The same bytes as a side file beside a drawing.
  const auto svg = movra::fuzz::scratch_dir() / "drawing.svg";
  const auto meta = sidecar_paths(svg).meta;
  movra::fuzz::write_input(meta.filename().string(), data, size);
  load_metadata(svg);
  return 0;
}
