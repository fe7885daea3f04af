/*
 * A position is valid unless its latitude or longitude is NaN, and every error setter marks the
 * response as failed.
 */
#include "request/PositioningResponse.h"

#include <cmath>

bool PositioningResponse::isPositionValid() const {
  return !std::isnan(m_position.latitude()) && !std::isnan(m_position.longitude());
}

void PositioningResponse::setErrorDescription(const std::string& text) {
  m_errorDescription = text;
  m_hasError = true;
}

void PositioningResponse::setErrorCode(std::int32_t code) {
  m_errorCode = code;
  m_hasError = true;
}

void PositioningResponse::setError(const PonvexException& e) {
  m_lastError = e;
  m_errorDescription = e.getMessage();
  // A code set earlier is kept; only the description is always replaced.
  if (!m_hasError) m_errorCode = e.getErrorCode();
  m_hasError = true;
}
