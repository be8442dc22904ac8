// The Multiply upload: silhouettes of direct vectors by pixel, their refusals, and the ordinary upload.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "client/multiply/multiply_upload.hpp"
#include "support/temp_dir.hpp"

namespace movra::client {
namespace {

using nlohmann::json;

json square(double a, double b) { return json::array({{a, a}, {b, a}, {b, b}, {a, b}, {a, a}}); }

FileViewFields row(json vectors, json aspect = 1.0) {
  FileViewFields f;
  json v = {{"vectors", std::move(vectors)}};
  if (!aspect.is_null()) v["aspect_ratio"] = aspect;
  f.vec_data = std::make_shared<const json>(std::move(v));
  f.direct_vector = true;
  return f;
}

std::string refusal(const FileViewFields& f) {
  try {
    (void)_render_multiply_silhouette(f);
  } catch (const MultiplyUploadRefusal& e) {
    return e.what();
  }
  return "(rendered)";
}

}  // namespace

TEST(MultiplyUpload, CanvasSizes) {
  struct Case {
    double aspect;
    int max_dimension, w, h;
  } cases[] = {{2.0, 4096, 4096, 2048}, {0.5, 4096, 2048, 4096}, {1.0, 4096, 4096, 4096},  {40, 4096, 4096, 256},
               {1.5, 4096, 4096, 2731}, {1.0, 100, 1024, 1024},  {1.0, 20000, 8192, 8192}, {0.01, 4096, 256, 4096}};
  for (const auto& c : cases) {
    const cv::Size s = _multiply_canvas_size(c.aspect, c.max_dimension);
    EXPECT_EQ(s.width, c.w) << c.aspect;
    EXPECT_EQ(s.height, c.h) << c.aspect;
  }
}

TEST(MultiplyUpload, NestedSquaresFillByDepthAndRoundHalfToEven) {
  // Outer square, a hole, an island in the hole, and a separate square; drawn in no particular order.
  const json vectors = json::array({square(0.4, 0.6), square(0.1, 0.9), square(0.3, 0.7), square(0.92, 0.98)});
  const cv::Mat img = _render_multiply_silhouette(row(vectors));
  ASSERT_EQ(img.type(), CV_8UC1);
  ASSERT_EQ(img.cols, 4096);
  auto at = [&](double nx, double ny) { return img.at<uchar>(int((1 - ny) * 4095), int(nx * 4095)); };
  EXPECT_EQ(at(0.05, 0.5), 255);  // background
  EXPECT_EQ(at(0.2, 0.5), 0);     // the outer frame
  EXPECT_EQ(at(0.35, 0.5), 255);  // the hole
  EXPECT_EQ(at(0.5, 0.5), 0);     // the island inside the hole
  EXPECT_EQ(at(0.95, 0.95), 0);   // a square of its own
  // Aspect 1.5: 4096 x 2731, and ny 0.75 lands in row 682 (682.5 rounds to even).
  const cv::Mat wide = _render_multiply_silhouette(row(json::array({square(0.25, 0.75)}), 1.5));
  ASSERT_EQ(wide.rows, 2731);
  EXPECT_EQ(wide.at<uchar>(682, 2048), 0);
  EXPECT_EQ(wide.at<uchar>(681, 2048), 255);
  // The PNG is the same picture.
  const std::string png = *_build_direct_vector_multiply_png("/q/shape.SVG", row(vectors));
  const cv::Mat back = cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(cv::countNonZero(back != img), 0);
}

TEST(MultiplyUpload, ClosingToleranceAndRefusals) {
  const double px = 1.0 / 4095;
  auto short_square = [&](double gap_px) {
    return json::array({json::array({{0.1, 0.1}, {0.9, 0.1}, {0.9, 0.9}, {0.1, 0.9}, {0.1, 0.1 + gap_px * px}})});
  };
  EXPECT_EQ(refusal(row(short_square(5))), "(rendered)");  // within 8.192 px: closed by the fill
  EXPECT_NE(refusal(row(short_square(10))).find("contains an open path."), std::string::npos);
  struct Case {
    FileViewFields state;
    const char* starts;
  } cases[] = {
      {row(json::array()), "The pasted LightBurn vector has no geometry"},
      {row(json::array({square(0.1, 0.9)}), nullptr), "The pasted LightBurn vector has no valid physical aspect"},
      {row(json::array({square(0.1, 0.9)}), "abc"), "The pasted LightBurn vector has no valid physical aspect"},
      {row(json::array({json::array({{0.1, 0.1}, {0.9, 0.9}})})), "This LightBurn clipboard item contains an open/"},
      {row(json::array({json::array({{0.1, 0.1}, {0.9, 0.9}, {0.1, 0.1}})})),
       "The pasted LightBurn vector has an invalid closed contour."},
      {row(json::array({json::array({{0.1, 0.1}, {0.9, 0.1}, {0.5, 0.1}, {0.1, 0.1}})})),
       "The pasted LightBurn vector contains a zero-area contour."},
      // The first failing vector decides.
      {row(json::array({json::array({{0.1, 0.1}, {0.2, 0.2}}), json::array({{0.1, 0.1}, {0.9, 0.9}, {0.1, 0.1}})})),
       "This LightBurn clipboard item contains an open/"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.state).rfind(c.starts, 0), 0u) << refusal(c.state);
  // The aspect falls back to the row's size; unreadable points are skipped, outside ones clamped.
  FileViewFields sized =
      row(json::array({json::array({{-1, -1}, {"x", 0.5}, {2, -1}, {std::nan(""), 0.5}, {2, 2}, {-1, 2}, {-1, -1}})}),
          nullptr);
  sized.target_w = 300;
  sized.target_h = 150;
  const cv::Mat full = _render_multiply_silhouette(sized);
  EXPECT_EQ(full.cols, 4096);
  EXPECT_EQ(full.rows, 2048);
  EXPECT_EQ(cv::countNonZero(full), 0);  // the clamped square covers the whole canvas
}

TEST(MultiplyUpload, DirectVectorsUploadASilhouetteAndOtherRowsTheirFile) {
  const json vectors = json::array({square(0.1, 0.9)});
  const UploadPart svg = request_multiply_upload_for_path("/queue/a.b.svg", row(vectors));
  EXPECT_EQ(svg.filename, "a.b_multiply.png");
  EXPECT_EQ(svg.content_type.value_or(""), "image/png");
  EXPECT_EQ(svg.bytes.substr(1, 3), "PNG");
  const movra::test::TempDir dir("movra-multiply-upload");
  const std::string png = (dir / "plate.png").string();
  std::ofstream(png, std::ios::binary) << "not really a png";
  const UploadPart plain = request_multiply_upload_for_path(png, FileViewFields{});
  EXPECT_EQ(plain.filename, "plate.png");
  EXPECT_EQ(plain.bytes, "not really a png");
  EXPECT_FALSE(_build_direct_vector_multiply_png(png, row(vectors)));
}

}  // namespace movra::client
