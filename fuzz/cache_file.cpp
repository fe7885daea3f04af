// The local position cache file, read as the daemon reads it: RollbackBuffer
// loads it (its lines joined; a file that is not even XML kept aside as
// .bad), answers scans from it, and writes it again when what it loaded
// differs from the file. The tables it loads are then worked on as the
// daemon would (a new server answer stored, its scan looked up) with a
// fixed clock, and a cache that loaded must be written to a file that loads
// again and comes out the same from then on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "KivoData.h"
#include "rollback/MeasurementBuffer.h"
#include "rollback/RollbackBuffer.h"

namespace {

// 2025-12-12 14:33:20 UTC, in the cache's microseconds.
constexpr MeasurementBuffer::PositionKey kNow = 1765550000ull * 1000000;

// The scans asked of every loaded cache: access points with a GSM cell, a
// WCDMA cell and a TD-SCDMA cell, each with a neighbour, as the seed files
// store them.
const std::vector<KivoMeasurements>& scans() {
  static const std::vector<KivoMeasurements> all = [] {
    const char* texts[] = {
        "<measurements><wlan mac=\"00:1c:f0:5f:d8:99\" powRx=\"-58\"/>"
        "<wlan mac=\"00:1c:f0:5f:d8:9a\" powRx=\"-66\"/>"
        "<gCell mcc=\"262\" mnc=\"2\" lac=\"1234\" cid=\"5678\" rxLev=\"40\">"
        "<nmr bcch=\"100\" bsic=\"20\" rxLev=\"30\" lac=\"1234\" cid=\"5679\"/></gCell>"
        "</measurements>",
        "<measurements><wCell mcc=\"244\" mnc=\"5\" lac=\"1234\" ucid=\"833615\">"
        "<nmr ucid=\"833616\" psc=\"86\" uarfcn=\"10613\"/></wCell></measurements>",
        "<measurements><utra-tddCMR mcc=\"460\" mnc=\"0\" lac=\"12\" ucid=\"4711\">"
        "<nmr uarfcn=\"10080\" ucid=\"4712\" cpid=\"33\"/></utra-tddCMR></measurements>",
    };
    std::vector<KivoMeasurements> parsed;
    for (const char* text : texts) {
      KivoMeasurements measurements;
      kivofuzz::expect(measurements.internalize(text) == KIVO_DATA_OK, "a fixture scan reads",
                       text);
      parsed.push_back(std::move(measurements));
    }
    return parsed;
  }();
  return all;
}

// The daemon reads the file with its line ends removed.
std::string joinedLines(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}

std::string written(const MeasurementBuffer& buffer) {
  std::string text;
  kivofuzz::expect(buffer.externalize(text), "a loaded cache can be written");
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file(reinterpret_cast<const char*>(data), size);
  kivofuzz::writeUnderRoot("/home/user/.kivo/private/mb", file);
  {
    RollbackBuffer cache;
    for (const KivoMeasurements& scan : scans()) {
      cache.getPosition(scan, true);
      cache.getPosition(scan, false);
    }
  }

  MeasurementBuffer loaded([] { return kNow; });
  if (!loaded.internalize(joinedLines(file)) || loaded.positionCount() == 0) return 0;

  const std::string first = written(loaded);
  MeasurementBuffer reloaded([] { return kNow; });
  kivofuzz::expect(reloaded.internalize(joinedLines(first)), "a written cache loads again", first);
  const std::string second = written(reloaded);
  MeasurementBuffer again([] { return kNow; });
  kivofuzz::expect(again.internalize(joinedLines(second)), "a written cache loads again", second);
  kivofuzz::expect(written(again) == second, "a written cache loads to the same cache",
                   second + "\n" + written(again));

  // The daemon's next steps on what it loaded: a server answer stored with
  // its scan, and the scans looked up.
  KivoPosition answer;
  kivofuzz::expect(answer.internalize("<pos lat=\"60.1699\" lon=\"24.9384\" acc=\"35\" tech=\"3\" "
                                      "ts=\"1765550000\"></pos>") == KIVO_DATA_OK,
                   "the fixture position reads");
  loaded.add(answer, scans()[0]);
  for (const KivoMeasurements& scan : scans()) {
    ResultSet results;
    loaded.getPositions(scan, results);
  }
  written(loaded);
  return 0;
}
