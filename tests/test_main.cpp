// Test entry shared by every test program. Like the client, a test program leaves with _exit once its
// tests have run: detached workers (thumbnail decoders, raster loaders, service threads) may still be
// inside a library whose static objects an ordinary exit would destroy under them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  _exit(rc);
}
