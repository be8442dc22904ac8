// The client's saved nesting defaults and the shared settings builder agree.
#include <gtest/gtest.h>

#include "client/account/vizadazu_settings.hpp"
#include "geometry/nesting_settings.hpp"

namespace movra::client {
namespace {

TEST(NestingDefaults, SavedDefaultsBuildTheBuilderDefaults) {
  const nlohmann::json saved = nlohmann::json::parse(get_default_vizadazu_settings().dump());
  EXPECT_EQ(geometry::build_settings(saved), geometry::build_settings(nlohmann::json::object()));
}

}  // namespace
}  // namespace movra::client
