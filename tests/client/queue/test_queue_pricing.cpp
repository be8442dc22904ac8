// The queue's pricing at the size of real work, in the real main window against the real service: a folder of
// thousands of images taken by "+ ADD FOLDER" is priced row by row without a copy of the queue per priced row,
// and every price arrives; rows removed and added while the rows are priced leave a label that counts the queue as
// it ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/filestate/file_quote.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/queue/queue_actions.hpp"
#include "client/queue/file_intake.hpp"
#include "client/queue/queue_price.hpp"
#include "client/queue/queue_refresh.hpp"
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

fs::path more_pictures(const std::string& name, int count) {
  const fs::path dir = g->dir / name;
  movra::test::write_small_pictures(dir, count, name + " ");
  return dir;
}

void take_folder(const fs::path& folder) {
  queue_env().choose_folder = [folder](ClientUI&) { return folder.string(); };
  load_folder(*g->ui);
  queue_env().choose_folder = nullptr;
}

std::size_t rows_priced() {
  std::size_t n = 0;
  for (const std::string& p : g->ui->state().selected_files)
    n += get_file_state(p)->read([](const FileViewFields& f) { return !lacks_preview_vectors(f); });
  return n;
}

// Until the pass is over with every one of the queue's n rows priced.
testing::AssertionResult every_row_priced(std::size_t n) {
  std::size_t priced = 0;
  if (movra_test::pump_until(
          *g->app,
          [&] {
            if (queue_quote_loader_active()) return false;
            priced = rows_priced();
            return priced == n;
          },
          600000, 200))
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << priced << " of " << n << " priced";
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
  ASSERT_TRUE(every_row_priced(static_cast<std::size_t>(kFiles)));
  ASSERT_TRUE(movra_test::pump_until(
      *g->app, [] { return g->ui->widgets().lbl_queue_quote.cget("text").find("CALCULATING") == std::string::npos; },
      20000))
      << g->ui->widgets().lbl_queue_quote.cget("text");
  EXPECT_EQ(g->ui->widgets().lbl_queue_quote.cget("text").rfind("ENTIRE QUEUE PRICE: ₹", 0), 0u);
  // The copies the whole intake and pricing made: a few per pass and per refresh of the label, none per row.
  const long long copies = ClientState::selected_files_copies_made() - copies_before;
  EXPECT_LE(copies, 80) << copies << " copies of the queue for " << kFiles << " rows";
}

// A queue longer than one walk of the Tk thread is priced and summed away from it; rows removed and added while its
// pass runs still end in a label that sums every row of the queue as it is then, each row counted once.
TEST(QueuePricing, RowsRemovedAndAddedDuringThePricingEndInTheQueuesOwnTotal) {
  g->ui->state().selected_files.clear();
  update_file_list(*g->ui);
  constexpr int kFirst = 2600, kRemoved = 700, kAdded = 300;
  take_folder(more_pictures("first", kFirst));
  ASSERT_TRUE(movra_test::pump_until(
      *g->app, [] { return g->ui->state().selected_files.size() == static_cast<std::size_t>(kFirst); }, 120000));
  // Some rows priced, not all: the pass is under way.
  ASSERT_TRUE(movra_test::pump_until(
      *g->app,
      [] {
        const std::size_t n = rows_priced();
        return queue_quote_loader_active() && n > 0 && n < static_cast<std::size_t>(kFirst);
      },
      120000, 5))
      << rows_priced() << " of " << kFirst << " priced";
  // The first rows go (as the Delete key takes them) and a folder of new rows follows.
  queue_state().list->selection_clear(0LL, QueuePos(std::string("end")));
  queue_state().list->selection_set(0LL, static_cast<long long>(kRemoved - 1));
  remove_selected_file(*g->ui);
  ASSERT_EQ(g->ui->state().selected_files.size(), static_cast<std::size_t>(kFirst - kRemoved));
  take_folder(more_pictures("added", kAdded));
  constexpr std::size_t kEnd = kFirst - kRemoved + kAdded;
  ASSERT_TRUE(movra_test::pump_until(
      *g->app, [] { return g->ui->state().selected_files.size() == kEnd; }, 120000));
  ASSERT_TRUE(every_row_priced(kEnd));
  // The label sums the queue's own rows: every quote, no removed row, no row twice.
  double total = 0;
  for (const std::string& p : g->ui->state().selected_files) {
    QuotePtr q = quote_from_file_state(*get_file_state(p));
    ASSERT_TRUE(q) << p;
    total += q->price;
  }
  ASSERT_GT(total, 0);
  const std::string expected = entire_queue_price_text(total, kEnd, kEnd);
  EXPECT_TRUE(movra_test::pump_until(
      *g->app, [&] { return g->ui->widgets().lbl_queue_quote.cget("text") == expected; }, 20000))
      << g->ui->widgets().lbl_queue_quote.cget("text") << " is not " << expected;
}
