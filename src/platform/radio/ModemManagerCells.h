// Cells through ModemManager: GetCellInfo on the first modem, or, where a
// modem cannot tell its cells, its 3GPP location with the kind of cell
// taken from its access technologies. What was last read is kept, so that
// the daemon's questions are answered at once; every question, every
// change of the modem and ModemManager's arrival read it again. Reading
// happens on the library's thread; the kept cells are read from any.
// Internal to the library.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "KivoData.h"

namespace kivoradio {

class ModemManagerCells {
 public:
  static constexpr const char* kService = "org.freedesktop.ModemManager1";

  // On the library's thread.
  void appeared(GDBusConnection* connection);
  void vanished();
  void refresh();

  // From any thread: the cells last read, when a serving GSM or UMTS cell
  // is among them and they are no older than maxAgeSeconds (0: any age).
  bool cells(KivoMeasurements& out, unsigned int maxAgeSeconds);

 private:
  void readCellInfo(const std::string& modem, std::uint32_t accessTechnologies);
  void readLocation(const std::string& modem, std::uint32_t accessTechnologies);
  void keep(KivoMeasurements cells);

  GDBusConnection* m_connection = nullptr;  // held by BusRadios
  bool m_subscribed = false;                // for as long as the connection lives
  bool m_present = false;
  bool m_reading = false;
  bool m_readAgain = false;

  std::mutex m_mutex;
  KivoMeasurements m_cells;   // guarded by m_mutex
  std::int64_t m_readAt = 0;  // guarded by m_mutex; seconds since the epoch
};

}  // namespace kivoradio
