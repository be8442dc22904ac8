// The Job Inbox's cards over the real movra-service (in this process, test hooks on): the records it lists are
// read for the recharge advisory, the part counts and the progress message the cards show.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "jobs/job_inbox.hpp"
#include "service/job_fixture.hpp"
#include "tk/tk_test_app.hpp"

namespace {

using movra::jobs::JobInbox;
using ordered_json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace svc = movra::service::testing;

movra::tk::App& tk_app() { return movra::tk::testing::app(); }

// Waits by running the Tk event loop in 10 ms slices, because the inbox applies its results there
// and a plain sleep would stall it. The condition is tried once more after the deadline, so a
// change in the last slice still counts.
bool pump_until(const std::function<bool()>& cond, int ms = 10000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (cond()) return true;
    tk_app().process_events_for(10);
  }
  return cond();
}

TEST(InboxOverTheService, CardsShowTheCountsAdvisoryAndMessageTheServiceSends) {
  svc::JobService s;
  const std::string svg = svc::package_svg(300, 200, {{40, 30}, {40, 30}});
  // This job is finished before the others are submitted, so it cannot be the one that holds the
  // queue.
  const std::string done = s.submit(s.creation_body("request-inbox-done", 300, 200, 2, {{"quick_nest", true}}), svg);
  ASSERT_EQ(s.wait_for(done, svc::JobService::status_is("COMPLETED"))["status"], "COMPLETED");
  ordered_json held = s.creation_body("request-inbox-held", 300, 200, 2, {{"quick_nest", true}});
  const ordered_json one_placed = {
      {"sheets", {{{"sheet_number", 1}, {"placements", {{{"shape_id", 0}, {"dx", 0}, {"dy", 0}, {"rotation", 0}}}}}}}};
  // The hook holds the job for up to 30 seconds after a snapshot with one of its two parts placed,
  // which gives the card a stable 1/2 to show.
  held["test_course"] = {{"hold_ms", 30000}, {"live_snapshots", {one_placed}}};
  const std::string running = s.submit(held, svg);
  // Waiting for the snapshot ensures that the job is really running before the key is changed and
  // the third job is submitted.
  s.wait_for(running, [](const ordered_json& j) { return j["live_snapshot"].is_object(); });
  movra::service::KeyUpdate broke;
  // The key is emptied only after the first two jobs were taken in, so the third is the one held
  // back.
  broke.tokens = 0;
  broke.daily_limit = 0;
  s.svc.store().upsert_key(svc::KEY, broke);
  const std::string waiting = s.submit(s.creation_body("request-inbox-wait", 300, 200, 2), svg);

  tk_app().call({"wm", "geometry", ".", "1200x750+100+80"});
  movra::jobs::JobInboxArgs a;
  a.parent = ".";
  // The address is copied into the factory, so the factory does not depend on this local variable.
  const std::string api = s.svc.server->origin() + "/api";
  a.client_factory = [api] { return std::make_unique<movra::jobs::NestJobClient>(api, svc::KEY, "machine-1"); };
  a.open_job_callback = [](const ordered_json&, const std::optional<ordered_json>&) {};
  a.rerun_job_callback = [](const ordered_json&, const std::optional<ordered_json>&) {};
  a.find_local_record = [](const std::string&, const ordered_json&) -> std::optional<ordered_json> {
    return std::nullopt;
  };
  a.default_download_directory = [&] { return s.svc.dir.path().string(); };
  JobInbox* inbox = new JobInbox(tk_app(), std::move(a));  // lives on, as in the client
  inbox->open();
  // All three rows must exist before the helpers below look them up, because at() throws for an
  // unknown id.
  ASSERT_TRUE(pump_until([&] { return inbox->_row_order.size() == 3 && !inbox->_refreshing; }));
  auto title = [&](const std::string& id) { return inbox->_rows.at(id)->title.cget("text"); };
  auto meta = [&](const std::string& id) { return inbox->_rows.at(id)->meta.cget("text"); };
  auto message = [&](const std::string& id) { return inbox->_rows.at(id)->message.cget("text"); };
  // The meta line starts with the id and a local time, so only its ending is compared.
  auto ends_with = [](const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  };

  EXPECT_EQ(title(done), "Completed");
  EXPECT_TRUE(ends_with(meta(done), "2/2 parts")) << meta(done);
  EXPECT_EQ(message(done), "Completed \u2014 2 of 2 parts placed");
  EXPECT_EQ(title(running).rfind("Running \u2014 ", 0), 0u) << title(running);
  EXPECT_TRUE(ends_with(meta(running), "1/2 parts")) << meta(running);
  EXPECT_EQ(message(running).rfind("Nesting", 0), 0u) << message(running);
  // The running job is the first reason to wait, so the card does not mention tokens yet although
  // the key has none.
  EXPECT_EQ(title(waiting), "Queued \u2014 waiting for your current job");
  EXPECT_TRUE(ends_with(meta(waiting), "0/2 parts")) << meta(waiting);

  // The running job ends; the waiting one now waits for tokens.
  s.post_json("/api/vizadazu/jobs/" + running + "/cancel", ordered_json::object());
  s.wait_for(running, svc::JobService::status_is("CANCELLED"));
  // Asks for a refresh now instead of waiting for the timer. The pump below still allows for later
  // ones, in case this list was read before the advisory changed.
  inbox->refresh(false);
  ASSERT_TRUE(pump_until([&] { return title(waiting).rfind("Recharge", 0) == 0 && !inbox->_refreshing; }))
      << title(waiting);
  // The key was set to 0 tokens above, yet the title reads 1 after the running job was cancelled.
  EXPECT_EQ(title(waiting), "Recharge Required \u2014 1 tokens \u2022 minimum \u20b9100");
  EXPECT_EQ(inbox->_rows.at(waiting)->title.cget("text_color"), "#ff7777");
  EXPECT_NE(message(waiting).find("recharged"), std::string::npos) << message(waiting);
  EXPECT_EQ(title(running), "Cancelled");

  inbox->_on_close();
  if (inbox->window) inbox->window->destroy();
  // A refresh still in flight must end while the service exists, so events are pumped until it
  // has.
  pump_until([&] { return !inbox->_refreshing; }, 3000);
}

}  // namespace
