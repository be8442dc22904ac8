// Zudi Doda item specifications from real file-state records: overrides, fallbacks, rounding and names.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "client/filestate/file_view_state.hpp"
#include "client/zudidoda/item_specs.hpp"

using namespace movra::client;

namespace {

FileViewFields row(double w, std::optional<double> h, bool lock = true, std::string axis = "h") {
  FileViewFields f = default_file_view_fields("/x.png");
  f.target_w = w;
  f.target_h = h;
  f.lock_aspect = lock;
  f.last_dim_axis = std::move(axis);
  return f;
}

TEST(ItemSpecs, RowSizeWithAndWithoutOverride) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    FileViewFields state;
    double aspect;
    std::optional<double> override_w;
    double w, h;
    std::string axis;
  };
  const Case cases[] = {
      {"same width keeps the row's axis", row(300, 150), 3.0, 300, 300, 150, "h"},
      {"locked follows the visible ratio", row(300, 150), 3.0, 400, 400, 200, "w"},
      {"unlocked keeps the height", row(300, 150, false), 3.0, 400, 400, 150, "w"},
      {"within 1e-9 is unchanged", row(300, 150), 3.0, 300.0000000005, 300.0000000005, 150, "h"},
      {"zero override ignored", row(300, 150), 3.0, 0.0, 300, 150, "h"},
      {"negative override ignored", row(300, 150), 3.0, -4.0, 300, 150, "h"},
      {"nan override ignored", row(300, 150), 3.0, nan, 300, 150, "h"},
      {"no override", row(300, 150), 3.0, std::nullopt, 300, 150, "h"},
      {"no height follows the aspect", row(200, std::nullopt), 2.0, std::nullopt, 200, 100, "h"},
      {"zero width falls back", row(0, std::nullopt), 1.0, std::nullopt, 200, 200, "h"},
      {"infinite width falls back", row(inf, std::nullopt), 2.0, std::nullopt, 200, 100, "h"},
      {"negative height follows the aspect", row(300, -1), 2.0, std::nullopt, 300, 150, "h"},
      {"bad aspect is 1", row(300, std::nullopt), nan, std::nullopt, 300, 300, "h"},
      {"unknown axis becomes w", row(300, 150, true, "z"), 2.0, std::nullopt, 300, 150, "w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [w, h, keep, axis] = _resolve_item_dimensions(c.state, c.aspect, c.override_w);
    EXPECT_DOUBLE_EQ(w, c.w);
    EXPECT_DOUBLE_EQ(h, c.h);
    EXPECT_EQ(keep, c.state.lock_aspect);
    EXPECT_EQ(axis, c.axis);
  }
}

TEST(ItemSpecs, RecordsInOrderWithQuantitiesReductionAndNames) {
  get_file_state("/job/Logo.JPG")->update([](FileViewFields& f) {
    f.target_w = 300;
    f.target_h = 150;
    f.target_qty = 0;
    f.reduction = 120;
    f.vec_data = std::make_shared<const nlohmann::json>(nlohmann::json{{"aspect_ratio", "bad"}});
  });
  get_file_state("/job/plain")->update([](FileViewFields& f) {
    f.target_w = 100;
    f.target_h.reset();
    f.target_qty = -3;
    f.reduction = -5;
    f.direct_vector = true;
    f.vec_data = std::make_shared<const nlohmann::json>(nlohmann::json{{"aspect_ratio", 2.0}});
  });
  const auto specs = build_item_specs({"/job/Logo.JPG", "/job/plain"}, 400.0);
  ASSERT_EQ(specs.size(), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : specs[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"upload_name", "display_name", "target_w_mm", "target_h_mm", "target_qty",
                                            "preserve_aspect", "last_dim_axis", "preview_aspect_ratio", "direct_vector",
                                            "reduction", "size_of"}));
  // Two rows: the override is dropped for both.
  EXPECT_EQ(specs[0]["upload_name"], "item_0000.jpg");
  EXPECT_EQ(specs[0]["display_name"], "Logo.JPG");
  EXPECT_EQ(specs[0]["target_w_mm"], 300.0);
  EXPECT_EQ(specs[0]["target_qty"], 1);
  EXPECT_EQ(specs[0]["reduction"], 95);
  EXPECT_EQ(specs[0]["preview_aspect_ratio"], 1.0);
  EXPECT_EQ(specs[1]["upload_name"], "item_0001.png");
  EXPECT_EQ(specs[1]["target_h_mm"], 50.0);
  EXPECT_EQ(specs[1]["target_qty"], 1);
  EXPECT_EQ(specs[1]["reduction"], 0);
  EXPECT_EQ(specs[1]["direct_vector"], true);

  const auto one = build_item_specs({"/job/Logo.JPG"}, 400.0);
  EXPECT_EQ(one[0]["target_w_mm"], 400.0);
  EXPECT_EQ(one[0]["target_h_mm"], 200.0);
  EXPECT_EQ(one[0]["last_dim_axis"], "w");

  EXPECT_TRUE(build_item_specs({}).empty());
  EXPECT_EQ(_item_upload_name(12, "/a/noext"), "item_0012.png");
  EXPECT_EQ(_item_upload_name(0, "/a/b.SVG"), "item_0000.svg");
}

TEST(ItemSpecs, SizesOfTheWholeImageAreMarkedSoTheContentKeepsTheImagesScale) {
  // A 30 x 20 mm image by its own resolution.
  struct Case {
    const char* name;
    double w;
    std::optional<double> h;
    bool direct_vector;
    const char* source;
    const char* want;
  } cases[] = {
      {"own size", 30, 20, false, "embedded_file_metadata", "image"},
      {"same proportions", 60, 40, false, "embedded_file_metadata", "image"},
      {"height from the image's aspect", 45, std::nullopt, false, "embedded_file_metadata", "drawing"},
      {"other proportions", 30, 30, false, "embedded_file_metadata", "drawing"},
      {"a vector file", 30, 20, true, "embedded_file_metadata", "drawing"},
      {"no resolution of its own", 30, 20, false, "", "drawing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/job/whole/") + c.name + ".png";
    get_file_state(path)->update([&](FileViewFields& f) {
      f.target_w = c.w;
      f.target_h = c.h;
      f.direct_vector = c.direct_vector;
      f._import_physical_size_source = c.source;
      f.source_physical_w_mm = 30.0;
      f.source_physical_h_mm = 20.0;
      f.vec_data = std::make_shared<const nlohmann::json>(nlohmann::json{{"aspect_ratio", 4.0}});
    });
    EXPECT_EQ(build_item_specs({path})[0]["size_of"], c.want);
  }
}

TEST(ItemSpecs, TotalPartsSumsQuantities) {
  for (auto [p, q] : {std::pair{"/t/a.png", 2}, {"/t/b.png", 5}, {"/t/c.png", 1}})
    get_file_state(p)->update([q = q](FileViewFields& f) { f.target_qty = q; });
  EXPECT_EQ(item_specs_total_parts(build_item_specs({"/t/a.png", "/t/b.png", "/t/c.png"})), 8);
}

}  // namespace
