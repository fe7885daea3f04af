/*
 * Stores a WLAN MAC address of 48 or 64 bits as eight bytes plus a mask of the bytes that were
 * set; a 48-bit address uses indices 2 to 7. The width and completeness checks and toString all go
 * by the mask.
 */
#include <charconv>

#include "KivoData.h"

namespace {

constexpr std::uint8_t kBytes48 = 0xFC;  // indices 2 to 7
constexpr std::uint8_t kBytes64 = 0xFF;
constexpr std::uint8_t kHighBytes = 0x03;  // indices 0 and 1: only a 64-bit address has them

}  // namespace

void KivoWlanMacAddress::setMacByte(unsigned int index, std::uint8_t value) {
  if (index >= kBytes) return;
  m_bytes[index] = value;
  // Bit i of the mask marks byte i.
  m_setMask |= static_cast<std::uint8_t>(1u << index);
}

std::uint8_t KivoWlanMacAddress::macByte(unsigned int index) const {
  return isByteSet(index) ? m_bytes[index] : 0;
}

bool KivoWlanMacAddress::isByteSet(unsigned int index) const {
  return index < kBytes && (m_setMask & (1u << index)) != 0;
}

void KivoWlanMacAddress::clear() {
  *this = KivoWlanMacAddress();
}

bool KivoWlanMacAddress::is48Bit() const {
  // Any byte at 0 or 1 makes the address 64-bit, so a 48-bit one has neither and at least one of 2
  // to 7.
  return (m_setMask & kHighBytes) == 0 && (m_setMask & kBytes48) != 0;
}

bool KivoWlanMacAddress::is64Bit() const {
  return (m_setMask & kHighBytes) != 0;
}

bool KivoWlanMacAddress::isComplete() const {
  // A 48-bit address must have exactly indices 2 to 7 set.
  return is64Bit() ? m_setMask == kBytes64 : m_setMask == kBytes48;
}

std::optional<KivoWlanMacAddress> KivoWlanMacAddress::fromString(std::string_view text) {
  // Groups of two hex digits joined by ':': 6 groups fill 2..7, 8 fill 0..7.
  unsigned int groups = 0;
  if (text.size() == 6 * 3 - 1) groups = 6;
  if (text.size() == 8 * 3 - 1) groups = 8;
  if (groups == 0) return std::nullopt;
  KivoWlanMacAddress mac;
  const unsigned int first = kBytes - groups;
  for (unsigned int i = 0; i < groups; ++i) {
    std::string_view group = text.substr(i * 3, 2);
    // For "01:23:45:67:89:ab" (17 characters) groups is 6 and first is 2; every group but the last
    // must be followed by ':'.
    if (i + 1 < groups && text[i * 3 + 2] != ':') return std::nullopt;
    std::uint8_t value = 0;
    auto [ptr, ec] = std::from_chars(group.data(), group.data() + 2, value, 16);
    // The end check refuses a group such as "1g" whose second character is not hex.
    if (ec != std::errc() || ptr != group.data() + 2) return std::nullopt;
    mac.setMacByte(first + i, value);
  }
  return mac;
}

std::string KivoWlanMacAddress::toString() const {
  if (!isComplete()) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = is64Bit() ? 0 : 2; i < kBytes; ++i) {
    if (!text.empty()) text += ':';
    text += kHex[m_bytes[i] >> 4];
    text += kHex[m_bytes[i] & 0x0F];
  }
  return text;
}
