// One reading of "reduction": every route that reads it gives each text the same answer, from the real
// movra-service over loopback.
#include <gtest/gtest.h>

#include <functional>

#include "array_form.hpp"
#include "common/reduction.hpp"
#include "service_child.hpp"

namespace movra::service::testing {
namespace {

using nlohmann::json;

// A route and the way to build its upload around a given reduction text, so one loop can serve
// routes with different forms.
struct Route {
  const char* path;
  std::function<httplib::MultipartFormDataItems(const std::string& reduction)> form;
};

std::string detail_of(const httplib::Result& res) {
  // Parsing without exceptions turns a body that is not JSON, such as a drawing, into a value that
  // is no object, and the result is then empty.
  const json body = json::parse(res->body, nullptr, false);
  return body.is_object() ? body.value("detail", "") : "";
}

TEST(ServiceReduction, EveryRouteGivesEachTextTheSameAnswer) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  {
    // The store lives in its own block so that it is closed before the child service opens the
    // same folder.
    ServiceStore store(data);
    KeyUpdate u;
    // Plenty for every conversion below, so no request is refused for lack of tokens.
    u.tokens = 100'000;
    u.daily_limit = 0;
    store.upsert_key(KEY, u);
  }
  ServiceChild svc(data);
  const std::string png = encode(rectangle_with_hole(), ".png");
  const auto plain = [&](const std::string& r) {
    return convert_form(png, "plate.png", {{"reduction", r}}, "image/png");
  };
  // Simple Nest and the job package read the same form.
  const auto nest = [&](const std::string& r) {
    httplib::MultipartFormDataItems items;
    for (const auto& [k, v] : Fields{{"target_qty_per_item", "2"},
                                     {"sheet_w_mm", "300"},
                                     {"sheet_h_mm", "200"},
                                     {"margin_mm", "2.0"},
                                     {"item_w_mm", "50.0"},
                                     {"reduction", r}})
      items.push_back({k, v, "", ""});
    // This form names its upload "files", where the others use convert_form().
    items.push_back({"files", png, "item_0000.png", "application/octet-stream"});
    return items;
  };
  const Route routes[] = {
      {"/api/convert", plain},
      {"/api/preview", plain},
      {"/api/convert_array",
       [&](const std::string& r) {
         return convert_form(png, "plate.png", array_fields({{"reduction", r}, {"target_qty", "4"}}), "image/png");
       }},
      {"/api/convert_true_shape", nest},
      {"/api/prepare_vizadazu_job", nest},
  };
  // The flag says whether the text is accepted. "12.0" and "1e1" are refused for how they are
  // written, although their values are whole; "96" is written properly but is out of range.
  const struct {
    const char* text;
    bool whole;
  } cases[] = {{"12", true},    {"12.0", false}, {"12.7", false}, {"1e1", false},
               {"95.9", false}, {"-0", true},    {"96", false},   {"abc", false}};
  auto client = svc.client();
  for (const auto& c : cases)
    for (const Route& route : routes) {
      // Names the route and text in any failure, as the same checks run for 40 pairs.
      SCOPED_TRACE(std::string(route.path) + " \"" + c.text + "\"");
      auto res = client.Post(route.path, key_headers(), route.form(c.text));
      ASSERT_TRUE(res);
      if (c.whole) {
        EXPECT_EQ(res->status, 200) << res->body.substr(0, 300);
      } else {
        EXPECT_EQ(res->status, 422) << res->body.substr(0, 300);
        EXPECT_EQ(detail_of(res), common::REDUCTION_REFUSAL);
      }
    }
  // "-0" is 0: the same drawing and the same preview.
  for (const char* path : {"/api/convert", "/api/preview"}) {
    auto zero = client.Post(path, key_headers(), plain("0"));
    auto minus_zero = client.Post(path, key_headers(), plain("-0"));
    ASSERT_TRUE(zero && minus_zero);
    ASSERT_EQ(zero->status, 200);
    // Comparing whole bodies also requires that the same upload always gives the same bytes.
    EXPECT_EQ(minus_zero->body, zero->body) << path;
  }
}

}  // namespace
}  // namespace movra::service::testing
