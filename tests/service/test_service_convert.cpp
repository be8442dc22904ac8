// Conversion and preview over loopback HTTP against the in-process service.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "png_maker.hpp"
#include "service/dxf_writer.hpp"
#include "service/image_input.hpp"
#include "service/png_grey_rows.hpp"
#include "service/tracer.hpp"
#include "service_fixture.hpp"

namespace movra::service::testing {
namespace {

using nlohmann::json;

// Shoelace formula: half the absolute sum of the cross products of neighbouring vertices. The
// index wraps, so the last point joins the first and a closed outline need not repeat its start;
// the absolute value makes the winding direction irrelevant. For the corners (0,0), (100,0),
// (100,50), (0,50) the terms are 0, 5000, 5000 and 0, giving 5000. An outline without points gives
// 0.
double polygon_area(const DxfPolyline& p) {
  double a = 0;
  for (size_t i = 0; i < p.points.size(); ++i) {
    auto [x1, y1] = p.points[i];
    auto [x2, y2] = p.points[(i + 1) % p.points.size()];
    a += x1 * y2 - x2 * y1;
  }
  return std::abs(a) / 2;
}

TEST(ServiceConvert, RectangleWithHoleGetsExactExtentsAndKeepsTheHole) {
  RunningService svc;
  auto cli = svc.client();
  const std::string png = encode(rectangle_with_hole(), ".png");
  auto res = cli->Post(
      "/api/convert", key_headers(),
      convert_form(
          png, "upload.png",
          {{"reduction", "0"}, {"target_software", "lightburn"}, {"target_w_mm", "100"}, {"target_h_mm", "50"}},
          "image/png"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const DxfFile dxf = read_dxf(res->body);
  EXPECT_TRUE(dxf.has_eof);
  // In DXF, $INSUNITS 4 means millimetres.
  EXPECT_EQ(dxf.header_value("$INSUNITS", 70), 4);
  EXPECT_NEAR(dxf.header_value("$EXTMIN", 10), 0.0, 1e-9);
  EXPECT_NEAR(dxf.header_value("$EXTMIN", 20), 0.0, 1e-9);
  EXPECT_NEAR(dxf.header_value("$EXTMAX", 10), 100.0, 1e-9);
  EXPECT_NEAR(dxf.header_value("$EXTMAX", 20), 50.0, 1e-9);
  EXPECT_TRUE(dxf.other_entities.empty());
  ASSERT_EQ(dxf.polylines.size(), 2u);

  const DxfPolyline* outer = &dxf.polylines[0];
  const DxfPolyline* hole = &dxf.polylines[1];
  // The order of outlines in the file is not part of what is tested, so the larger one is taken as
  // the outside.
  if (polygon_area(*hole) > polygon_area(*outer)) std::swap(outer, hole);
  EXPECT_TRUE(outer->closed);
  EXPECT_TRUE(hole->closed);
  EXPECT_NEAR(outer->min_x, 0.0, 0.01);
  EXPECT_NEAR(outer->min_y, 0.0, 0.01);
  EXPECT_NEAR(outer->width(), 100.0, 0.01);
  EXPECT_NEAR(outer->height(), 50.0, 0.01);
  // 100 x 50 px of 400 x 200 px, centred.
  EXPECT_NEAR(hole->width(), 25.0, 0.05);
  EXPECT_NEAR(hole->height(), 12.5, 0.05);
  // 400 px become 100 mm, so a pixel is 0.25 mm. The hole is 25 mm by 12.5 mm and starts at (100 -
  // 25) / 2 = 37.5 and (50 - 12.5) / 2 = 18.75.
  EXPECT_NEAR(hole->min_x, 37.5, 0.05);
  EXPECT_NEAR(hole->min_y, 18.75, 0.05);
}

// One request and the drawing size it must give, in millimetres. An empty w or h means the field
// is left out of the form, not sent blank.
struct SizeCase {
  const char* name;
  std::optional<std::string> w, h;
  double want_w, want_h;
};

TEST(ServiceConvert, DrawingSizeFollowsTheRequestOrTheImage) {
  RunningService svc;
  auto cli = svc.client();
  const std::string png = encode(rectangle_with_hole(), ".png");
  // The image is 400 x 200 px, so one given side fixes the other at 2:1: width 200 gives height
  // 100, height 25 gives width 50. The first row is not 2:1, which shows that two given sides
  // scale each axis on its own.
  const SizeCase cases[] = {
      {"both", "210.5", "80", 210.5, 80.0},
      {"width only keeps the proportion", "200", std::nullopt, 200.0, 100.0},
      {"height only keeps the proportion", std::nullopt, "25", 50.0, 25.0},
      {"no size and no resolution: 0.1 mm per pixel", std::nullopt, std::nullopt, 40.0, 20.0},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> fields{{"reduction", "0"}, {"target_software", "rdworks"}};
    if (c.w) fields.emplace_back("target_w_mm", *c.w);
    if (c.h) fields.emplace_back("target_h_mm", *c.h);
    auto res = cli->Post("/api/convert", key_headers(), convert_form(png, "rect.png", fields));
    ASSERT_TRUE(res) << c.name;
    ASSERT_EQ(res->status, 200) << c.name << ": " << res->body;
    const DxfFile dxf = read_dxf(res->body);
    // The extents are measured from the outlines themselves, starting from an inverted range, so a
    // correct header cannot hide wrongly scaled geometry. The header is compared separately below.
    double min_x = 1e300, max_x = -1e300, min_y = 1e300, max_y = -1e300;
    for (auto& p : dxf.polylines) {
      min_x = std::min(min_x, p.min_x);
      max_x = std::max(max_x, p.max_x);
      min_y = std::min(min_y, p.min_y);
      max_y = std::max(max_y, p.max_y);
    }
    // Within the client's own 0.001 mm, so it never has to rescale.
    EXPECT_NEAR(min_x, 0.0, 1e-6) << c.name;
    EXPECT_NEAR(min_y, 0.0, 1e-6) << c.name;
    EXPECT_NEAR(max_x - min_x, c.want_w, 0.001) << c.name;
    EXPECT_NEAR(max_y - min_y, c.want_h, 0.001) << c.name;
    EXPECT_NEAR(dxf.header_value("$EXTMAX", 10), c.want_w, 0.01) << c.name;
    EXPECT_NEAR(dxf.header_value("$EXTMAX", 20), c.want_h, 0.01) << c.name;
  }
}

TEST(ServiceConvert, EveryRasterFormTracesTheSameDrawing) {
  RunningService svc;
  auto cli = svc.client();
  const cv::Mat grey = rectangle_with_hole();
  // The transparent pixels are black too, so in this image ink and page differ only in alpha. A
  // decoder that dropped alpha would see one solid black rectangle.
  cv::Mat grey16, bgr, inverted, on_transparent(grey.size(), CV_8UC4, cv::Scalar(0, 0, 0, 0)), bgra_zero_alpha;
  // 255 * 257 = 65535, so black and white land exactly on the ends of the 16-bit range.
  grey.convertTo(grey16, CV_16U, 257.0);
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  cv::bitwise_not(grey, inverted);
  on_transparent.setTo(cv::Scalar(0, 0, 0, 255), grey == 0);  // black ink, the rest fully transparent
  cv::cvtColor(grey, bgra_zero_alpha, cv::COLOR_GRAY2BGRA);
  cv::Mat alpha_zero(grey.size(), CV_8UC1, cv::Scalar(0));
  // The conversion sets alpha to 255 and this overwrites it with 0, while the colours stay intact.
  // If the fourth byte of such a BMP were taken as transparency, the whole drawing would
  // disappear.
  cv::insertChannel(alpha_zero, bgra_zero_alpha, 3);
  const std::pair<const char*, std::string> uploads[] = {
      {"8-bit grey PNG", encode(grey, ".png")},
      {"16-bit grey PNG", encode(grey16, ".png")},
      {"colour JPEG", encode(bgr, ".jpg")},
      {"24-bit BMP", encode(bgr, ".bmp")},
      {"32-bit BMP with a zero fourth byte", encode(bgra_zero_alpha, ".bmp")},
      {"light ink on a dark page", encode(inverted, ".png")},
      {"black ink on transparency", encode(on_transparent, ".png")},
  };
  for (const auto& [what, bytes] : uploads) {
    auto res =
        cli->Post("/api/convert", key_headers(),
                  convert_form(bytes, "file", {{"reduction", "0"}, {"target_w_mm", "100"}, {"target_h_mm", "50"}}));
    ASSERT_TRUE(res) << what;
    ASSERT_EQ(res->status, 200) << what << ": " << res->body;
    const DxfFile dxf = read_dxf(res->body);
    ASSERT_EQ(dxf.polylines.size(), 2u) << what;
    // Sorted by area because the outline order is not assumed. The margins of 5 in 5000 and 2 in
    // 312.5 square millimetres leave room for JPEG edges but not for a lost or shifted side.
    double small = std::min(polygon_area(dxf.polylines[0]), polygon_area(dxf.polylines[1]));
    double large = std::max(polygon_area(dxf.polylines[0]), polygon_area(dxf.polylines[1]));
    EXPECT_NEAR(large, 100.0 * 50.0, 5.0) << what;
    EXPECT_NEAR(small, 25.0 * 12.5, 2.0) << what;
  }
}

TEST(ServiceConvert, CroppedArtworkAndANegativeEachTraceToOneOutlineWithItsHoles) {
  RunningService svc;
  auto cli = svc.client();
  // A bracket cropped to its ink on three edges, with a notch in its top edge and two holes.
  cv::Mat bracket(300, 400, CV_8UC1, cv::Scalar(255));
  // Ink covers columns 0 to 299 over the full height, so it touches the left, top and bottom
  // borders. Only the 100 columns at the right show the page, leaving little border from which to
  // tell paper from ink.
  bracket(cv::Rect(0, 0, 300, 300)).setTo(0);
  bracket(cv::Rect(100, 0, 100, 60)).setTo(255);
  // A white plate with two holes on a black page.
  cv::Mat negative(300, 400, CV_8UC1, cv::Scalar(0));
  negative(cv::Rect(50, 50, 300, 200)).setTo(255);
  struct Case {
    const char* what;
    cv::Mat image;
    cv::Point holes[2];
    // Net of the notch but not of the holes, since each hole is an outline of its own: 90000 -
    // 6000 = 84000 for the bracket, 60000 for the plate.
    double outer_area;
  } cases[] = {{"cropped bracket", bracket, {{80, 200}, {220, 200}}, 300.0 * 300.0 - 100.0 * 60.0},
               {"negative", negative, {{120, 150}, {280, 150}}, 300.0 * 200.0}};
  for (auto& c : cases) {
    // Holes take the opposite of the colour under the first centre: white in the black bracket,
    // black in the white plate.
    const cv::Scalar hole_colour = c.image.at<uchar>(c.holes[0]) == 0 ? cv::Scalar(255) : cv::Scalar(0);
    for (const cv::Point& h : c.holes) cv::circle(c.image, h, 25, hole_colour, cv::FILLED);
    // One pixel is a millimetre: the width asked is the ink's own.
    auto res =
        cli->Post("/api/convert", key_headers(),
                  convert_form(encode(c.image, ".png"), "art.png", {{"reduction", "0"}, {"target_w_mm", "300"}}));
    ASSERT_TRUE(res) << c.what;
    ASSERT_EQ(res->status, 200) << c.what << ": " << res->body;
    const DxfFile dxf = read_dxf(res->body);
    // One outside and two holes. A fourth outline would mean that the page border or the notch had
    // been traced as a separate shape.
    ASSERT_EQ(dxf.polylines.size(), 3u) << c.what;
    std::vector<double> areas;
    for (const auto& p : dxf.polylines) areas.push_back(polygon_area(p));
    // After sorting, the two holes come first and the outside is last. A hole of radius 25 has an
    // area of about 1963.
    std::sort(areas.begin(), areas.end());
    EXPECT_NEAR(areas[2], c.outer_area, 0.02 * c.outer_area) << c.what;
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(areas[i], 3.14159 * 25.0 * 25.0, 100.0) << c.what;
  }
}

TEST(ServiceConvert, BmpResolutionGivesTheSizeWhenNoneIsRequested) {
  RunningService svc;
  auto cli = svc.client();
  std::string bmp = encode(rectangle_with_hole(), ".bmp");
  // 3937 pixels per metre (100 dpi) in both header fields.
  for (size_t at : {38u, 42u}) {
    const uint32_t ppm = 3937;
    // BMP stores these fields low byte first: 3937 is 0x0F61, written as 61 0F 00 00.
    for (int b = 0; b < 4; ++b) bmp[at + b] = static_cast<char>((ppm >> (8 * b)) & 0xFF);
  }
  auto res = cli->Post("/api/convert", key_headers(), convert_form(bmp, "scan.bmp", {{"reduction", "0"}}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const DxfFile dxf = read_dxf(res->body);
  // 400 px at 3937 px per metre are about 101.6 mm and 200 px about 50.8 mm, well away from the 40
  // x 20 mm that the 0.1 mm fallback would give.
  EXPECT_NEAR(dxf.header_value("$EXTMAX", 10), 400 * 1000.0 / 3937, 0.01);
  EXPECT_NEAR(dxf.header_value("$EXTMAX", 20), 200 * 1000.0 / 3937, 0.01);
}

TEST(ServiceConvert, CurvesAreFlattenedWithinTolerance) {
  RunningService svc;
  auto cli = svc.client();
  cv::Mat img(1100, 1100, CV_8UC1, cv::Scalar(255));
  cv::circle(img, {550, 550}, 500, cv::Scalar(0), cv::FILLED, cv::LINE_AA);
  auto res = cli->Post("/api/convert", key_headers(),
                       convert_form(encode(img, ".png"), "circle.png",
                                    {{"reduction", "0"}, {"target_w_mm", "100"}, {"target_h_mm", "100"}}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const DxfFile dxf = read_dxf(res->body);
  ASSERT_EQ(dxf.polylines.size(), 1u);
  const auto& pl = dxf.polylines[0];
  // Guards against a coarse polygon. With 40 equal chords on a 50 mm radius the gap between chord
  // and arc is 50 * (1 - cos(pi / 40)), about 0.15 mm; a gap of 0.05 mm takes about 70.
  EXPECT_GT(pl.points.size(), 40u);
  // Vertices and segment midpoints stay on the circle: 0.05 mm of flattening plus about a pixel (0.1 mm).
  for (size_t i = 0; i < pl.points.size(); ++i) {
    auto [x1, y1] = pl.points[i];
    auto [x2, y2] = pl.points[(i + 1) % pl.points.size()];
    EXPECT_NEAR(std::hypot(x1 - 50, y1 - 50), 50.0, 0.12);
    // The midpoint is where a chord lies furthest from its arc, so it gets the wider margin. The
    // centre is (50, 50) because the drawing starts at zero and is 100 mm wide and high.
    EXPECT_NEAR(std::hypot((x1 + x2) / 2 - 50, (y1 + y2) / 2 - 50), 50.0, 0.17);
  }
}

// A plain grey PNG is traced from its rows, every other one from its whole decode: the service's DXF is
// the same bytes as the whole decode traced here, whichever way the file went.
TEST(ServiceConvert, GreyPngGivesTheDxfOfItsWholeDecode) {
  RunningService svc;
  auto cli = svc.client();
  cv::Mat art(300, 500, CV_8UC1, cv::Scalar(230));
  cv::circle(art, {150, 150}, 100, cv::Scalar(25), 20, cv::LINE_AA);
  cv::rectangle(art, {300, 50}, {460, 250}, cv::Scalar(10), cv::FILLED);
  cv::Mat bw, art16;
  // Reduced to pure black and white first, so that the 1-bit file below loses nothing when it is
  // encoded.
  cv::threshold(art, bw, 128, 255, cv::THRESH_BINARY);
  art.convertTo(art16, CV_16U, 257.0);
  PngLayout with_gamma;  // the same pixels with a gAMA chunk: decoded the normal way
  with_gamma.width = art.cols;
  with_gamma.height = art.rows;
  for (int y = 0; y < art.rows; ++y) {
    // Each PNG scanline starts with its filter type. Type 0 means unfiltered, so the pixel bytes
    // can follow as they are.
    with_gamma.filtered.push_back('\0');
    with_gamma.filtered.append(art.ptr<char>(y), static_cast<size_t>(art.cols));
  }
  with_gamma.before = {{"gAMA", std::string("\0\0\xb1\x8f", 4)}};
  std::vector<uchar> buf;
  cv::imencode(".png", bw, buf, {cv::IMWRITE_PNG_BILEVEL, 1});
  const struct {
    const char* what;
    std::string png;
    bool from_rows;
  } cases[] = {
      {"8 bits", encode(art, ".png"), true},
      {"16 bits", encode(art16, ".png"), true},
      {"1 bit", std::string(buf.begin(), buf.end()), true},
      {"8 bits with gamma", make_png(with_gamma), false},
  };
  for (const auto& c : cases) {
    // Confirms which way each file goes. Without it the byte comparison could pass with all four
    // files taking the same way, and the other would go untested.
    EXPECT_EQ(PngGreyRows::open(c.png, ImageLimits{}) != nullptr, c.from_rows) << c.what;
    for (const char* reduction : {"0", "25"}) {
      auto res = cli->Post("/api/convert", key_headers(),
                           convert_form(c.png, "art.png", {{"reduction", reduction}, {"target_w_mm", "100"}}));
      ASSERT_TRUE(res) << c.what;
      ASSERT_EQ(res->status, 200) << c.what << ": " << res->body;
      SizeRequest size;
      // Must match target_w_mm in the form, with the height left unset in both, or the two
      // drawings would be scaled differently.
      size.width_mm = 100.0;
      const cv::Mat grey = decode_grey(c.png, read_raster_header(c.png), ImageLimits{});
      const std::string expected = write_dxf(trace_to_mm(grey, std::stoi(reduction), size));
      // Whole files are compared, so a difference in point order, rounding or number format fails
      // as well as a difference in shape.
      EXPECT_EQ(res->body, expected) << c.what << " at reduction " << reduction;
      EXPECT_EQ(read_dxf(res->body).polylines.size(), 3u) << c.what;  // the ring's two sides and the block
    }
  }
}

// A synthetic photo: an uneven light background with noise, a dark ellipse with a light disc
// inside, lettering, and a final blur that leaves no hard edges. The background stays near 200 to
// 240 and the ink at 60 or below, so the two remain separable.
cv::Mat photo_like() {
  cv::Mat img(600, 800, CV_8UC3);
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x)
      img.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uchar>(200 + x * 40 / 800), static_cast<uchar>(210 + y * 30 / 600), 225);
  cv::Mat noise(img.size(), CV_8UC3);
  // The matrix is unsigned, so negative samples are clipped to 0 and the noise only brightens. The
  // addition below saturates at 255 instead of wrapping round to dark.
  cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(12));
  img += noise;
  cv::ellipse(img, {300, 280}, {180, 120}, 20, 0, 360, cv::Scalar(40, 30, 60), cv::FILLED, cv::LINE_AA);
  cv::circle(img, {300, 280}, 50, cv::Scalar(230, 235, 240), cv::FILLED, cv::LINE_AA);
  cv::putText(img, "MOVRA", {480, 500}, cv::FONT_HERSHEY_SIMPLEX, 2.5, cv::Scalar(20, 20, 20), 12, cv::LINE_AA);
  cv::GaussianBlur(img, img, {5, 5}, 1.2);
  return img;
}

TEST(ServiceConvert, JpegPhotoConvertsAtEveryReduction) {
  RunningService svc;
  auto cli = svc.client();
  const std::string jpg = encode(photo_like(), ".jpg", {cv::IMWRITE_JPEG_QUALITY, 85});
  // Heavy reduction smooths the letters away; the ellipse and its hole stay.
  const std::pair<const char*, size_t> cases[] = {{"0", 6}, {"40", 6}, {"95", 2}};
  for (const auto& [reduction, at_least] : cases) {
    auto res = cli->Post("/api/convert", key_headers(),
                         convert_form(jpg, "photo.jpg", {{"reduction", reduction}, {"target_w_mm", "150"}}));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << reduction << ": " << res->body;
    const DxfFile dxf = read_dxf(res->body);
    ASSERT_GE(dxf.polylines.size(), at_least) << reduction;
    for (auto& p : dxf.polylines) EXPECT_TRUE(p.closed);
    // The requested width holds at each reduction, although the outlines that remain differ.
    EXPECT_NEAR(dxf.header_value("$EXTMAX", 10), 150.0, 1e-6) << reduction;
  }
}

TEST(ServicePreview, VectorsAreNormalisedClosedAndUpright) {
  RunningService svc;
  auto cli = svc.client();
  // A wide bar at the top and a small square at the bottom right: y must grow upwards.
  cv::Mat img(400, 600, CV_8UC1, cv::Scalar(255));
  // Together the two shapes cover x from 50 to 550 and y from 40 to 360, an ink box of 500 x 320
  // px. The expected values below are fractions of that box, except ink_share, which relates it to
  // the whole image.
  img(cv::Rect(50, 40, 500, 100)).setTo(0);
  img(cv::Rect(450, 300, 100, 60)).setTo(0);
  const std::string jpg = encode(img, ".jpg");
  auto res =
      cli->Post("/api/preview", key_headers(), convert_form(jpg, "preview.jpg", {{"reduction", "10"}}, "image/jpeg"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json body = json::parse(res->body);
  ASSERT_TRUE(body["vectors"].is_array());
  ASSERT_EQ(body["vectors"].size(), 2u);
  EXPECT_NEAR(body["aspect_ratio"].get<double>(), 500.0 / 320.0, 0.02);
  // The drawing's share of the image: 500 of 600 px wide, 320 of 400 px high.
  ASSERT_TRUE(body["ink_share"].is_array()) << res->body;
  EXPECT_NEAR(body["ink_share"][0].get<double>(), 500.0 / 600.0, 0.01);
  EXPECT_NEAR(body["ink_share"][1].get<double>(), 320.0 / 400.0, 0.01);
  double bar_min_y = 1, square_max_y = 0;
  for (const auto& line : body["vectors"]) {
    ASSERT_GE(line.size(), 4u);
    // Preview outlines have no closed flag; they close by repeating the first point. The smallest,
    // a triangle, therefore has four points.
    EXPECT_EQ(line.front(), line.back());
    double lmin_x = 1, lmax_x = 0, lmin_y = 1, lmax_y = 0;
    for (const auto& pt : line) {
      ASSERT_EQ(pt.size(), 2u);
      const double x = pt[0], y = pt[1];
      EXPECT_GE(x, 0.0);
      EXPECT_LE(x, 1.0);
      EXPECT_GE(y, 0.0);
      EXPECT_LE(y, 1.0);
      lmin_x = std::min(lmin_x, x), lmax_x = std::max(lmax_x, x), lmin_y = std::min(lmin_y, y),
      lmax_y = std::max(lmax_y, y);
    }
    // Each axis is scaled to 0..1 by the ink box, so the bar spans the full width while the square
    // spans 100 / 500 = 0.2. A threshold of 0.9 tells them apart whatever their order.
    if (lmax_x - lmin_x > 0.9)
      bar_min_y = lmin_y;
    else
      square_max_y = lmax_y;
  }
  // The bar's lower edge is at row 140, 360 - 140 = 220 px above the bottom of the ink. The
  // square's upper edge is at row 300, 60 px above it. With y growing downwards these values would
  // be 0 and 1.
  EXPECT_NEAR(bar_min_y, 220.0 / 320.0, 0.02);
  EXPECT_NEAR(square_max_y, 60.0 / 320.0, 0.02);
}

TEST(ServicePreview, BlankImageIsNoPreview) {
  RunningService svc;
  auto cli = svc.client();
  cv::Mat img(200, 200, CV_8UC1, cv::Scalar(255));
  auto res =
      cli->Post("/api/preview", key_headers(), convert_form(encode(img, ".png"), "preview.jpg", {{"reduction", "0"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  // The refusal carries a JSON body with a text reason, not an empty list of vectors.
  EXPECT_TRUE(json::parse(res->body)["detail"].is_string());
}

}  // namespace
}  // namespace movra::service::testing
