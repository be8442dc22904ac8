#pragma once
// multipart/form-data bodies: the boundary from the Content-Type and the parts, each a view into the body.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movra::service::http {

struct MultipartPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string_view content;  // into the parsed body
};

// Is this Content-Type multipart/form-data (parameters aside)?
bool is_multipart_form(std::string_view content_type);
// The boundary parameter, or nothing.
std::optional<std::string> multipart_boundary(std::string_view content_type);
// The parts in the order sent; nothing when the body is not a complete form or has more than `max_parts`
// (`too_many` then tells the second).
std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view body, std::string_view boundary,
                                                          size_t max_parts = 64, bool* too_many = nullptr);

}  // namespace movra::service::http
