// The daemon's exception: an error code from the D-Bus error-code table, a
// minor code and a message. Components throw it by value to the boundary
// where it becomes a request's error code and description.
#pragma once

#include <exception>
#include <string>

class PonvexException : public std::exception {
 public:
  PonvexException(int errorCode, std::string message, int minorCode);
  PonvexException(int errorCode, std::string message);
  explicit PonvexException(std::string message);
  explicit PonvexException(int errorCode);
  PonvexException(const PonvexException& other);
  PonvexException& operator=(const PonvexException& other);
  ~PonvexException() override;

  const char* what() const noexcept override;
  std::string whatStr() const;

  int getErrorCode() const { return m_errorCode; }
  int getMinorCode() const { return m_minorCode; }
  void setMinorCode(int minorCode) { m_minorCode = minorCode; }
  std::string getMessage() const { return m_message; }
  void setMessage(const std::string& message) { m_message = message; }

 private:
  int m_errorCode;
  int m_minorCode;
  std::string m_message;
  mutable std::string m_what;
};
