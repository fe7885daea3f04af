/*
 * Tests PositioningRequest: setters that refuse out-of-range values and keep the old one, an error
 * state set by either a description or a code, the D-Bus call it keeps a reference to, and
 * delivery through answerTo() at most once, even when the observer throws.
 */
#include <gtest/gtest.h>

#include "base/CHandle.h"
#include "request/PositioningRequest.h"
#include "request/RequestObserver.h"

namespace {

TEST(PositioningRequestTest, RangeCheckedSetters) {
  PositioningRequest request(nullptr);
  EXPECT_EQ(request.getNetworkUsage(), PositioningRequest::KivoPdDefault);
  // Request type 4 is accepted and 5 refused, and the refusal leaves 4 in place.
  EXPECT_TRUE(request.setRequestType(4));
  EXPECT_FALSE(request.setRequestType(5));
  EXPECT_EQ(request.getRequestType(), 4u);
  // Zero, five and a negative value are each refused, and the default survives all three.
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
  kivo::CHandle<DBusMessage, dbus_message_unref> call(
      dbus_message_new_method_call("a.b", "/", "a.b", "c"));
  // A known serial lets the test see that the request still reaches the same message after the
  // local handle lets go.
  dbus_message_set_serial(call.get(), 7);
  PositioningRequest request(call.get());
  call.reset();  // the request's reference keeps it alive
  EXPECT_EQ(dbus_message_get_serial(request.getMessage()), 7u);
}

// Every path that answers goes through answerTo(): a second answer, also
// after a reply that failed, never reaches the observer.
TEST(PositioningRequestTest, AnsweredAtMostOnce) {
  struct Observer : RequestObserver {
    int calls = 0;
    bool fail = false;
    void requestHandled(PositioningRequest*) override {
      ++calls;
      if (fail) throw std::string("reply could not be sent");
    }
  };
  Observer observer;
  PositioningRequest request(nullptr);
  EXPECT_FALSE(request.isAnswered());
  EXPECT_TRUE(request.answerTo(observer));
  EXPECT_FALSE(request.answerTo(observer));
  EXPECT_EQ(observer.calls, 1);

  PositioningRequest failing(nullptr);
  observer.fail = true;
  // The observer counts and then throws, yet the request is already marked answered, so the next
  // answerTo() returns false without a second call.
  EXPECT_THROW(failing.answerTo(observer), std::string);
  EXPECT_TRUE(failing.isAnswered());
  EXPECT_FALSE(failing.answerTo(observer));
  EXPECT_EQ(observer.calls, 2);
}

}  // namespace
