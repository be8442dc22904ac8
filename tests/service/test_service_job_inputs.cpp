// The inputs of a nesting job over loopback: what is stored is what runs and what was paid for, so an upload
// whose parts differ from the job's count, pass the copy or point caps, cannot be read or has a file name that
// is not UTF-8 is refused with nothing kept; an input that cannot be read when it runs fails at once, refunded.
#include <gtest/gtest.h>

#include "common/atomic_file.hpp"
#include "job_fixture.hpp"

namespace movra::service::testing {
namespace {

std::vector<Rect> copies(size_t n) { return std::vector<Rect>(n, Rect{4, 4}); }

TEST(ServiceJobInputs, AnUploadThatIsNotTheJobsPartsIsRefusedWithNothingKept) {
  JobService s;
  const KeyInfo before = *s.svc.store().find_key(KEY);
  struct Case {
    const char* what;
    long long declared;
    std::string svg;
    std::string svg_name;
    std::vector<std::string> detail_has;
  };
  const Case cases[] = {
      {"declared 1, uploaded 400", 1, package_svg(300, 200, copies(400)), "input.svg", {"400 parts", "for 1."}},
      {"declared 3, uploaded 2", 3, package_svg(300, 200, copies(2)), "input.svg", {"2 parts", "for 3."}},
      {"past the copy cap", 2001, package_svg(300, 200, copies(2001)), "input.svg", {"2001 parts", "at most 2000"}},
      {"not an SVG", 2, "this is no SVG", "input.svg", {"cannot be read"}},
      {"file name not UTF-8", 2, package_svg(300, 200, copies(2)), "input\xff\xfe.svg", {"not UTF-8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto created =
        s.post_json("/api/vizadazu/jobs",
                    s.creation_body(std::string("request-inputs-") + std::to_string(&c - cases), 300, 200, c.declared));
    ASSERT_EQ(created->status, 201) << created->body;
    const std::string id = JobService::json_of(created)["job"]["job_id"];
    httplib::MultipartFormDataItems items = {{"auto_enqueue", "true", "", ""},
                                             {"source_svg", c.svg, c.svg_name, "image/svg+xml"},
                                             {"source_manifest", "{}", "source_manifest.json", "application/json"},
                                             {"client_job", "{}", "job.json", "application/json"}};
    auto r = s.svc.client()->Post("/api/vizadazu/jobs/" + id + "/inputs", key_headers(), items);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << r->body;
    const std::string detail = ordered_json::parse(r->body).value("detail", "");
    for (const std::string& part : c.detail_has) EXPECT_NE(detail.find(part), std::string::npos) << detail;
    EXPECT_EQ(s.record(id)["status"], "CREATED");
    EXPECT_EQ(s.get("/api/vizadazu/jobs/" + id + "/inputs/source-svg")->status, 404);
    EXPECT_FALSE(fs::exists(s.svc.server->jobs().job_dir(id) / "inputs"));
  }
  // The copy cap also holds for the rows a package gives: a matching upload within it is stored.
  auto created = s.post_json("/api/vizadazu/jobs", s.creation_body("request-inputs-fits", 300, 200, 400));
  const std::string id = JobService::json_of(created)["job"]["job_id"];
  EXPECT_EQ(s.upload(id, package_svg(300, 200, copies(400)), false)->status, 200);
  const KeyInfo after = *s.svc.store().find_key(KEY);
  EXPECT_EQ(after.tokens, before.tokens);
  EXPECT_EQ(after.used_today, before.used_today);
}

TEST(ServiceJobInputs, AnInputThatCannotBeReadWhenItRunsFailsAtOnceAndIsRefunded) {
  JobService s;
  const KeyInfo before = *s.svc.store().find_key(KEY);
  auto created = s.post_json("/api/vizadazu/jobs", s.creation_body("request-unreadable", 300, 200, 2));
  const std::string id = JobService::json_of(created)["job"]["job_id"];
  ASSERT_EQ(s.upload(id, package_svg(300, 200, copies(2)), false)->status, 200);
  // The stored file spoilt on disk after its upload.
  common::write_file_atomic(s.svc.server->jobs().job_dir(id) / "inputs" / "source_svg", "<svg><path d=");
  ASSERT_EQ(s.post_json("/api/vizadazu/jobs/" + id + "/enqueue", ordered_json::object())->status, 200);
  const ordered_json end = s.wait_for(id, JobService::status_is("FAILED"));
  EXPECT_EQ(end["status"], "FAILED") << end.dump();
  EXPECT_EQ(end["attempt"]["number"], 1);  // of 2: no retry
  EXPECT_NE(end["error"]["message"].get<std::string>().find("cannot be read"), std::string::npos) << end.dump();
  const KeyInfo after = *s.svc.store().find_key(KEY);
  EXPECT_EQ(after.tokens, before.tokens);
  EXPECT_EQ(after.used_today, before.used_today);
}

}  // namespace
}  // namespace movra::service::testing
