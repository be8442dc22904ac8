/*
 * Turns a row's stored polylines and the texts of the quote entries into a price line, and fits
 * the same polylines onto the canvas. The quote works in millimetres: normalised points are scaled
 * by the target width and height, summed to a cut length, then turned into billed minutes and
 * money. Drawing takes two calls in order: fit_vector_box gives the box, and map_polylines places
 * the points in it. Both paths read points through point_of, so a malformed point fails either
 * one. Nothing is kept between calls.
 */
#include "client/preview/vector_view.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "client/preview/source_view.hpp"
#include "common/numtext.hpp"

namespace movra::client {

namespace {

using nlohmann::json;

// Thrown by the helpers and by compute_quote, and caught only there, where it becomes the ERR
// line.
struct QuoteFailed {};

double number_or_fail(const std::string& text) {
  double v = 0;
  if (!common::parse_double(text, v)) throw QuoteFailed{};
  return v;
}

// Only an empty text takes the fallback; anything else goes to the parser and fails the quote if
// refused.
double number_or_default(const std::string& text, double fallback) {
  return text.empty() ? fallback : number_or_fail(text);
}

// The caller must have checked is_number: the default branch reads the value as unsigned, and
// get_ptr is null for any other type.
double number_of(const json& v) {
  switch (v.type()) {
    case json::value_t::number_float:
      return *v.get_ptr<const json::number_float_t*>();
    case json::value_t::number_integer:
      return static_cast<double>(*v.get_ptr<const json::number_integer_t*>());
    default:
      return static_cast<double>(*v.get_ptr<const json::number_unsigned_t*>());
  }
}

bool point_of(const json& p, double& x, double& y) {
  if (!p.is_array() || p.size() != 2) return false;
  const json& a = p[0];
  const json& b = p[1];
  if (!a.is_number() || !b.is_number()) return false;
  x = number_of(a);
  y = number_of(b);
  return true;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// Truncates toward zero, so 12.9 gives "12" and -0.4 gives "0", not "-0". The largest double has
// 309 digits, which fits the buffer.
std::optional<std::string> truncated_whole_text(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  double t = std::trunc(x);
  if (t == 0) return std::string("0");
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", t);  // every whole double prints exactly
  return std::string(buf);
}

double quote_target_width(const std::string& width_text) {
  double v = 0;
  return common::parse_double(width_text, v) ? v : 200.0;
}

// Width 200, aspect 2 and an empty height give 200 x 100 mm. One line from (0,0) to (1,0) is then
// 200 mm; three pieces at speed 6 take 100 s, 115 s with the 15 percent buffer, billed as 2
// minutes, so 10 at rate 5. A fill_height or qty set before a later failure stays in the outcome.
QuoteOutcome compute_quote(const json& vectors, double aspect, const QuoteEntries& e,
                           std::pair<double, double> cut_share) {
  QuoteOutcome out;
  const double target_w = quote_target_width(e.width);
  try {
    double quote_h = 0;
    const std::string h = trim(e.height);
    if (h.empty()) {
      if (aspect == 0) throw QuoteFailed{};
      quote_h = target_w / aspect;
      out.fill_height = quote_h;
    } else {
      quote_h = number_or_fail(h);
    }
    long long qty = 1;
    long long q = 0;
    if (common::parse_int(e.qty, q)) {
      if (q < 0) throw QuoteFailed{};  // a negative count would quote a negative price
      qty = q;
      out.qty = q;
    }
    double total = 0.0;
    if (vectors.is_array()) {
      for (const auto& line : vectors) {
        if (!line.is_array()) throw QuoteFailed{};
        for (size_t i = 0; i + 1 < line.size(); ++i) {
          double x1, y1, x2, y2;
          if (!point_of(line[i], x1, y1) || !point_of(line[i + 1], x2, y2)) throw QuoteFailed{};
          // Each axis is scaled before the length is taken, because width and height may differ.
          const double dx = (x2 - x1) * target_w * cut_share.first, dy = (y2 - y1) * quote_h * cut_share.second;
          total += std::sqrt(dx * dx + dy * dy);
        }
      }
    }
    const double speed = number_or_default(e.speed, 6);
    const double buf = number_or_default(e.buffer, 15) / 100.0;
    const double rate = number_or_default(e.rate, 5);
    if (speed == 0) throw QuoteFailed{};
    const double actual_time_m = (total * static_cast<double>(qty) / speed) * (1 + buf) / 60.0;
    if (!std::isfinite(actual_time_m)) throw QuoteFailed{};
    const double billed = std::ceil(actual_time_m);
    const double price = billed * rate;
    auto len_text = truncated_whole_text(total * static_cast<double>(qty));
    auto time_text = truncated_whole_text(billed);
    auto price_text = truncated_whole_text(price);
    if (!len_text || !time_text || !price_text) throw QuoteFailed{};
    out.line = "CUT LENGTH: " + *len_text + " mm  |  TIME: " + *time_text + " min  |  PRICE: \u20b9" + *price_text;
    out.ok = true;
  } catch (const QuoteFailed&) {
    out.line = QUOTE_LINE_ERROR;
    out.ok = false;
  }
  return out;
}

// A 100 x 100 item on an 800 x 400 canvas is bound by the height: it draws at 360 x 360 with
// offsets 220 and 20 at zoom 1 without pan.
std::optional<VectorFit> fit_vector_box(double target_w_mm, std::optional<double> stored_target_h, double aspect,
                                        int canvas_w, int canvas_h, double vec_zoom, double pan_x, double pan_y) {
  double target_h = 0;
  if (stored_target_h && *stored_target_h != 0) {
    target_h = *stored_target_h;
  } else {
    if (aspect == 0) return std::nullopt;
    target_h = target_w_mm / aspect;
  }
  const double cw = canvas_w < 10 ? 400 : canvas_w;
  const double ch = canvas_h < 10 ? 400 : canvas_h;
  const double canvas_aspect = cw / ch;
  const double actual_aspect = target_h > 0 ? target_w_mm / target_h : aspect;
  double draw_w, draw_h;
  if (canvas_aspect > actual_aspect) {
    draw_h = ch * 0.9;
    draw_w = draw_h * actual_aspect;
  } else {
    if (actual_aspect == 0) return std::nullopt;
    draw_w = cw * 0.9;
    draw_h = draw_w / actual_aspect;
  }
  const double zoom = clamp_preview_zoom(vec_zoom);
  VectorFit f;
  f.final_w = draw_w * zoom;
  f.final_h = draw_h * zoom;
  f.off_x = (cw - f.final_w) / 2 + pan_x;
  f.off_y = (ch - f.final_h) / 2 + pan_y;
  // Tk refuses coordinates that are not finite.
  if (!std::isfinite(f.final_w) || !std::isfinite(f.final_h) || !std::isfinite(f.off_x) || !std::isfinite(f.off_y))
    return std::nullopt;
  return f;
}

// Stored y grows upward and canvas y downward, so y = 1 lands on the top edge of the box. One bad
// point or non-finite result drops the whole drawing, while a line with fewer than two points is
// merely left out.
std::optional<std::vector<std::vector<double>>> map_polylines(const json& vectors, const VectorFit& fit) {
  std::vector<std::vector<double>> out;
  if (!vectors.is_array()) return out;
  for (const auto& line : vectors) {
    if (!line.is_array()) return std::nullopt;
    std::vector<double> coords;
    coords.reserve(line.size() * 2);
    for (const auto& p : line) {
      double x, y;
      if (!point_of(p, x, y)) return std::nullopt;
      const double cx = fit.off_x + x * fit.final_w, cy = fit.off_y + (1.0 - y) * fit.final_h;
      if (!std::isfinite(cx) || !std::isfinite(cy)) return std::nullopt;
      coords.push_back(cx);
      coords.push_back(cy);
    }
    if (coords.size() >= 4) out.push_back(std::move(coords));
  }
  return out;
}

}  // namespace movra::client
