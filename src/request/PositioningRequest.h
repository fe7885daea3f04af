// PositioningRequest: one method call that asks for a position or for
// measurements, carried from the D-Bus handler through the request front and
// the queue to the reply. It holds a reference to the call until it is
// destroyed, so the reply can always be sent, and it is answered at most
// once: every answer goes through answerTo().
#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <string>

#include "KivoData.h"
#include "base/CHandle.h"

class RequestObserver;

class PositioningRequest {
 public:
  // Values of the request type.
  enum Type : std::uint32_t {
    kCurrentPosition = 0,
    kLastKnownPosition = 1,
    kCurrentMeasurements = 2,
    kConvertToPosition = 3,
    kRadioMap = 4,
  };
  // Values of the network usage.
  enum NetworkUsage : std::int32_t {
    KivoPdAllowed = 1,
    KivoPdWlanAllowed = 2,
    KivoPdNotAllowed = 3,
    KivoPdDefault = 4,
  };
  // Values of the position type: where the answer came from.
  enum PositionType : std::uint32_t {
    kPositionUnset = 0,
    kFromLastKnownPosition = 1,
    kFromRollbackBuffer = 2,
    kFromServer = 3,
  };

  // Takes a reference to message (which may be null in tests).
  explicit PositioningRequest(DBusMessage* message);
  PositioningRequest(const PositioningRequest&) = delete;
  PositioningRequest& operator=(const PositioningRequest&) = delete;

  DBusMessage* getMessage() const { return m_message.get(); }

  // Hands the request to observer unless it has been answered before; true
  // when it did. It counts as answered from the moment it is handed over,
  // so an observer that throws while replying never causes a second reply.
  bool answerTo(RequestObserver& observer);
  bool isAnswered() const { return m_answered; }

  const KivoPosition& getPosition() const { return m_position; }
  KivoPosition& getPosition() { return m_position; }
  void setPosition(const KivoPosition& position) { m_position = position; }

  const std::string& getErrorDescription() const { return m_errorDescription; }
  void setErrorDescription(const std::string& text) { m_errorDescription = text; }
  std::int32_t getErrorCode() const { return m_errorCode; }
  void setErrorCode(std::int32_t code) { m_errorCode = code; }
  // Either an error code or a description counts.
  bool hasError() const { return !m_errorDescription.empty() || m_errorCode != 0; }

  bool isCancelled() const { return m_cancelled; }
  void setCancelled(bool cancelled) { m_cancelled = cancelled; }

  std::uint32_t getRequestType() const { return m_requestType; }
  // Accepts only the five known types; false leaves the type unchanged.
  bool setRequestType(std::uint32_t type);

  std::uint32_t getTechnologyMask() const { return m_technologyMask; }
  void setTechnologyMask(std::uint32_t mask) { m_technologyMask = mask; }

  std::int32_t getNetworkUsage() const { return m_networkUsage; }
  // Accepts only 1 to 4; false leaves the value unchanged.
  bool setNetworkUsage(std::int32_t usage);

  std::uint16_t getFirstArgument() const { return m_firstArgument; }
  void setFirstArgument(std::uint16_t value) { m_firstArgument = value; }
  std::uint16_t getSecondArgument() const { return m_secondArgument; }
  void setSecondArgument(std::uint16_t value) { m_secondArgument = value; }

  const KivoMeasurements& getMeasurements() const { return m_measurements; }
  KivoMeasurements& getMeasurements() { return m_measurements; }
  void setMeasurements(const KivoMeasurements& measurements) { m_measurements = measurements; }

  std::uint32_t getPositionType() const { return m_positionType; }
  void setPositionType(std::uint32_t type) { m_positionType = type; }

 private:
  kivo::CHandle<DBusMessage, dbus_message_unref> m_message;
  bool m_answered = false;
  KivoPosition m_position;
  std::string m_errorDescription;
  std::int32_t m_errorCode = 0;
  bool m_cancelled = false;
  std::uint32_t m_requestType = kCurrentPosition;
  std::uint32_t m_technologyMask = 0;
  std::int32_t m_networkUsage = KivoPdDefault;
  std::uint16_t m_firstArgument = 0;
  std::uint16_t m_secondArgument = 0;
  KivoMeasurements m_measurements;
  std::uint32_t m_positionType = kPositionUnset;
};
