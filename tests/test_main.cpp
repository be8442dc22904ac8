// Test entry shared by every test program. Like the client, a test program leaves with _exit once its
// tests have run: detached workers (thumbnail decoders, raster loaders, service threads) may still be
// inside a library whose static objects an ordinary exit would destroy under them. The temporary folders
// still alive (held by statics) are removed first, since no destructor runs after.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#ifdef MOVRA_TSAN
#include <opencv2/core/utility.hpp>
#endif
#ifdef MOVRA_TEST_HTTP_LIBRARY
#include "support/http_library_warm_up.hpp"
#endif

#include "support/temp_dir.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  // A ctest entry that runs a share of its program's cases names them in MOVRA_TEST_CASES (a gtest filter),
  // and the cases a check leaves out (its GTEST_FILTER of "-..." names) stay out of that share.
  if (const char* cases = std::getenv("MOVRA_TEST_CASES")) {
    std::string filter = cases;
    const std::string left_out = GTEST_FLAG_GET(filter);
    if (left_out.size() > 1 && left_out[0] == '-')
      filter += (filter.find('-') == std::string::npos ? "-" : ":") + left_out.substr(1);
    GTEST_FLAG_SET(filter, filter);
  }
#ifdef MOVRA_TSAN
  // The race check runs OpenCV's loops on the calling thread: its TBB pool hands stripes and their buffers back
  // through atomics that are not instrumented, so a buffer a pool thread made and ours freed looked unordered.
  cv::setNumThreads(1);
#endif
#ifdef MOVRA_TEST_HTTP_LIBRARY
  movra::test::warm_up_http_library();
#endif
  int rc = RUN_ALL_TESTS();
  movra::test::remove_live_temp_dirs();
  std::fflush(nullptr);
  _exit(rc);
}
