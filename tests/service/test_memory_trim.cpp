// The service's release of freed memory: glibc keeps the pages of freed heap blocks in its arena, so after a
// burst of large requests the process stays as large as the burst until something asks for them back.
#include "service/http/memory_trim.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "service/raw_connection.hpp"
#include "support/wait.hpp"

namespace {

using movra::service::testing::rss_kb;

TEST(MemoryTrim, FreedHeapPagesGoBackSoonAfterTheAsk) {
  // 160 MB in blocks under glibc's mmap threshold, written so they are resident, then freed behind one block
  // still held: the arena's top cannot shrink past it, so only a trim gives the pages back.
  constexpr size_t BLOCK = 32 * 1024, COUNT = 5000;
  std::vector<char*> blocks;
  blocks.reserve(COUNT);
  for (size_t i = 0; i < COUNT; ++i) {
    blocks.push_back(static_cast<char*>(std::malloc(BLOCK)));
    ASSERT_NE(blocks.back(), nullptr);
    std::memset(blocks.back(), 1, BLOCK);
  }
  char* held = static_cast<char*>(std::malloc(BLOCK));
  std::memset(held, 1, BLOCK);
  const long full = rss_kb();
  for (char* b : blocks) std::free(b);
  const long freed = rss_kb();
  // Without the trim the pages stay: else this test would show nothing.
  ASSERT_GT(freed, full - 40 * 1024) << "glibc gave the freed blocks back by itself";

  movra::service::http::release_memory_soon();
  EXPECT_TRUE(movra::test::wait_for([&] { return rss_kb() < freed - 100 * 1024; }, 5000))
      << "resident " << rss_kb() << " kB after the trim, " << freed << " kB before";
  std::free(held);
}

}  // namespace
