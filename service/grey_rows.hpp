#pragma once
// A grey raster handed over a row at a time, top to bottom, so that the tracer works on rows as they are
// decoded instead of on a whole decoded copy.
#include <opencv2/core.hpp>

namespace movra::service {

class GreyRowSource {
 public:
  virtual ~GreyRowSource() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // The next row's 8-bit grey pixels (height() calls in all); a row stays readable until three more rows
  // have been read.
  virtual const uchar* next_row() = 0;
  // Room for a width() x height() 8-bit raster that the caller may fill while it reads: row y of it may be
  // written once row y + 2 has been read (any row once the last has been read), and writing it never
  // changes a row that is still readable. Empty when the source has no such room to lend.
  virtual cv::Mat spare_raster() { return {}; }
};

}  // namespace movra::service
