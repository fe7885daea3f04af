// PositioningResponse: one answer of the location server, made by the
// gateway connector and the reply parser and handed to the request manager
// on the main loop's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KivoData.h"
#include "core/PonvexException.h"

class PositioningResponse {
 public:
  PositioningResponse() = default;

  const std::vector<unsigned char>& getRadioMap() const { return m_radioMap; }
  // Replaces any earlier radio map.
  void setRadioMap(std::vector<unsigned char> bytes) { m_radioMap = std::move(bytes); }

  const KivoPosition& getPosition() const { return m_position; }
  KivoPosition& getPosition() { return m_position; }
  void setPosition(const KivoPosition& position) { m_position = position; }
  // Valid when both coordinates are numbers.
  bool isPositionValid() const;

  const std::string& getErrorDescription() const { return m_errorDescription; }
  void setErrorDescription(const std::string& text);
  std::int32_t getErrorCode() const { return m_errorCode; }
  // A later code overwrites an earlier one.
  void setErrorCode(std::int32_t code);
  // Keeps a copy of e and its message; the first recorded code wins.
  void setError(const PonvexException& e);
  const PonvexException& getLastError() const { return m_lastError; }
  bool hasError() const { return m_hasError; }
  // Reads the position or the error of the server's SLP-POS part (its
  // cep68 or err element); false when the part holds neither.
  bool initialize(const std::string& text);

 private:
  std::vector<unsigned char> m_radioMap;
  KivoPosition m_position;
  std::string m_errorDescription;
  PonvexException m_lastError{0, ""};
  bool m_hasError = false;
  std::int32_t m_errorCode = 0;
};
