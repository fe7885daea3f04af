// The measurements text: the argument of convertToPosition, the radio replay
// file, and each cell and access point of the cache file. What is read must
// be written back to a text that reads again to the same list, element by
// element too; what is refused leaves the list as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "KivoData.h"
#include "ReadsBack.h"

namespace {

// Written by each element alone, as the cache stores it, and read back into
// an element of its own kind.
void expectElementReadsBack(const KivoObservationElement& element) {
  std::string alone;
  element.externalize(alone);
  std::unique_ptr<KivoObservationElement> copy = element.clone();
  kivofuzz::expect(copy->internalize(alone) == KIVO_DATA_OK, "an element reads its own text",
                   alone);
  std::string again;
  copy->externalize(again);
  kivofuzz::expect(again == alone, "an element's text reads back the same", alone + "\n" + again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Something to lose: a refused text must leave it in place.
  static const std::string kBefore =
      "<measurements>\n  <wlan powRx=\"-1\" ts=\"7\"/>\n</measurements>";
  KivoMeasurements measurements;
  kivofuzz::expect(measurements.internalize(kBefore) == KIVO_DATA_OK, "the fixture reads");
  if (measurements.internalize(text) != KIVO_DATA_OK) {
    std::string unchanged;
    measurements.externalize(unchanged);
    kivofuzz::expect(unchanged == kBefore, "a refused text leaves the list as it was", unchanged);
    return 0;
  }

  kivofuzz::expectReadsBack(measurements);
  for (std::size_t i = 0; i < measurements.count(); ++i) {
    expectElementReadsBack(*measurements.element(i));
  }
  return 0;
}
