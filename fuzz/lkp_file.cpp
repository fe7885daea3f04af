// The last-known-positions file, read as the daemon reads it at start-up:
// PositionData takes the file's first line as hex text, decrypts it with
// the file key (AES-128 ECB, zero padding) and offers every "<pos>...</pos>"
// piece of the plaintext to the store. The first input byte chooses what
// the rest is: the file itself (odd) or a plaintext that is encrypted into
// the file first (even), so that the positions behind the cipher get fuzzed
// as well as the hex and the padding. Whatever loads must be saved to a
// file that loads again to the same positions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "KivoData.h"
#include "measurement/Cipher.h"
#include "measurement/PositionData.h"

namespace {

// 2025-12-12 14:33:20 UTC.
constexpr std::int64_t kNow = 1765550000;

std::string texts(const PositionData& store) {
  std::vector<KivoPosition> positions;
  store.lastKnownPositions(positions);
  std::string all;
  for (const KivoPosition& position : positions) {
    std::string text;
    position.externalize(text);
    all += text + "\n";
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string file;
  if (data[0] % 2 == 1) {
    file = rest;
  } else if (!Cipher::encryptString(rest, file, Cipher::fileKey())) {
    return 0;  // a zero byte: no plaintext the daemon could have written
  }
  kivofuzz::writeUnderRoot("/usr/share/kivo/lkps", file);

  PositionData store([] { return kNow; });
  store.setConfigurationValue("lps/lastknownposition_expire_timer", "600");
  std::vector<KivoPosition> positions;
  store.lastKnownPositions(positions);
  for (const KivoPosition& position : positions) store.isLastKnownPositionValid(position);
  for (std::uint32_t mask : {0x01u, 0x02u, 0x04u, 0x3Eu, 0xFFFFFFFFu}) {
    KivoPosition newest;
    store.lastKnownPosition(mask, newest);
  }
  if (positions.empty()) return 0;

  const std::string loaded = texts(store);
  kivofuzz::expect(store.saveLastKnownPositionsFromFile(), "loaded positions can be saved", loaded);
  PositionData reloaded([] { return kNow; });
  kivofuzz::expect(texts(reloaded) == loaded, "saved positions load again the same",
                   loaded + "\n" + texts(reloaded));
  return 0;
}
