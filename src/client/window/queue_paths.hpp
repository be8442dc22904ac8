#pragma once
// The queue's paths in one buffer: a copy of a long queue for a worker in two allocations, where a
// std::vector<std::string> of 20,000 paths costs the Tk thread 20,000 and milliseconds of its time.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace movra::client {

class QueuePaths {
 public:
  QueuePaths() = default;
  explicit QueuePaths(const std::vector<std::string>& paths) {
    std::size_t bytes = 0;
    for (const std::string& p : paths) bytes += p.size();
    text_.reserve(bytes);
    ends_.reserve(paths.size());
    for (const std::string& p : paths) {
      text_ += p;
      ends_.push_back(text_.size());
    }
  }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }
  std::vector<std::string> to_vector() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
    return out;
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

}  // namespace movra::client
