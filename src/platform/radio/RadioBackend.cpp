#include "RadioBackend.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "RadioMeasurements.h"

namespace kivoradio {
namespace {

constexpr const char* kReplayVariable = "KIVO_RADIO_REPLAY";
constexpr const char* kTraceVariable = "KIVORADIOMEASUREMENTS_TRACEFILE";

bool isServingCell(const KivoObservationElement& element) {
  return element.elementId() == KIVO_ELEMENT_GSM || element.elementId() == KIVO_ELEMENT_WCDMA;
}

bool isCell(const KivoObservationElement& element) {
  return isServingCell(element) || element.elementId() == KIVO_ELEMENT_TDSCDMA;
}

// Nothing heard: a handset without a modem or WLAN driver.
class NoBackend : public RadioBackend {
 public:
  bool cellMeasurements(KivoMeasurements&) override { return false; }
  KivoMeasurements wlanScan() override { throw RadioMeasurementsError("no WLAN scan backend"); }
};

// Plays back what a file says the radios hear.
class ReplayBackend : public RadioBackend {
 public:
  explicit ReplayBackend(std::string path) : m_path(std::move(path)) {}

  bool cellMeasurements(KivoMeasurements& cells) override {
    std::optional<KivoMeasurements> heard = load();
    if (!heard) return false;
    KivoMeasurements result;
    const KivoObservationElement* serving = nullptr;
    for (std::size_t i = 0; i < heard->count(); ++i) {
      const KivoObservationElement* element = heard->element(i);
      if (isServingCell(*element)) {
        serving = element;
        break;
      }
    }
    if (serving == nullptr) return false;
    result.append(serving->clone());
    for (std::size_t i = 0; i < heard->count(); ++i) {
      const KivoObservationElement* element = heard->element(i);
      if (element != serving && isCell(*element)) result.append(element->clone());
    }
    cells = std::move(result);
    return true;
  }

  KivoMeasurements wlanScan() override {
    std::optional<KivoMeasurements> heard = load();
    if (!heard) throw RadioMeasurementsError("cannot read WLAN scan replay file " + m_path);
    KivoMeasurements accessPoints;
    for (std::size_t i = 0; i < heard->count(); ++i) {
      const KivoObservationElement* element = heard->element(i);
      if (element->elementId() == KIVO_ELEMENT_WLAN) accessPoints.append(element->clone());
    }
    return accessPoints;
  }

 private:
  std::optional<KivoMeasurements> load() const {
    std::ifstream in(m_path, std::ios::binary);
    if (!in) {
      trace("ReplayBackend: cannot open " + m_path);
      return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    KivoMeasurements heard;
    if (in.bad() || heard.internalize(text) != KIVO_DATA_OK) {
      trace("ReplayBackend: " + m_path + " holds no measurements document");
      return std::nullopt;
    }
    return heard;
  }

  std::string m_path;
};

}  // namespace

std::unique_ptr<RadioBackend> chooseBackend() {
  const char* replay = std::getenv(kReplayVariable);
  if (replay != nullptr && *replay != '\0') return std::make_unique<ReplayBackend>(replay);
  return std::make_unique<NoBackend>();
}

void trace(const std::string& line) {
  const char* path = std::getenv(kTraceVariable);
  if (path == nullptr || *path == '\0') return;

  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%F %T", &local);
  char millisText[8];
  std::snprintf(millisText, sizeof millisText, ".%03d ", static_cast<int>(millis.count()));

  // The library may be called from more than one thread; keep lines whole.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::ofstream(path, std::ios::app) << stamp << millisText << line << '\n';
}

}  // namespace kivoradio
