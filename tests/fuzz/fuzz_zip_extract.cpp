// Guarded ZIP extraction of job packages: every input is unpacked into a fresh folder, then removed.
#include <cstdint>
#include <filesystem>

#include "client/convert/safe_extract.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto zip = movra::fuzz::write_input("package.zip", data, size);
  const auto out = movra::fuzz::scratch_dir() / "unpacked";
  try {
    movra::client::_safe_extract_zip(zip, out, 8u << 20);
  } catch (const std::exception&) {}
  std::error_code ec;
  std::filesystem::remove_all(out, ec);
  return 0;
}
