// Cipher: AES-128 in ECB mode for the small files the daemon keeps on the
// device, the saved last known positions in particular. Those files hold the
// ciphertext as lowercase hex text; the plaintext is padded with 1 to 16 zero
// bytes, so it must not contain a zero byte itself. The class has no state:
// every operation takes the key and may be called without an instance.
//
// This hides the file's content from a casual reader; it does not
// authenticate it. decryptString() refuses text that is not whole blocks of
// hex digits or whose padding is wrong (a foreign file, a wrong key, a
// damaged last block), which catches most but not all damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class Cipher {
 public:
  static constexpr std::size_t kBlockSize = 16;
  // Key texts must be at least this long; the string operations take exactly
  // this many characters, of which AES uses the first 16.
  static constexpr std::size_t kKeyTextLength = 24;

  // AES-128 ECB over input, block by block, into the first input.size()
  // bytes of output. The AES key is the first 16 bytes of key, filled up
  // with zeros when key is shorter. False when input is not whole blocks,
  // output is too small.
  [[nodiscard]] static bool encrypt(std::span<const std::uint8_t> input,
                                    std::span<std::uint8_t> output,
                                    std::span<const std::uint8_t> key);
  [[nodiscard]] static bool decrypt(std::span<const std::uint8_t> input,
                                    std::span<std::uint8_t> output,
                                    std::span<const std::uint8_t> key);

  // Pads plaintext with zero bytes to the next whole block (always at least
  // one), encrypts it and replaces hexText with the ciphertext as lowercase
  // hex digits. False, with hexText cleared, when plaintext holds a zero
  // byte: it would come back cut short. Throws std::out_of_range when key is
  // shorter than kKeyTextLength.
  [[nodiscard]] static bool encryptString(std::string_view plaintext, std::string& hexText,
                                          std::string_view key);

  // The inverse of encryptString(): replaces plaintext with the text before
  // the padding. False, with plaintext cleared, when hexText is empty, of a
  // length that is not whole blocks, holds a non-hex character, or does not
  // decrypt to a zero-padded text. Upper-case hex digits are accepted.
  // Throws std::out_of_range when key is shorter than kKeyTextLength.
  [[nodiscard]] static bool decryptString(std::string_view hexText, std::string& plaintext,
                                          std::string_view key);

  // The key text of the daemon's encrypted files: 50 characters, the same on
  // every device and every start. It must never change, or files written by
  // an earlier release can no longer be read.
  static std::string fileKey();
};
