/*
 * Checks how PositioningResponse keeps errors and positions: the first code given through setError
 * sticks while the description and last error follow the latest call, setErrorCode overrides the
 * code directly, and a position becomes valid only once both latitude and longitude are set.
 */
#include <gtest/gtest.h>

#include "core/PonvexException.h"
#include "slp/PositioningResponse.h"

namespace {

TEST(PositioningResponseTest, FirstCodeWinsLastMessageStays) {
  PositioningResponse response;
  EXPECT_FALSE(response.hasError());
  response.setError(PonvexException(51, "first"));
  response.setError(PonvexException(55, "second"));
  EXPECT_TRUE(response.hasError());
  EXPECT_EQ(response.getErrorCode(), 51);
  EXPECT_EQ(response.getErrorDescription(), "second");
  EXPECT_EQ(response.getLastError().getErrorCode(), 55);
  response.setErrorCode(54);
  EXPECT_EQ(response.getErrorCode(), 54);
}

TEST(PositioningResponseTest, ValidOnlyWithBothCoordinates) {
  PositioningResponse response;
  EXPECT_FALSE(response.isPositionValid());
  response.getPosition().setLatitude(60.17);
  EXPECT_FALSE(response.isPositionValid());
  response.getPosition().setLongitude(24.94);
  EXPECT_TRUE(response.isPositionValid());
}

}  // namespace
