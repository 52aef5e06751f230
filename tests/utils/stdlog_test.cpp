/*
 * Checks that StdLog puts the date and time before the text on standard error and joins a message
 * of several lines into one, with a single line break at the end.
 */
#include "utils/stdlog.h"

#include <gtest/gtest.h>

namespace {

TEST(StdLog, WritesOneDatedLine) {
  testing::internal::CaptureStderr();
  utils::StdLog("connection failed: refused\n\tIs the server running?\n");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      out, testing::internal::RE("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                 "connection failed: refused Is the server running\\?\n")))
      << out;
}

}  // namespace
