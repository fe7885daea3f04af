// The position text: the "pos" of the last-known-positions file and of the
// cache file, and the location server's "cep68". What is read must be
// written back to a text that reads again to the same position; what is
// refused leaves the position as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "KivoData.h"
#include "ReadsBack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  static const std::string kBefore =
      "<pos lat=\"1\" lon=\"2\" datum=\"0\" tech=\"1\" type=\"0\" ver=\"1\" ts=\"3\" "
      "usec=\"4\"></pos>";
  KivoPosition position;
  kivofuzz::expect(position.internalize(kBefore) == KIVO_DATA_OK, "the fixture reads");
  if (position.internalize(text) != KIVO_DATA_OK) {
    std::string unchanged;
    position.externalize(unchanged);
    kivofuzz::expect(unchanged == kBefore, "a refused text leaves the position as it was",
                     unchanged);
    return 0;
  }

  const std::string written = kivofuzz::expectReadsBack(position);
  kivofuzz::expect(written.ends_with("</pos>"), "the written text ends in </pos>", written);
  return 0;
}
