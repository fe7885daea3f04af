// LPSInit: the entry point of every positioning request. It answers at once
// what needs no new work (technologies switched off, radios off, a valid last
// known position, fresh measurements) and queues the rest in its request
// manager. It holds the user's switches for cell and WLAN positioning and
// the radio master mode. Its settings map holds every key with the prefix
// "lps".
#pragma once

#include <string>

#include "config/ConfObserver.h"
#include "config/SettingsMap.h"
#include "request/RequestManager.h"
#include "request/RequestServices.h"

class ConfHandler;
class PositioningRequest;
class RequestObserver;

class LPSInit : public ConfObserver {
 public:
  // Asks radios for the radio state once, applies the "lps" settings and
  // registers with conf for their changes. None of the pointers is owned;
  // radios and conf may be null (tests), which reads as radios on and no
  // change notifications.
  LPSInit(const RequestServices& services, RadioStateSource* radios, ConfHandler* conf);
  ~LPSInit() override;
  LPSInit(const LPSInit&) = delete;
  LPSInit& operator=(const LPSInit&) = delete;

  static SettingsMap& getConfiguration();

  // The key of the last-known-positions file. It is the same on every device
  // and every start, so a saved file always reads back.
  static std::string getCipherKey();

  // Handles request. queued must be false on entry; when it comes back true
  // the request manager owns the request, otherwise the request is finished
  // (answered through the observer, or refused when the result is false) and
  // the caller destroys it.
  bool handlePositioningRequest(PositioningRequest*& request, bool& queued);

  void setConfigurationValues();
  void confValueChanged(const std::string& key) override;
  void setRadioState(unsigned int state);
  // Cancels the queued request of sender's call with serial id.
  void cancelRequest(const std::string& sender, unsigned int id);

  RequestManager& getRequestManager() { return m_requestManager; }
  unsigned int getRadioState() const { return m_masterMode; }

 private:
  // Finishes request at once with an error.
  void refuse(PositioningRequest* request, int code, const std::string& description);
  // Answers request unless it has been answered before.
  void answer(PositioningRequest* request);

  unsigned int m_masterMode = 1;
  RequestObserver* m_observer;
  ConfHandler* m_conf;
  RequestManager m_requestManager;
  bool m_cellPositioningEnabled = true;
  bool m_wlanPositioningEnabled = true;
};
