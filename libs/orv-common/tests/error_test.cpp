/*
 * Checks that an error grows by putting context in front, so its text reads from the outermost
 * step to the root cause, while the root text and an exit code pass through unchanged.
 */
#include "orv_common/error.hpp"

#include <gtest/gtest.h>

using orv_common::Error;

TEST(Error, ChainJoinsOutermostFirst) {
  Error e("end of file");
  e.context("reading info.toml").context("loading package");
  EXPECT_EQ(e.to_string(), "loading package: reading info.toml: end of file");
  EXPECT_EQ(e.root(), "end of file");
  EXPECT_FALSE(e.exit_code().has_value());
}

TEST(Error, CarriesExitCodeThroughContext) {
  orv_common::Result<int> r = orv_common::fail(Error("device not found").with_exit_code(2));
  ASSERT_FALSE(r);
  Error outer = std::move(r.error()).context("update");
  EXPECT_EQ(outer.exit_code(), 2);
  EXPECT_EQ(outer.to_string(), "update: device not found");
}
