// JSON the programs read from outside: state files on disk and the service's replies, read through the
// shared loader and the lenient field readers the client uses on replies.
#include <cstdint>
#include <string>

#include "common/json_coerce.hpp"
#include "common/json_io.hpp"
#include "fuzz_support.hpp"

namespace {

void read_fields(const nlohmann::ordered_json& v, int depth) {
  if (depth > 4) return;
  movra::common::json_truthy(v);
  movra::common::json_whole_number(v);
  movra::common::json_real(v);
  try {
    movra::common::json_text(v, true);
  } catch (const std::exception&) {}
  if (v.is_structured())
    for (const auto& item : v) read_fields(item, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    read_fields(movra::common::load_json_file(movra::fuzz::write_input("state.json", data, size)), 0);
  } catch (const std::exception&) {
    // Refusals are answers; only crashes, hangs and leaks are faults.
  }
  return 0;
}
