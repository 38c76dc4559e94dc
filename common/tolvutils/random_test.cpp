/*
 * Checks, through ReadRandom, the source that RandomInit installs: full buffers on success, zero
 * bytes and an error on failure.
 */
#include "common/tolvutils/random.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "ziv/core/utils/random.h"

TEST(RandomInit, PlatformGeneratorFillsAndFailureYieldsNothing) {
  common::tolvutils::RandomInit();
  uint8_t a[32] = {}, b[32] = {};
  common::rt::Error err;
  EXPECT_EQ(ziv::core::utils::ReadRandom(a, sizeof a, err), sizeof a);
  EXPECT_FALSE(err);
  EXPECT_EQ(ziv::core::utils::ReadRandom(b, sizeof b, err), sizeof b);
  // Two random 32-byte draws practically never match, so equality would mean a repeating source or
  // untouched buffers.
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));

  setenv("KVET_CRYPT_FAIL", "1", 1);  // the stand-in generator reports a failure
  uint8_t c[16] = {};
  EXPECT_EQ(ziv::core::utils::ReadRandom(c, sizeof c, err), 0u);
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("ret="), std::string::npos);
  unsetenv("KVET_CRYPT_FAIL");
}
