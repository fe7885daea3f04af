// SLPGWConnector: carries one positioning exchange with the location server
// over the SLP gateway library. It chooses the networks the gateway may use,
// opens a transaction, supplies the request document when the gateway asks
// for it, collects and parses the reply, and hands every outcome to the
// main loop as a PositioningResponse through the main object's
// positioning-response timer. A reply time-out turns a silent server into an
// error. The gateway instance is kept between requests. Its settings map
// holds every key with the prefix "slp".
//
// Outcomes go to the ResponseSink given at construction, which carries them
// to the main loop (the main object's positioning-response timer).
#pragma once

#include <glib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KivoData.h"
#include "SlpGw.h"
#include "base/ScopedSource.h"
#include "config/SettingsMap.h"

class PositioningRequest;
class PositioningResponse;
class ResponseSink;

class SLPGWConnector {
 public:
  // What the gateway calls back; forwards to its connector.
  class SLPGWObserverImpl : public SlpGwObserver {
   public:
    explicit SLPGWObserverImpl(SLPGWConnector* connector) : m_connector(connector) {}
    void RequestData(std::uint32_t transactionId) override;
    void ReceiveData(const unsigned char* data, std::uint32_t length, std::uint32_t transactionId,
                     int status) override;
    void ConnectionStatusChanged(std::uint32_t status) override;
    void ErrorCallback(int errorCode, std::uint32_t transactionId) override;

   private:
    SLPGWConnector* m_connector;
  };

  // sink is not owned and must outlive the connector.
  explicit SLPGWConnector(ResponseSink* sink);
  virtual ~SLPGWConnector();
  SLPGWConnector(const SLPGWConnector&) = delete;
  SLPGWConnector& operator=(const SLPGWConnector&) = delete;

  static SettingsMap& getConfiguration();

  // Starts the server exchange for request; the answer comes back later
  // through the main object's positioning-response timer. Throws an integer
  // gateway code (2204 when the network-usage policy allows no available
  // connection) or a text when the exchange cannot start.
  void start(PositioningRequest* request);

  // Releases the gateway and throws code unless it is 0.
  void checkSLPGwError(int code);

  static gboolean slpgwTimerThreadCallback(gpointer connector);
  // The running reply timer's source; 0 = none.
  guint replyTimerId() const { return m_replyTimer.id(); }

  // Text form of connection status bits: the names of the set bits, each
  // followed by a blank.
  static std::string connectionStatusText(std::uint32_t status);
  // The reply time-out in milliseconds from "slp/slpgwconnectiontimeout".
  static unsigned int replyTimeoutMs();

  std::uint32_t transactionId() const { return m_transactionId; }

 protected:
  // A new gateway instance from the library, or null; tests supply a fake.
  virtual SlpGw* createGatewayInstance();

 private:
  // Hands response to the sink.
  void deliver(const PositioningResponse& response);
  void createGateway();
  void releaseGateway();
  void removeTimer();
  // Hands an error response (code 55) with text to the main loop.
  void deliverError(const std::string& text);
  // Ends the open transaction: no further callback for it is taken.
  void endTransaction();

  ResponseSink* m_sink;
  KivoMeasurements m_measurements;
  SLPGWObserverImpl m_observer;
  std::unique_ptr<SlpGw> m_gateway;
  std::uint32_t m_transactionId = 0;
  std::vector<unsigned char> m_receiveBuffer;
  std::uint32_t m_connectionStatus = 0;
  SlpGwRequestParam m_requestParams;
  std::uint32_t m_techMask = 0;
  // Turns a silent server into an error.
  kivo::ScopedSource m_replyTimer;
};
