/*
 * Builds the daemon's exception from an error code, a minor code and a message. The shorter
 * constructors delegate to the full one and fill in the rest: minor code 0, code 57, or the
 * message "PonvexException". what() formats into the mutable m_what buffer through whatStr(), so
 * the pointer it returns stays valid only until the next what(), whatStr() or assignment on the
 * same object.
 */
#include "PonvexException.h"

#include <utility>

PonvexException::PonvexException(int errorCode, std::string message, int minorCode)
    : m_errorCode(errorCode), m_minorCode(minorCode), m_message(std::move(message)) {}

PonvexException::PonvexException(int errorCode, std::string message)
    : PonvexException(errorCode, std::move(message), 0) {}

// 57 is the code that the error table names "unspecifiedError".
PonvexException::PonvexException(std::string message)
    : PonvexException(57, std::move(message), 0) {}

PonvexException::PonvexException(int errorCode)
    : PonvexException(errorCode, "PonvexException", 0) {}

PonvexException::PonvexException(const PonvexException& other)
    : std::exception(other),
      m_errorCode(other.m_errorCode),
      m_minorCode(other.m_minorCode),
      m_message(other.m_message) {}

PonvexException& PonvexException::operator=(const PonvexException& other) {
  m_errorCode = other.m_errorCode;
  m_minorCode = other.m_minorCode;
  m_message = other.m_message;
  // m_what is only a cache that whatStr() rebuilds, so it is emptied rather than copied.
  m_what.clear();
  return *this;
}

PonvexException::~PonvexException() = default;

// Rebuilt on every call. For example, code 47, minor 0 and message "x" give "Exception
// (major.minor) 47.0: x".
std::string PonvexException::whatStr() const {
  m_what = "Exception (major.minor) " + std::to_string(m_errorCode) + "." +
           std::to_string(m_minorCode) + ": " + m_message;
  return m_what;
}

const char* PonvexException::what() const noexcept {
  try {
    whatStr();
  } catch (...) {
    // Out of memory while formatting: whatever the buffer held is returned.
  }
  return m_what.c_str();
}
