/*
 * Checks the environment functions against the real environment of the test process. Each case
 * sets a variable, then compares the single lookup with the full listing, so the two views must
 * agree both while the variable exists and after its removal. Every case removes what it set,
 * because the environment is shared by all tests in the process.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kx::platform {
namespace {

#ifdef _WIN32
constexpr bool kNamesIgnoreCase = true;
#else
constexpr bool kNamesIgnoreCase = false;
#endif

struct EnvironmentCase {
  std::optional<std::string> value;  // what the variable is set to; nullopt: unset
};

bool listed(const std::string& entry) {
  const std::vector<std::string> entries = EnvironmentEntries();
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

TEST(EnvironmentTest, ReadsListsAndRemovesVariables) {
  constexpr char kName[] = "KX_PLATFORM_TEST_VARIABLE";
  const std::vector<EnvironmentCase> cases = {
      {"value with = and spaces"}, {""}, {"нелатинское значение"}, {std::nullopt}};
  for (const EnvironmentCase& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) {
      ASSERT_TRUE(SetEnvironment(kName, *c.value).has_value());
    } else {
      ASSERT_TRUE(UnsetEnvironment(kName).has_value());
    }
    EXPECT_EQ(GetEnvironment(kName), c.value);
    // An unset variable is looked up as "NAME=" and must be missing, while an empty one gives the
    // same text and must be listed; this tells the two apart.
    EXPECT_EQ(listed(std::string(kName) + "=" + c.value.value_or("")), c.value.has_value());

    EXPECT_TRUE(UnsetEnvironment(kName).has_value());
    EXPECT_EQ(GetEnvironment(kName), std::nullopt);
    // The C runtime's view agrees.
    EXPECT_EQ(::getenv(kName), nullptr);
    EXPECT_FALSE(listed(std::string(kName) + "=" + c.value.value_or("")));
  }
}

// A variable set under one spelling is read and removed under another exactly where the system
// compares names without regard to case.
TEST(EnvironmentTest, LetterCaseOfNamesFollowsTheSystem) {
  const std::vector<std::string> spellings = {"KX_CASE_TEST", "kx_case_test", "Kx_Case_Test"};
  for (const std::string& set_as : spellings) {
    for (const std::string& used_as : spellings) {
      SCOPED_TRACE(set_as + " / " + used_as);
      // Of the nine pairs, three use one spelling twice and match everywhere; the other six match
      // only where case is ignored.
      const bool same = set_as == used_as || kNamesIgnoreCase;
      ASSERT_TRUE(SetEnvironment(set_as, "value").has_value());
      EXPECT_EQ(GetEnvironment(used_as), same ? std::optional<std::string>("value") : std::nullopt);
      ASSERT_TRUE(UnsetEnvironment(used_as).has_value());
      EXPECT_EQ(GetEnvironment(set_as).has_value(), !same);
      EXPECT_EQ(listed(set_as + "=value"), !same);
      // Where the spellings name different variables, the removal above left this one set, so it
      // is cleared before the next pair.
      ASSERT_TRUE(UnsetEnvironment(set_as).has_value());
    }
  }
}

}  // namespace
}  // namespace kx::platform
