#include <gtest/gtest.h>

#include <cmath>

#include "core/MainLoop.h"
#include "request/PositioningRequest.h"
#include "request/PositioningResponse.h"

namespace {

TEST(PositioningRequestTest, RangeCheckedSetters) {
  PositioningRequest request(nullptr);
  EXPECT_EQ(request.getNetworkUsage(), PositioningRequest::KivoPdDefault);
  EXPECT_TRUE(request.setRequestType(4));
  EXPECT_FALSE(request.setRequestType(5));
  EXPECT_EQ(request.getRequestType(), 4u);
  for (int usage : {0, 5, -1}) EXPECT_FALSE(request.setNetworkUsage(usage)) << usage;
  EXPECT_EQ(request.getNetworkUsage(), PositioningRequest::KivoPdDefault);
  EXPECT_TRUE(request.setNetworkUsage(1));
  EXPECT_EQ(request.getNetworkUsage(), 1);
}

TEST(PositioningRequestTest, ErrorFromCodeOrDescription) {
  PositioningRequest request(nullptr);
  EXPECT_FALSE(request.hasError());
  request.setErrorDescription("no data");
  EXPECT_TRUE(request.hasError());
  PositioningRequest coded(nullptr);
  coded.setErrorCode(45);
  EXPECT_TRUE(coded.hasError());
}

TEST(PositioningRequestTest, HoldsItsCallUntilDestroyed) {
  DBusMessage* call = dbus_message_new_method_call("a.b", "/", "a.b", "c");
  dbus_message_set_serial(call, 7);
  {
    PositioningRequest request(call);
    dbus_message_unref(call);  // the request's reference keeps it alive
    EXPECT_EQ(dbus_message_get_serial(request.getMessage()), 7u);
  }
}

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

TEST(MainLoopTimersTest, ReArmingReplacesThePendingTimer) {
  MainLoop& loop = MainLoop::getRefPriv();
  loop.setPendingProcessQueueEvent(nullptr, 1000);
  const guint first = MainLoop::processQueueTimerSourceId;
  loop.setPendingProcessQueueEvent(nullptr, 0);
  EXPECT_NE(MainLoop::processQueueTimerSourceId, first);
  EXPECT_EQ(g_main_context_find_source_by_id(nullptr, first), nullptr);
  // The remaining timer runs once and forgets its id.
  while (MainLoop::processQueueTimerSourceId != 0) g_main_context_iteration(nullptr, TRUE);

  PositioningResponse response;
  response.setErrorCode(55);
  loop.setPositioningResponseTimer(&loop, response);
  const guint armed = MainLoop::positioningTimerSourceId;
  loop.setPositioningResponseTimer(&loop, response);
  EXPECT_EQ(g_main_context_find_source_by_id(nullptr, armed), nullptr);
  while (MainLoop::positioningTimerSourceId != 0) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace
