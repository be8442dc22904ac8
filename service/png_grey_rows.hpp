#pragma once
// A fast decode of plain greyscale PNG: every chunk's CRC checked, the IDAT stream inflated in one call
// (libdeflate), rows unfiltered one at a time as they are read. Only files whose decode is known to equal
// decode_grey's take this path; for every other file (colour, palette, transparency, interlacing, gamma or
// colour chunks, a damaged or unusual stream) open() gives nothing and decode_grey decides, with its rules
// and its messages.
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "service/grey_rows.hpp"
#include "service/image_input.hpp"

namespace movra::service {

// Anonymous pages of their own, given back to the system as soon as they are let go (the allocator would
// keep a freed raster resident for the next request).
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(size_t bytes);  // empty when the pages cannot be had
  PageBuffer(PageBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  PageBuffer& operator=(PageBuffer&& o) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();
  uchar* data() const { return data_; }
  bool empty() const { return data_ == nullptr; }

 private:
  uchar* data_ = nullptr;
  size_t size_ = 0;
};

class PngGreyRows final : public GreyRowSource {
 public:
  // Nothing unless `png` is a greyscale PNG of 1 to 16 bits, not interlaced, without tRNS, with only pHYs,
  // tIME and text chunks beside its image data, all CRCs right, one zlib stream of exactly the image's size,
  // and within `limits`. The upload is not needed once this returns.
  static std::unique_ptr<PngGreyRows> open(std::string_view png, const ImageLimits& limits);

  int width() const override { return width_; }
  int height() const override { return height_; }
  const uchar* next_row() override;
  cv::Mat spare_raster() override;

 private:
  PngGreyRows() = default;
  uchar* slot(int i) { return data_.data() + static_cast<size_t>(i) * stride_; }

  int width_ = 0, height_ = 0, depth_ = 8;
  size_t row_bytes_ = 0, stride_ = 0;  // a row's packed bytes; a slot is its filter byte and those
  int next_ = 0;
  // Two spare slots, then the inflated rows: row y sits in slot y + 2, so the caller's raster row y (slot
  // y) only ever covers a row it has read past.
  PageBuffer data_;
  std::vector<uchar> zero_row_;  // the row above the first
  std::vector<uchar> expanded_;  // three rows of 8-bit grey for depths other than 8
};

}  // namespace movra::service
