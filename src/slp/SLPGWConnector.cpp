/*
 * Runs one positioning exchange at a time with the SLP gateway library and hands each outcome to a
 * ResponseSink. start picks a network usage from the request and the connection status, creates or
 * reuses the gateway, begins a transaction and arms a reply timer. The gateway then calls
 * RequestData to get the request document and ReceiveData to pass the reply in chunks. A complete
 * reply, a gateway error, a send failure or the timer delivers a response, drops the timer and
 * resets the transaction id to 0, so later callbacks carrying the old id are ignored. Settings
 * come from one static map.
 */
#include "slp/SLPGWConnector.h"

#include <cstdlib>
#include <string>

#include "core/Log.h"
#include "core/PonvexException.h"
#include "request/PositioningRequest.h"
#include "slp/PositioningResponse.h"
#include "slp/ResponseSink.h"
#include "slp/SLPRequest.h"
#include "slp/SLPResponse.h"
#include "slp/SlpGwErrors.h"

namespace {

// Ten seconds, used when slp/slpgwconnectiontimeout gives no usable positive value.
constexpr unsigned int kDefaultReplyTimeoutMs = 10000;

// The connector's settings are read from its own map; a missing key reads
// as empty.
std::string setting(const char* key) {
  const SettingsMap& map = SLPGWConnector::getConfiguration();
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

// A setting counts as true when it reads as a non-zero number.
bool flag(const char* key) {
  const std::string text = setting(key);
  char* end = nullptr;
  // For example "1" and "2x" are true, while "", "0" and "yes" are false, because strtol parses no
  // digits from the last two.
  const long value = std::strtol(text.c_str(), &end, 10);
  return end != text.c_str() && value != 0;
}

std::string settingOr(const char* key, const char* fallback) {
  const std::string text = setting(key);
  // An empty value counts as missing: with neither version key set, the protocol version reads
  // "3.0".
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace

// A function-local static, made on first use; every connector and the request-document builder
// read the same map.
SettingsMap& SLPGWConnector::getConfiguration() {
  static SettingsMap map;
  return map;
}

// These attributes go to every Connect and PrepareToSend; the observer attribute points at
// m_observer, through which the gateway's callbacks reach this connector.
SLPGWConnector::SLPGWConnector(ResponseSink* sink) : m_sink(sink), m_observer(this) {
  auto text = [this](unsigned int attribute, const std::string& value) {
    m_requestParams.setStringAttribute(attribute, value.c_str(),
                                       static_cast<std::uint32_t>(value.size()));
  };
  text(ESlpGwAttrTransferType, "download");
  text(ESlpGwAttrContentKind, "position");
  text(ESlpGwAttrProtocolVersion,
       settingOr("slp-pos/major_version", "3") + "." + settingOr("slp-pos/minor_version", "0"));
  text(ESlpGwAttrEncoding, "8bit");
  text(ESlpGwAttrContentType, "text/xml; charset=\"UTF-8\"");
  m_requestParams.setUIntAttribute(ESlpGwAttrMaxChunk, 4096);
  m_requestParams.setPtrAttribute(ESlpGwAttrObserver, &m_observer);
}

// The reply timer is dropped before the gateway is disconnected and released.
SLPGWConnector::~SLPGWConnector() {
  removeTimer();
  releaseGateway();
}

std::string SLPGWConnector::connectionStatusText(std::uint32_t status) {
  std::string text;
  if (status & SLPGW_CONNECTION_OPEN) text += "SLPGW_CONNECTION_OPEN ";
  if (status & SLPGW_CONNECTION_FREE) text += "SLPGW_CONNECTION_FREE ";
  if (status & SLPGW_CONNECTION_ROAMING) text += "SLPGW_CONNECTION_ROAMING ";
  return text;
}

unsigned int SLPGWConnector::replyTimeoutMs() {
  const std::string text = setting("slp/slpgwconnectiontimeout");
  char* end = nullptr;
  // Inputs such as "abc", "-5" and "0", and values above G_MAXUINT, all give the default. The sign
  // test is needed because strtoul turns "-5" into a huge positive value.
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  // Missing, not a number, or 0 (which would give the server no chance at
  // all): wait the default.
  if (end == text.c_str() || text[0] == '-' || value == 0 || value > G_MAXUINT) {
    return kDefaultReplyTimeoutMs;
  }
  return static_cast<unsigned int>(value);
}

// A non-zero code releases the gateway and is thrown as a plain int, the same form start uses for
// a refused connection; the next start then creates a new instance.
void SLPGWConnector::checkSLPGwError(int code) {
  Log().get(5) << "SLPGWConnector::checkSLPGwError(" << code << "): " << slpGwErrorName(code);
  if (code == 0) return;
  releaseGateway();
  throw code;
}

// If Connect fails, checkSLPGwError drops the new instance before throwing.
void SLPGWConnector::createGateway() {
  Log().get(5) << "SLPGWConnector::start() Requesting new SLPGW instance from the library";
  m_gateway.reset(createGatewayInstance());
  if (!m_gateway) throw std::string("SLPGWConnector(): ERROR: SLPGWFactory returned NULL");
  checkSLPGwError(m_gateway->Connect(m_requestParams));
}

SlpGw* SLPGWConnector::createGatewayInstance() {
  return SlpGwFactory::createSlpGw(1);
}

void SLPGWConnector::releaseGateway() {
  if (!m_gateway) return;
  m_gateway->Disconnect();
  m_gateway.reset();
}

void SLPGWConnector::removeTimer() {
  if (!m_replyTimer) return;
  Log().get(5) << "SLPGWConnector::removeTimer() -- SLPGW timer removed";
  m_replyTimer.reset();
}

// Id 0 marks that no exchange is running, and every observer callback rejects id 0.
void SLPGWConnector::endTransaction() {
  m_transactionId = 0;
  // The storage goes too: clear() would keep the largest reply ever read
  // (16 MiB from a hostile server) allocated for the rest of the run.
  std::vector<unsigned char>().swap(m_receiveBuffer);
}

// With no sink, the response is dropped.
void SLPGWConnector::deliver(const PositioningResponse& response) {
  if (m_sink != nullptr) m_sink->positioningResponse(response);
}

// Failures of the exchange itself carry code 55, with a text naming where they arose.
void SLPGWConnector::deliverError(const std::string& text) {
  PositioningResponse response;
  response.setErrorCode(55);
  response.setErrorDescription(text);
  deliver(response);
}

// The measurements and mask are kept because RequestData builds the document from them later,
// after start has returned. Failures leave start as std::string (unsupported factory, null
// instance) or as int (gateway code, refused connection).
void SLPGWConnector::start(PositioningRequest* request) {
  m_measurements = request->getMeasurements();
  m_techMask = request->getTechnologyMask();
  Log().get(5) << "SLPGWConnector::start(measurement count=" << m_measurements.count() << ") BEGIN";

  if (SlpGwFactory::version < 1) {
    removeTimer();
    throw std::string("SLPGWConnector(): ERROR: SLPGWFactory version 1 not supported");
  }
  if (!m_gateway) {
    createGateway();
  } else {
    Log().get(5) << "SLPGWConnector::start() We already have a SLPGW object, using existing "
                    "instance";
  }

  // This freshly read status decides the KivoPdDefault case below.
  const std::uint32_t status = m_gateway->ConnectionStatus();
  Log().get(5) << "   - Connection updated " << connectionStatusText(m_connectionStatus) << " -> "
               << connectionStatusText(status);
  m_connectionStatus = status;

  auto refuse = [this](const char* trace) {
    Log().get(5) << trace;
    removeTimer();
    throw static_cast<int>(SLPGW_ERR_NO_CONNECTION);
  };
  auto use = [this](SlpGwNetworkUsage usage, const char* trace) {
    Log().get(5) << trace;
    m_requestParams.setUIntAttribute(ESlpGwAttrNetworkUsage, usage);
  };
  // Each case only sets the attribute that the next PrepareToSend reads; a value outside these
  // cases keeps the usage set for the previous request.
  switch (request->getNetworkUsage()) {
    case PositioningRequest::KivoPdAllowed:
      use(ESlpGwNwUsageAny,
          "SLPGWConnector::start(): Network usage: KivoPdAllowed -> ESlpGwNwUsageAny");
      break;
    case PositioningRequest::KivoPdWlanAllowed:
      use(ESlpGwNwUsageOnlyFree,
          "SLPGWConnector::start(): Network usage: KivoPdWlanAllowed -> ESlpGwNwUsageOnlyFree");
      break;
    case PositioningRequest::KivoPdNotAllowed:
      refuse("SLPGWConnector::start(): Connection NOT allowed, request ignored");
      break;
    case PositioningRequest::KivoPdDefault:
      // Tried in order: an open non-roaming connection, then a free one, then roaming, each only
      // when its flag is a non-zero number. For example, status OPEN|ROAMING with only the roaming
      // flag set fails the first two branches and allows any network.
      if ((status & SLPGW_CONNECTION_OPEN) && !(status & SLPGW_CONNECTION_ROAMING) &&
          flag("slp/pddefault_home_connection_accepted")) {
        use(ESlpGwNwUsageFreeAndHomeNw,
            "SLPGWConnector::start(): FREE or HOME conn. available and "
            "config=slp/pddefault_home_connection_accepted set: using  FREE or HOME connection "
            "-> ESlpGwNwUsageFreeAndHomeNw");
      } else if ((status & SLPGW_CONNECTION_FREE) &&
                 flag("slp/pddefault_free_connection_accepted")) {
        use(ESlpGwNwUsageOnlyFree,
            "SLPGWConnector::start(): FREE conn. available and "
            "config=slp/pddefault_free_connection_accepted set: using FREE connection -> "
            "ESlpGwNwUsageOnlyFree");
      } else if ((status & SLPGW_CONNECTION_ROAMING) &&
                 flag("slp/pddefault_roaming_connection_accepted")) {
        use(ESlpGwNwUsageAny,
            "SLPGWConnector::start(): Only ROAMIMG conn. (no FREE nor HOME) "
            "config=slp/pddefault_roaming_connection_accepted set: accepted to using ROAMING "
            "connection -> ESlpGwNwUsageAny");
      } else {
        refuse(
            "SLPGWConnector::start(): No suitable connection available based on configuration "
            "values slp/pddefault_*, request ignored");
      }
      break;
    default: break;
  }

  // A new exchange replaces whatever the last one left behind.
  removeTimer();
  // An unfinished earlier transaction is cancelled at the gateway before its id is cleared, so its
  // late callbacks no longer match.
  if (m_transactionId != 0) m_gateway->Cancel(m_transactionId);
  endTransaction();
  std::uint32_t id = 0;
  int result = m_gateway->PrepareToSend(id, m_requestParams);
  // A general error is taken as a broken connection: the gateway is rebuilt and the send is
  // prepared once more. A second failure of any kind goes to checkSLPGwError.
  if (result == SLPGW_ERR_GENERAL) {
    Log().get(5) << "SLPGWConnector::start(): prepareToSend() returned SLPGWGENERALERROR, it "
                    "might be a broken connection, trying to reconnect:";
    releaseGateway();
    createGateway();
    result = m_gateway->PrepareToSend(id, m_requestParams);
  }
  checkSLPGwError(result);
  // Stored only after success; a callback arriving before this line sees id 0 and is ignored.
  m_transactionId = id;
  Log().get(5) << "SLPGWConnector::start(): transaction id: " << m_transactionId;

  const unsigned int timeout = replyTimeoutMs();
  Log().get(5) << "SLPGWConnector::start(): Starting timer to watch reply timeout from SLPGW "
               << timeout << " (ms)";
  // The timer's data is the raw connector pointer, so the timer has to be removed before the
  // connector is destroyed, as the destructor does.
  m_replyTimer.arm(g_timeout_add(timeout, slpgwTimerThreadCallback, this));
}

gboolean SLPGWConnector::slpgwTimerThreadCallback(gpointer data) {
  auto* connector = static_cast<SLPGWConnector*>(data);
  Log().get(5)
      << "slpgwTimerThreadCallback() --- SLPGW connection timeout expired, return error reply --";
  // With no live transaction or no gateway there is nothing to cancel, but the error is still
  // delivered. The gateway is dropped here, so the next start creates and connects a new instance.
  if (connector->m_transactionId != 0 && connector->m_gateway) {
    connector->m_gateway->Cancel(connector->m_transactionId);
    connector->endTransaction();
    connector->m_gateway.reset();
  }
  // The source ends itself by returning G_SOURCE_REMOVE below, so the handle is only forgotten
  // here, not removed.
  connector->m_replyTimer.forget();
  connector->deliverError("ERROR Timeout when waiting reply from SLPGW");
  return G_SOURCE_REMOVE;
}

// The gateway asks for the request body of the current transaction.
void SLPGWConnector::SLPGWObserverImpl::RequestData(std::uint32_t transactionId) {
  SLPGWConnector& c = *m_connector;
  if (transactionId != c.m_transactionId || transactionId == 0) {
    Log().get(5) << "SLPGWConnector::SLPGWObserverImpl::RequestData() unknown transaction id: "
                 << transactionId << " expected: " << c.m_transactionId;
    return;
  }
  // Starts as a failure, so that a builder exception or an already dropped gateway also ends the
  // exchange with an error.
  int result = SLPGW_ERR_GENERAL;
  try {
    const std::vector<unsigned char> document =
        SLPRequest::getPositionPart(c.m_measurements, c.m_techMask, getConfiguration());
    if (c.m_gateway) {
      result = c.m_gateway->SendData(document.data(), static_cast<std::uint32_t>(document.size()),
                                     1, transactionId);
    }
  } catch (const std::string& text) {
    Log().get(1) << text;
  }
  if (result != 0) {
    c.deliverError(
        "SLPGWConnector::SLPGWObserverImpl::RequestData() SLPGW API sendData() returned error, "
        "returning error for request ");
    c.removeTimer();
    c.endTransaction();
  }
}

void SLPGWConnector::SLPGWObserverImpl::ReceiveData(const unsigned char* data, std::uint32_t length,
                                                    std::uint32_t transactionId, int status) {
  SLPGWConnector& c = *m_connector;
  Log().get(5) << "SLPGWConnector::SLPGWObserverImpl::ReceiveData() id: " << transactionId
               << " length: " << length << " status: " << status << " " << slpGwErrorName(status);
  if (transactionId != c.m_transactionId || transactionId == 0) {
    Log().get(5) << "SLPGWConnector::SLPGWObserverImpl::ReceiveData() unknown transaction id: "
                 << transactionId << " expected: " << c.m_transactionId;
    return;
  }
  // A zero-length chunk before any data counts as an empty reply and ends the exchange.
  if (length == 0 && c.m_receiveBuffer.empty()) {
    c.deliverError(
        "SLPGWConnector: SLPGW ReceiveData() ERROR: Zero bytes returned indicating end of data, "
        "but buffer still empty");
    c.removeTimer();
    c.endTransaction();
    return;
  }
  // Ongoing chunks are only appended; the reply is parsed once, on completion. Any other status
  // returns below and leaves the buffer and the timer untouched.
  if (status == SLPGW_RECEIVE_ONGOING) {
    if (data != nullptr) c.m_receiveBuffer.insert(c.m_receiveBuffer.end(), data, data + length);
    Log().get(5) << "SLPGWConnector::SLPGWObserverImpl::ReceiveData() buffered "
                 << c.m_receiveBuffer.size() << " bytes";
    return;
  }
  if (status != SLPGW_RECEIVE_COMPLETE) return;

  if (data != nullptr) c.m_receiveBuffer.insert(c.m_receiveBuffer.end(), data, data + length);
  // For example, chunks of 4096 and 900 bytes give the parser one 4996-byte reply.
  const std::string reply(c.m_receiveBuffer.begin(), c.m_receiveBuffer.end());
  // The parser reports a reply it cannot read, or a failure the server
  // reports, as an error of the response itself, with its own code and text.
  PositioningResponse response;
  try {
    response = SLPResponse().ParseXml(reply);
  } catch (...) {
    response = PositioningResponse();
    response.setErrorCode(55);
    response.setErrorDescription("Unknown error from XML SLP Response parser");
  }
  // The sink only carries the response to the next turn of the main loop,
  // so nothing can start a new exchange before this one is ended below.
  c.deliver(response);
  c.removeTimer();
  c.endTransaction();
}

// Only recorded for the trace lines: start reads the status afresh from the gateway.
void SLPGWConnector::SLPGWObserverImpl::ConnectionStatusChanged(std::uint32_t status) {
  SLPGWConnector& c = *m_connector;
  Log().get(5) << "   - Connection status updated " << connectionStatusText(c.m_connectionStatus)
               << " to " << connectionStatusText(status);
  c.m_connectionStatus = status;
}

// A gateway error for the current transaction ends it with a code-55 response that names the
// gateway's code.
void SLPGWConnector::SLPGWObserverImpl::ErrorCallback(int errorCode, std::uint32_t transactionId) {
  SLPGWConnector& c = *m_connector;
  if (transactionId != c.m_transactionId || transactionId == 0) {
    Log().get(5) << "SLPGWConnector::SLPGWObserverImpl::ErrorCallback() unknown transaction id: "
                 << transactionId << " expected: " << c.m_transactionId;
    return;
  }
  c.deliverError("ERROR: SLPGW called ErrorCallback() status: " + std::to_string(errorCode) + " " +
                 std::string(slpGwErrorName(errorCode)));
  c.removeTimer();
  c.endTransaction();
}
