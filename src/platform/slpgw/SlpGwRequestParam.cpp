/*
 * Stores request attributes of three kinds (strings, unsigned integers and pointers), each in its
 * own map keyed by attribute number. Setting a key again replaces its value, and reading a key
 * never set gives an empty string, 0 or null.
 */
#include "SlpGw.h"

SlpGwRequestParam::SlpGwRequestParam() = default;
SlpGwRequestParam::~SlpGwRequestParam() = default;

int SlpGwRequestParam::setStringAttribute(unsigned int attribute, const char* text,
                                          std::uint32_t length) {
  // A null text is accepted only with length 0, and then stores an empty string. Otherwise exactly
  // length bytes are copied, so text need not end with a NUL.
  if (text == nullptr && length > 0) return SLPGW_ERR_INVALID_ARGUMENTS;
  m_strings[attribute] = text == nullptr ? std::string() : std::string(text, length);
  return SLPGW_OK;
}

int SlpGwRequestParam::setUIntAttribute(unsigned int attribute, std::uint32_t value) {
  m_uints[attribute] = value;
  return SLPGW_OK;
}

int SlpGwRequestParam::setPtrAttribute(unsigned int attribute, void* pointer) {
  m_pointers[attribute] = pointer;
  return SLPGW_OK;
}

std::string SlpGwRequestParam::stringAttribute(unsigned int attribute) const {
  const auto found = m_strings.find(attribute);
  return found == m_strings.end() ? std::string() : found->second;
}

std::uint32_t SlpGwRequestParam::uintAttribute(unsigned int attribute) const {
  const auto found = m_uints.find(attribute);
  return found == m_uints.end() ? 0 : found->second;
}

void* SlpGwRequestParam::ptrAttribute(unsigned int attribute) const {
  const auto found = m_pointers.find(attribute);
  return found == m_pointers.end() ? nullptr : found->second;
}
