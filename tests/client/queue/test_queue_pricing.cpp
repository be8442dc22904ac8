// The queue's pricing at the size of real work, in the real main window against the real service: a folder of
// thousands of images taken by "+ ADD FOLDER" is priced row by row without a copy of the queue per priced row,
// and every price arrives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/filestate/file_view_state.hpp"
#include "client/queue/file_intake.hpp"
#include "client/queue/queue_price.hpp"
#include "client/queue/queue_state.hpp"
#include "client/shell/main_window.hpp"
#include "loopback_service.hpp"
#include "support/small_pictures.hpp"
#include "tk/app.hpp"
#include "window_test_env.hpp"

namespace fs = std::filesystem;
using namespace movra::client;

namespace {

movra_test::ServiceWindowWorld* g = nullptr;

testing::Environment* const env_registration = movra_test::add_service_window_env(g, "movra-queue-pricing", [] {
  movra_test::use_key_with_daily_limit(*g->service, "pricing-test-key", 1000000000);
});

constexpr int kFiles = 3000;

// kFiles small pictures, each its own file (and so its own preview family).
fs::path picture_folder() {
  const fs::path dir = g->dir / "a folder of pictures";
  movra::test::write_small_pictures(dir, kFiles, "picture ");
  return dir;
}

std::size_t rows_priced() {
  std::size_t n = 0;
  for (const std::string& p : g->ui->state().selected_files)
    n += get_file_state(p)->read([](const FileViewFields& f) { return !lacks_preview_vectors(f); });
  return n;
}

}  // namespace

TEST(QueuePricing, AFolderOfThousandsIsPricedWithoutACopyOfTheQueuePerRow) {
  const fs::path folder = picture_folder();
  queue_env().choose_folder = [folder](ClientUI&) { return folder.string(); };
  const long long copies_before = ClientState::selected_files_copies_made();
  load_folder(*g->ui);
  queue_env().choose_folder = nullptr;
  ASSERT_TRUE(movra_test::pump_until(
      *g->app, [] { return g->ui->state().selected_files.size() == static_cast<std::size_t>(kFiles); }, 120000));
  // Every row priced, the pass over, and the label showing the whole queue's price.
  std::size_t priced = 0;
  ASSERT_TRUE(movra_test::pump_until(
      *g->app,
      [&] {
        if (queue_quote_loader_active()) return false;
        priced = rows_priced();
        return priced == static_cast<std::size_t>(kFiles);
      },
      600000, 200))
      << priced << " of " << kFiles << " priced";
  ASSERT_TRUE(movra_test::pump_until(
      *g->app, [] { return g->ui->widgets().lbl_queue_quote.cget("text").find("CALCULATING") == std::string::npos; },
      20000))
      << g->ui->widgets().lbl_queue_quote.cget("text");
  EXPECT_EQ(g->ui->widgets().lbl_queue_quote.cget("text").rfind("ENTIRE QUEUE PRICE: ₹", 0), 0u);
  // The copies the whole intake and pricing made: a few per pass and per refresh of the label, none per row.
  const long long copies = ClientState::selected_files_copies_made() - copies_before;
  EXPECT_LE(copies, 80) << copies << " copies of the queue for " << kFiles << " rows";
}
