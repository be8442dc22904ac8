/*
 * Parses one XML string for a test and compares points within a tolerance, both reporting through
 * GoogleTest.
 */
#pragma once
#include <gtest/gtest.h>

#include <string>

#include <pugixml.hpp>

#include "lightburn/lightburn_clipboard_bridge.hpp"

namespace lbtest {

// One parsed element for the builder tests.
struct Xml {
  // Owns the tree that node points into, so it must outlive node.
  pugi::xml_document doc;
  pugi::xml_node node;
  explicit Xml(const std::string& text) {
    pugi::xml_parse_result r = doc.load_string(text.c_str());
    EXPECT_TRUE(r) << text;
    node = doc.document_element();
  }
};

inline void expect_point(const movra::lightburn::Point& p, double x, double y, double tol = 1e-12) {
  EXPECT_NEAR(p[0], x, tol);
  EXPECT_NEAR(p[1], y, tol);
}

}  // namespace lbtest
