/*
 * Decides for each positioning request whether it can be answered at once or must go to the
 * request manager. The constructor reads the radio master mode, pushes the "lps" settings to the
 * position store and the manager, and subscribes to changes; the destructor unsubscribes. The two
 * positioning switches are kept here and narrow each request's technology mask. Every other
 * changed key goes to the manager.
 */
#include "request/LPSInit.h"

#include "config/ConfHandler.h"
#include "core/Log.h"
#include "core/PonvexException.h"
#include "measurement/Cipher.h"
#include "measurement/PositionData.h"
#include "measurement/TechnologyMask.h"
#include "request/PositioningRequest.h"
#include "request/RequestObserver.h"

namespace {
constexpr const char* kOffline = "Offline mode is on, measurements not available";
}  // namespace

SettingsMap& LPSInit::getConfiguration() {
  // A function-local static, made on first use and shared by every LPSInit.
  static SettingsMap map;
  return map;
}

std::string LPSInit::getCipherKey() {
  TraceScope trace("LPSInit::getCipherKey()");
  return Cipher::fileKey();
}

LPSInit::LPSInit(const RequestServices& services, RadioStateSource* radios, ConfHandler* conf)
    : m_observer(services.observer), m_conf(conf), m_requestManager(services) {
  Log().get(5) << "LPSInit::LPSInit() <-";
  try {
    // With no radio source, the radios count as on (mode 1). An exception from the radio query
    // also falls back to 1.
    m_masterMode = (radios == nullptr || radios->isRadiosEnabled()) ? 1 : 0;
  } catch (const PonvexException&) {
    m_masterMode = 1;
    Log().get(5)
        << "LPSInit::LPSInit() DBus problems with Cell info update. Cell info not available ";
  }
  setConfigurationValues();
  if (m_conf != nullptr) m_conf->addObserver(this);
  Log().get(5) << "LPSInit::LPSInit() ->";
}

LPSInit::~LPSInit() {
  Log().get(5) << "LPSInit::~LPSInit()";
  if (m_conf != nullptr) m_conf->removeObserver(this);
}

void LPSInit::setConfigurationValues() {
  TraceScope trace("LPSInit::setConfigurationValues()");
  PositionData& store = PositionData::instance();
  for (const auto& [key, value] : getConfiguration()) {
    store.setConfigurationValue(key, value);
    m_requestManager.setConfigurationValue(key, value);
  }
}

void LPSInit::confValueChanged(const std::string& key) {
  Log().get(5) << "[OBSERVER] LPSInit::confValueChanged() Key: " << key << " <-";
  if (key == "lps/cell_positioning_enabled" || key == "lps/wlan_positioning_enabled") {
    // An unset key reads as 1, so a missing switch leaves that technology enabled; any non-zero
    // value enables it.
    const int value = ConfHandler::getIntValue(key, 1);
    Log().get(5) << "[OBSERVER] LPSInit::confValueChanged() Value " << value;
    (key == "lps/cell_positioning_enabled" ? m_cellPositioningEnabled : m_wlanPositioningEnabled) =
        (value != 0);
  } else {
    m_requestManager.confValueChanged(key);
  }
  Log().get(5) << "[OBSERVER] LPSInit::confValueChanged() ->";
}

void LPSInit::setRadioState(unsigned int state) {
  TraceScope trace("LPSInit::setRadioState()");
  // The state is stored as given. Only 0 counts as offline in handlePositioningRequest; any other
  // value counts as radios on.
  m_masterMode = state;
  Log().get(5) << "LPSInit::setRadioState() Master mode set to: " << state;
}

void LPSInit::cancelRequest(const std::string& sender, unsigned int id) {
  TraceScope trace("LPSInit::cancelRequest()");
  m_requestManager.cancelRequest(sender, id);
}

void LPSInit::refuse(PositioningRequest* request, int code, const std::string& description) {
  request->setErrorCode(code);
  request->setErrorDescription(description);
  answer(request);
}

void LPSInit::answer(PositioningRequest* request) {
  // Without an observer nothing is sent, and the request stays unanswered.
  if (m_observer != nullptr) request->answerTo(*m_observer);
}

bool LPSInit::handlePositioningRequest(PositioningRequest*& request, bool& queued) {
  Log().get(5) << "LPSInit::handlePositioningRequest() <-";
  // A null request returns false; nothing is answered, and queued is left as it was.
  if (request == nullptr) {
    Log().get(2) << "LPSInit::handlePositioningRequest() [invalid pos req object or ST_ERROR] ->";
    return false;
  }

  std::uint32_t mask = request->getTechnologyMask();
  // A disabled switch clears its bits from the mask. When neither the WLAN bit nor any cell bit is
  // left, the request is refused with 45 and true is returned. For example, a WLAN-only request
  // with WLAN switched off ends with mask 0.
  if (!m_wlanPositioningEnabled) mask &= ~KIVO_TECHNOLOGY_WLAN;
  if (!m_cellPositioningEnabled) mask &= ~KIVO_TECHNOLOGY_ANY_CELL;
  if ((mask & (KIVO_TECHNOLOGY_WLAN | KIVO_TECHNOLOGY_ANY_CELL)) == 0) {
    Log().get(5) << "LPSInit::handlePositioningRequest() Given technology is disabled by user";
    refuse(request, 45, kOffline);
    Log().get(5) << "LPSInit::handlePositioningRequest() ->";
    return true;
  }
  // The narrowed mask is written back, so the store lookups and the manager see only enabled
  // technologies.
  request->setTechnologyMask(mask);

  bool result = true;
  try {
    PositionData& store = PositionData::instance();
    KivoPosition position;
    switch (request->getRequestType()) {
      case PositioningRequest::kCurrentPosition:
        // The cache serves this request only when a position exists for the mask and passes the
        // store's validity check. Otherwise, radios off refuses it with 45 and radios on queues
        // it.
        if (store.lastKnownPosition(mask, position) && store.isLastKnownPositionValid(position)) {
          Log().get(5) << "LPSInit::handlePositioningRequest() LastKnownPosition is valid, "
                          "returning cached position";
          request->setPosition(position);
          request->setPositionType(PositioningRequest::kFromLastKnownPosition);
          answer(request);
        } else if (m_masterMode == 0) {
          Log().get(5) << "LPSInit::handlePositioningRequest() " << kOffline;
          refuse(request, 45, kOffline);
        } else {
          // The manager owns the request from here on, whatever happens.
          queued = true;
          m_requestManager.addRequest(request);
        }
        break;
      case PositioningRequest::kLastKnownPosition:
        // This type needs no validity check and is never queued. Without a cached position it is
        // refused with 46, with the mask written in decimal in the text.
        if (store.lastKnownPosition(mask, position)) {
          Log().get(5) << "LPSInit::handlePositioningRequest() Last known position exists";
          request->setPosition(position);
          request->setPositionType(PositioningRequest::kFromLastKnownPosition);
          answer(request);
        } else {
          const std::string text =
              "Last known position with technology " + std::to_string(mask) + " doesn't exist";
          Log().get(5) << "LPSInit::handlePositioningRequest() " << text;
          refuse(request, 46, text);
        }
        break;
      case PositioningRequest::kCurrentMeasurements: {
        KivoMeasurements measurements;
        // The radio mode is checked before the cache here, unlike for a current position.
        if (m_masterMode == 0) {
          Log().get(5) << "LPSInit::handlePositioningRequest() " << kOffline;
          refuse(request, 45, kOffline);
        } else if (store.areAllMeasurementsValid(mask) &&
                   store.getMeasurements(mask, measurements)) {
          request->setMeasurements(measurements);
          answer(request);
        } else {
          queued = true;
          m_requestManager.addRequest(request);
        }
        break;
      }
      case PositioningRequest::kConvertToPosition:
        // Conversions are queued whatever the radio mode.
        queued = true;
        m_requestManager.addRequest(request);
        break;
      default: {
        // Nothing here makes other types, but a caller must never be left
        // without an answer.
        const std::string text =
            "Request type " + std::to_string(request->getRequestType()) + " is not supported";
        Log().get(2) << "LPSInit::handlePositioningRequest() " << text;
        refuse(request, 41, text);
        break;
      }
    }
  } catch (const PonvexException& e) {
    // A queued request belongs to the manager, so its answer is left alone here; an already
    // answered request keeps its reply.
    if (!queued && !request->isAnswered()) {
      request->setErrorDescription(e.getMessage());
      request->setErrorCode(e.getErrorCode());
      answer(request);
    }
  } catch (const std::string& text) {
    if (!queued && !request->isAnswered()) {
      // A thrown string sets only the description; the error code stays as it was.
      request->setErrorDescription(text);
      answer(request);
    }
  }
  Log().get(5) << "LPSInit::handlePositioningRequest() ->";
  // result never changes from true, so every non-null request returns true.
  return result;
}
