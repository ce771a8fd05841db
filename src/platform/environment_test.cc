#include "platform/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kx::platform {
namespace {

struct EnvironmentCase {
  std::optional<std::string> value;  // what the variable is set to; nullopt: unset
};

bool listed(const std::string& entry) {
  const std::vector<std::string> entries = EnvironmentEntries();
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

TEST(EnvironmentTest, ReadsListsAndRemovesVariables) {
  constexpr char kName[] = "KX_PLATFORM_TEST_VARIABLE";
  const std::vector<EnvironmentCase> cases = {{"value with = and spaces"}, {""}, {std::nullopt}};
  for (const EnvironmentCase& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) {
      ASSERT_EQ(::setenv(kName, c.value->c_str(), 1), 0);
    } else {
      ASSERT_EQ(::unsetenv(kName), 0);
    }
    EXPECT_EQ(GetEnvironment(kName), c.value);
    EXPECT_EQ(listed(std::string(kName) + "=" + c.value.value_or("")), c.value.has_value());

    EXPECT_TRUE(UnsetEnvironment(kName).has_value());
    EXPECT_EQ(GetEnvironment(kName), std::nullopt);
    EXPECT_EQ(::getenv(kName), nullptr);
    EXPECT_FALSE(listed(std::string(kName) + "=" + c.value.value_or("")));
  }
}

}  // namespace
}  // namespace kx::platform
