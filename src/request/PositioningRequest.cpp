#include "request/PositioningRequest.h"

PositioningRequest::PositioningRequest(DBusMessage* message) : m_message(message) {
  if (m_message != nullptr) dbus_message_ref(m_message);
}

PositioningRequest::~PositioningRequest() {
  if (m_message != nullptr) dbus_message_unref(m_message);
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
