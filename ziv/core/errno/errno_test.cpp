/*
 * Checks the body written for a 500, the shape of a stack trace and the table's starting content;
 * the last check relies on no test in the same process registering a handler for the other codes.
 */
#include "ziv/core/errno/errno.h"

#include <gtest/gtest.h>

#include "ziv/core/http/testing.h"

using namespace ziv::core::errno_;
namespace ht = ziv::core::http::testing;

TEST(Errno, InternalServerErrorWritesReasonPhrase) {
  ht::TestRequest tr("GET", "/x");
  ht::RecordingWriter w;
  internalServerError(w, tr.req);
  EXPECT_EQ(w.body, "Internal Server Error");
}

TEST(Errno, CallStackHasOneFrameALine) {
  std::string s = CallStack(0);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), '\n');
  EXPECT_NE(s.find(':'), std::string::npos);
}

TEST(Errno, Only500IsRegisteredAtStart) {
  const errorInfo* e = FindHandler(500);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 500);
  for (int s : {400, 403, 404, 405, 503}) EXPECT_EQ(FindHandler(s), nullptr) << s;
}
