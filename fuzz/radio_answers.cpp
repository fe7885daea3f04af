// What the radio services on the system bus answer: ModemManager's cell
// lists and 3GPP location, NetworkManager's objects and access points,
// wpa_supplicant's BSSs. The first byte picks the answer, the rest is its
// value in GVariant's text form (the structure a service could send). What
// is made of it must be elements the data library writes and reads back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "BusObjects.h"
#include "FuzzSupport.h"
#include "KivoData.h"
#include "RadioConversions.h"
#include "ReadsBack.h"

namespace {

using kivoradio::Variant;

// A value of the given type, or nothing for text that does not parse.
Variant parse(const std::string& text, const char* type) {
  GVariant* value = g_variant_parse(G_VARIANT_TYPE(type), text.c_str(), nullptr, nullptr, nullptr);
  return Variant(value);
}

using kivofuzz::expectReadsBack;

void expectReadsBack(const std::optional<KivoElementWLAN>& ap) {
  if (!ap) return;
  KivoMeasurements list;
  list.append(ap->clone());
  expectReadsBack(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // g_variant_parse reads up to a NUL.
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (text.find('\0') != std::string::npos) return 0;

  switch (data[0] % 5) {
    case 0: {
      Variant cells = parse(text, "aa{sv}");
      if (cells) expectReadsBack(kivoradio::cellsFromCellInfo(cells.get(), 1765550000));
      break;
    }
    case 1: {
      // The rest of the first byte picks the modem's access technologies.
      const std::uint32_t kAccess[] = {0x2, 0x20, 0x4000, 0, 0x4022};
      KivoMeasurements cells =
          kivoradio::cellsFromLocation(text, kAccess[(data[0] / 5) % 5], 1765550000);
      kivofuzz::expect(cells.count() <= 1, "one serving cell at most");
      expectReadsBack(cells);
      break;
    }
    case 2: {
      Variant ap = parse(text, "a{sv}");
      if (!ap) break;
      static_cast<void>(kivoradio::isMadeUpAccessPoint(ap.get()));
      expectReadsBack(kivoradio::accessPointFromNetworkManager(ap.get(), 5000, 1765550000));
      break;
    }
    case 3: {
      Variant bss = parse(text, "a{sv}");
      if (bss) expectReadsBack(kivoradio::accessPointFromWpaSupplicant(bss.get(), 1765550000, 10));
      break;
    }
    case 4: {
      Variant objects = parse(text, "(a{oa{sa{sv}}})");
      if (!objects) break;
      for (const char* interface :
           {"org.freedesktop.NetworkManager.Device.Wireless",
            "org.freedesktop.NetworkManager.AccessPoint", "org.freedesktop.ModemManager1.Modem"}) {
        for (const auto& [path, properties] : kivoradio::objectsWith(objects.get(), interface)) {
          Variant lastScan =
              kivoradio::property(properties.get(), "LastScan", G_VARIANT_TYPE_INT64);
          static_cast<void>(lastScan);
          expectReadsBack(kivoradio::accessPointFromNetworkManager(properties.get(), 5000, 0));
        }
      }
      break;
    }
  }
  return 0;
}
