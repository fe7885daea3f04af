/*
 * Implements the request's reply guard and its two range-checked setters. A null message is stored
 * as null, without taking a reference.
 */
#include "request/PositioningRequest.h"

#include "request/RequestObserver.h"

PositioningRequest::PositioningRequest(DBusMessage* message)
    : m_message(message != nullptr ? dbus_message_ref(message) : nullptr) {}

bool PositioningRequest::answerTo(RequestObserver& observer) {
  if (m_answered) return false;
  // The flag is set before requestHandled runs, so an answer tried from inside the observer
  // returns false.
  m_answered = true;
  observer.requestHandled(this);
  return true;
}

bool PositioningRequest::setRequestType(std::uint32_t type) {
  if (type > kRadioMap) return false;
  m_requestType = type;
  return true;
}

bool PositioningRequest::setNetworkUsage(std::int32_t usage) {
  if (usage < KivoPdAllowed || usage > KivoPdDefault) return false;
  m_networkUsage = usage;
  return true;
}
