#pragma once
// Random version-4 UUIDs as 32 lower-case hex digits (request ids, fresh folder names).
#include <string>

namespace movra::common {

// From getrandom; throws std::runtime_error when the system gives no random bytes.
std::string new_uuid4_hex();

// `count` random bytes as lower-case hex, from getrandom.
std::string random_hex(size_t count);

}  // namespace movra::common
