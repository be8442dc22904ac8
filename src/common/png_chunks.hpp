#pragma once
// A scan of a PNG's chunk lengths before it is handed to a decoder: a chunk that claims more bytes than the
// file holds would make the decoder allocate that much (a 1.7 GB text chunk in a file of a few bytes).
#include <optional>
#include <string>
#include <string_view>

namespace movra::common {

// Nothing when every chunk up to IEND fits in the file; else why not. `bytes` must start with the PNG
// signature (anything else is refused too).
std::optional<std::string> png_chunk_problem(std::string_view bytes);

}  // namespace movra::common
