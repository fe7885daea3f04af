/*
 * Pins Cipher's behaviour: block operations on whole 16-byte blocks with a key cut or zero-filled
 * to 16 bytes, the hex text form with the padding that encryptString adds and decryptString
 * checks, the fixed file key, and the trace lines around each operation. Known ciphertexts fix the
 * exact output, so saved files keep decrypting. The malformed cases fix that decryptString refuses
 * rather than returning partial text, and that it empties its output when it refuses.
 * CipherTraceTest sends the log to a scratch file for one test and back to /dev/null afterwards.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TestUtil.h"
#include "core/Log.h"
#include "measurement/Cipher.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The key of the saved files, pinned: if the derivation ever changes, this fails before the
// daemon stops being able to read files written by an earlier release.
constexpr std::string_view kFileKey = "kv6e4c494847464544434241403f3d3c3b3a39383736353433";

// 43 bytes: two whole blocks plus 11 bytes, padded to 48 bytes, which is 96 hex digits.
constexpr std::string_view kFox = "The quick brown fox jumps over the lazy dog";
// The empty text under kFileKey: one block of zero bytes.
constexpr std::string_view kEmptyTextHex = "bccd64eab05f6242684244688b2494a4";

// Reads pairs of hex digits; an odd last digit is dropped.
Bytes fromHex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Used to show that decryptString accepts upper-case hex digits.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(CipherTest, FileKeyIsStable) {
  EXPECT_EQ(Cipher::fileKey(), kFileKey);
  EXPECT_EQ(Cipher::fileKey(), Cipher::fileKey());
}

// FIPS-197 appendix C.1. The doubled block shows ECB: equal blocks, equal ciphertext.
TEST(CipherTest, BlockOperationsMatchFips197) {
  const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = fromHex(
      "00112233445566778899aabbccddeeff"
      "00112233445566778899aabbccddeeff");
  const Bytes expected = fromHex(
      "69c4e0d86a7b0430d8cdb78070b4c55a"
      "69c4e0d86a7b0430d8cdb78070b4c55a");

  // Output buffers are sized to the input; a smaller one is refused, as the next test shows.
  Bytes cipher(plain.size());
  ASSERT_TRUE(Cipher::encrypt(plain, cipher, key));
  EXPECT_EQ(cipher, expected);
  Bytes back(cipher.size());
  ASSERT_TRUE(Cipher::decrypt(cipher, back, key));
  EXPECT_EQ(back, plain);
}

// A key longer than 16 bytes is cut to 16, and a shorter one behaves as if zero-filled to 16.
TEST(CipherTest, BlockKeyIsFirstSixteenBytesFilledWithZeros) {
  const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
  const auto encryptWith = [&](const Bytes& key) {
    Bytes out(plain.size());
    EXPECT_TRUE(Cipher::encrypt(plain, out, key));
    return out;
  };
  EXPECT_EQ(encryptWith(fromHex("000102030405060708090a0b0c0d0e0fffffffff")),
            encryptWith(fromHex("000102030405060708090a0b0c0d0e0f")));
  EXPECT_EQ(encryptWith(fromHex("0102030405")),
            encryptWith(fromHex("01020304050000000000000000000000")));
}

TEST(CipherTest, BlockOperationsRefusePartialBlocksAndShortOutput) {
  const Bytes key(16, 0x42);
  for (std::size_t length : {1, 15, 17, 31}) {
    SCOPED_TRACE(length);
    Bytes in(length, 0x61);
    Bytes out(64);
    EXPECT_FALSE(Cipher::encrypt(in, out, key));
    EXPECT_FALSE(Cipher::decrypt(in, out, key));
  }
  Bytes in(32, 0x61);
  Bytes small(16);
  EXPECT_FALSE(Cipher::encrypt(in, small, key));
  EXPECT_FALSE(Cipher::decrypt(in, small, key));

  // No blocks means nothing to do: it succeeds even into a 16-byte buffer.
  Bytes none;
  EXPECT_TRUE(Cipher::encrypt(none, small, key));
}

TEST(CipherTest, StringsRoundTripThroughWholePaddedBlocks) {
  std::string longText;
  for (int i = 0; i < 200; ++i) longText += "<pos>" + std::to_string(i * 7919) + "</pos>";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"one character", "x"},
      {"one short of a block", std::string(15, 'a')},
      {"exactly one block", std::string(16, 'b')},
      {"one block and one", std::string(17, 'c')},
      {"exactly two blocks", std::string(32, 'd')},
      {"long", longText},
      {"bytes above 0x7f and control bytes", "K\xc3\xa4yr\xc3\xa4\x01\x7f\x80\xff\n\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // "stale" shows that the output is replaced, not appended to.
    std::string hex = "stale";
    // 16 characters get a whole extra block: 16/16·16 + 16 = 32 bytes, 64 digits. 15 get one byte:
    // 0 + 16 = 16 bytes.
    ASSERT_TRUE(Cipher::encryptString(c.text, hex, kFileKey));
    // Always 1 to 16 bytes of padding, two digits a byte.
    EXPECT_EQ(hex.size(), 2 * (c.text.size() / 16 * 16 + 16));
    // Lower-case digits only.
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;

    std::string back = "stale";
    ASSERT_TRUE(Cipher::decryptString(hex, back, kFileKey));
    EXPECT_EQ(back, c.text);
  }
}

// Computed independently with `openssl enc -aes-128-ecb -nopad`, so padding, hex form and use
// of the key are all pinned: a file saved by an earlier release must still read.
TEST(CipherTest, KnownCiphertextsOfFileKey) {
  const std::string foxHex =
      "d1880fd9fa1aa57bcffad9fa5f22867e2929515018ed5de307eabe89aeee17a6"
      "2fadb36cc2a943d72c305946e8920c1c";
  std::string hex;
  ASSERT_TRUE(Cipher::encryptString(kFox, hex, kFileKey));
  EXPECT_EQ(hex, foxHex);
  ASSERT_TRUE(Cipher::encryptString("", hex, kFileKey));
  EXPECT_EQ(hex, kEmptyTextHex);

  std::string plain;
  // Upper-case input decrypts to the same text.
  ASSERT_TRUE(Cipher::decryptString(upper(foxHex), plain, kFileKey));
  EXPECT_EQ(plain, kFox);
}

TEST(CipherTest, OnlyTheFirstSixteenKeyCharactersMatter) {
  // Same first 16 characters with a different tail gives the same ciphertext.
  const std::string sameStart = std::string(kFileKey.substr(0, 16)) + "ZZZZZZZZ";
  std::string expected, hex;
  ASSERT_TRUE(Cipher::encryptString(kFox, expected, kFileKey));
  ASSERT_TRUE(Cipher::encryptString(kFox, hex, sameStart));
  EXPECT_EQ(hex, expected);

  std::string otherStart(kFileKey);
  // Changing only the 16th character changes the output.
  otherStart[15] = 'x';
  ASSERT_TRUE(Cipher::encryptString(kFox, hex, otherStart));
  EXPECT_NE(hex, expected);
  // A wrong key is noticed by the padding rather than handed on as garbage.
  std::string plain = "stale";
  EXPECT_FALSE(Cipher::decryptString(expected, plain, otherStart));
  EXPECT_TRUE(plain.empty());
}

TEST(CipherTest, KeyTextShorterThan24CharactersThrows) {
  // The key text needs at least 24 characters, although only the first 16 affect the output.
  const std::string shortKey(kFileKey.substr(0, 23));
  std::string hex, plain;
  try {
    (void)Cipher::encryptString(kFox, hex, shortKey);
    FAIL() << "a short key was taken";
  } catch (const std::out_of_range& e) {
    // The standard error of the character access that finds no 24th one.
    EXPECT_STREQ(e.what(), "basic_string::at");
  }
  ASSERT_TRUE(Cipher::encryptString(kFox, hex, kFileKey.substr(0, 24)));
  EXPECT_THROW((void)Cipher::decryptString(hex, plain, shortKey), std::out_of_range);
}

// Padding ends the text, so a zero byte inside it would silently cut it short on reading.
TEST(CipherTest, TextWithZeroByteIsRefused) {
  std::string hex = "stale";
  // Refused before any output is written, and a stale output is emptied.
  EXPECT_FALSE(Cipher::encryptString(std::string("ab\0cd", 5), hex, kFileKey));
  EXPECT_TRUE(hex.empty());
}

TEST(CipherTest, MalformedTextToDecryptIsRefused) {
  std::string good;
  ASSERT_TRUE(Cipher::encryptString(kFox, good, kFileKey));
  ASSERT_EQ(good.size(), 96u);
  std::string damaged = good;
  // Digit 80 lies in the last block (digits 64 to 95), so the decrypted last block no longer ends
  // in the padding that is checked.
  damaged[80] = damaged[80] == '0' ? '1' : '0';

  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"odd length", good.substr(0, 95)},
      {"half a block", good.substr(0, 16)},
      {"whole blocks plus one byte", good + "00"},
      {"non-hex pair", good.substr(0, 94) + "zg"},
      {"signed pair", good.substr(0, 94) + "+1"},
      {"trailing line break", good.substr(0, 94) + "\r\n"},
      {"embedded blank", " " + good.substr(1)},
      {"cut after the first block", good.substr(0, 32)},
      {"damaged last block", damaged},
      // Decrypts to the text and 21 zero bytes: more padding than encryptString() ever adds.
      {"a block of padding too many", good + std::string(kEmptyTextHex)},
      {"all zero bytes", std::string(64, '0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string plain = "stale";
    EXPECT_FALSE(Cipher::decryptString(c.text, plain, kFileKey));
    EXPECT_TRUE(plain.empty());
  }
}

class CipherTraceTest : public ::testing::Test {
 protected:
  // The log goes to a scratch file for this test only; TearDown points it at /dev/null so later
  // tests do not write into a directory that has been removed.
  void SetUp() override { Log::setFileName(dir.file("trace.log")); }
  void TearDown() override { Log::setFileName("/dev/null"); }
  kivotest::ScratchDir dir;
};

TEST_F(CipherTraceTest, OperationsTraceEntryAndExitButNeverTheKey) {
  std::string hex, plain;
  ASSERT_TRUE(Cipher::encryptString(kFox, hex, kFileKey));
  ASSERT_TRUE(Cipher::decryptString(hex, plain, kFileKey));

  const std::string log = kivotest::slurp(Log::fileName());
  for (const char* name : {"Cipher::encryptString()", "Cipher::decryptString()",
                           "Cipher::encrypt()", "Cipher::decrypt()"}) {
    // Every operation writes an entry line ending " <-" and an exit line ending " ->".
    EXPECT_NE(log.find(std::string(name) + " <-\n"), std::string::npos) << name;
    EXPECT_NE(log.find(std::string(name) + " ->\n"), std::string::npos) << name;
  }
  // These first 16 characters are the part of the key actually used, so their absence shows the
  // key is never logged.
  EXPECT_EQ(log.find(kFileKey.substr(0, 16)), std::string::npos);
}

}  // namespace
