// JSON the programs read from outside: state files on disk and the service's replies.
#include <cstdint>
#include <string>

#include "client/convert/conversion_requests.hpp"
#include "client/shell/self_update.hpp"
#include "common/json_io.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    movra::common::load_json_file(movra::fuzz::write_input("state.json", data, size));
  } catch (const std::exception&) {}
  movra::client::try_token_limit_message(text);
  try {
    const auto reply = nlohmann::json::parse(text, nullptr, false);
    if (!reply.is_discarded()) movra::client::parse_version_value(reply, "latest_version");
  } catch (const std::exception&) {}
  return 0;
}
