#include "measurement/Cipher.h"

#include <nettle/aes.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <stdexcept>
#include <vector>

#include "core/Log.h"

namespace {

// The seed of fileKey(). Changing it makes every saved file unreadable.
constexpr char kKeySeed[] = "kv";

bool runAes(const char* name, bool encrypting, std::span<const std::uint8_t> input,
            std::span<std::uint8_t> output, std::span<const std::uint8_t> key) {
  if (input.size() % Cipher::kBlockSize != 0 || output.size() < input.size() ||
      input.size() > static_cast<std::size_t>(INT_MAX)) {
    Log().get(2) << name << " Refused " << input.size() << " bytes into " << output.size()
                 << ": not whole blocks or no room";
    return false;
  }
  if (input.empty()) return true;

  std::array<std::uint8_t, AES128_KEY_SIZE> aesKey{};
  std::copy_n(key.begin(), std::min(key.size(), aesKey.size()), aesKey.begin());

  // ECB: every block on its own, no padding; the callers pad to whole blocks.
  aes128_ctx ctx;
  if (encrypting) {
    aes128_set_encrypt_key(&ctx, aesKey.data());
    aes128_encrypt(&ctx, input.size(), output.data(), input.data());
  } else {
    aes128_set_decrypt_key(&ctx, aesKey.data());
    aes128_decrypt(&ctx, input.size(), output.data(), input.data());
  }
  return true;
}

// The key text's first kKeyTextLength characters and a terminating zero.
std::array<std::uint8_t, Cipher::kKeyTextLength + 1> keyBytes(std::string_view key) {
  if (key.size() < Cipher::kKeyTextLength) {
    // What std::string::at says for the first character that is missing.
    throw std::out_of_range("basic_string::at");
  }
  std::array<std::uint8_t, Cipher::kKeyTextLength + 1> bytes{};
  std::copy_n(key.begin(), Cipher::kKeyTextLength, bytes.begin());
  return bytes;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendHex(std::string& text, unsigned value) {
  char digits[sizeof(unsigned) * 2];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value, 16);
  text.append(digits, result.ptr);
}

}  // namespace

bool Cipher::encrypt(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                     std::span<const std::uint8_t> key) {
  TraceScope trace("Cipher::encrypt()");
  return runAes("Cipher::encrypt()", true, input, output, key);
}

bool Cipher::decrypt(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                     std::span<const std::uint8_t> key) {
  TraceScope trace("Cipher::decrypt()");
  return runAes("Cipher::decrypt()", false, input, output, key);
}

bool Cipher::encryptString(std::string_view plaintext, std::string& hexText, std::string_view key) {
  TraceScope trace("Cipher::encryptString()");
  const auto keyText = keyBytes(key);

  // The zero padding marks the end of the text, so a zero inside it would
  // silently cut the text short when it is read back.
  if (plaintext.find('\0') != std::string_view::npos) {
    Log().get(2) << "Cipher::encryptString() Refused: the text holds a zero byte";
    hexText.clear();
    return false;
  }

  const std::size_t length = plaintext.size() / kBlockSize * kBlockSize + kBlockSize;
  std::vector<std::uint8_t> padded(length, 0);
  std::copy(plaintext.begin(), plaintext.end(), padded.begin());
  std::vector<std::uint8_t> ciphertext(length);
  if (!encrypt(padded, ciphertext, keyText)) {
    hexText.clear();
    return false;
  }

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (std::uint8_t byte : ciphertext) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  hexText = std::move(hex);
  return true;
}

bool Cipher::decryptString(std::string_view hexText, std::string& plaintext, std::string_view key) {
  TraceScope trace("Cipher::decryptString()");
  const auto keyText = keyBytes(key);

  // encryptString() always writes at least one whole block; anything else is
  // not ours, and a partial block would make AES read past the buffer.
  if (hexText.empty() || hexText.size() % (2 * kBlockSize) != 0) {
    Log().get(2) << "Cipher::decryptString() Refused: " << hexText.size()
                 << " hex digits are not whole blocks";
    plaintext.clear();
    return false;
  }
  std::vector<std::uint8_t> ciphertext(hexText.size() / 2);
  for (std::size_t i = 0; i < ciphertext.size(); ++i) {
    const int high = hexDigitValue(hexText[2 * i]);
    const int low = hexDigitValue(hexText[2 * i + 1]);
    if (high < 0 || low < 0) {
      Log().get(2) << "Cipher::decryptString() Refused: not a hex digit at " << 2 * i;
      plaintext.clear();
      return false;
    }
    ciphertext[i] = static_cast<std::uint8_t>(high << 4 | low);
  }

  std::vector<std::uint8_t> padded(ciphertext.size());
  if (!decrypt(ciphertext, padded, keyText)) {
    plaintext.clear();
    return false;
  }

  // What encryptString() wrote is zero-free text followed by 1 to 16 zero
  // bytes. Anything else means a wrong key or a damaged or foreign file.
  const auto end = std::find(padded.begin(), padded.end(), std::uint8_t{0});
  const bool paddingOk = end != padded.end() &&
                         padded.end() - end <= static_cast<std::ptrdiff_t>(kBlockSize) &&
                         std::all_of(end, padded.end(), [](std::uint8_t b) { return b == 0; });
  if (!paddingOk) {
    Log().get(2) << "Cipher::decryptString() Refused: wrong key or damaged text";
    plaintext.clear();
    return false;
  }
  plaintext.assign(padded.begin(), end);
  return true;
}

std::string Cipher::fileKey() {
  TraceScope trace("Cipher::fileKey()");
  std::string key = kKeySeed;
  appendHex(key, static_cast<unsigned char>(key[0]) + 3u);
  // Each step adds the hex text of a number taken from the text so far;
  // every number lies in 0x10..0xff, so each step adds two digits.
  for (int counter = static_cast<int>(key.size()) - 1; counter <= 25; ++counter) {
    appendHex(
        key, static_cast<unsigned>(25 - counter + static_cast<unsigned char>(key[key.size() - 2])));
  }
  return key;
}
