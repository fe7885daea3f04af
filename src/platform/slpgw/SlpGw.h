// SLP gateway library: carries location-server transactions for its
// clients. Each transaction is one HTTP POST to the server named by
// SLPGW_SERVER_URL (default http://127.0.0.1:8642/slp); the connection
// status bits come from SLPGW_CONNECTION_STATUS (default 3, OPEN and FREE).
// Every observer callback is made on the GLib main loop's thread (the
// default main context), never from inside the call that caused it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Attributes of a request parameter set.
enum SlpGwRequestAttribute : unsigned int {
  ESlpGwAttrTransferType = 1,     // string, "download"
  ESlpGwAttrContentKind = 2,      // string, "position"
  ESlpGwAttrProtocolVersion = 3,  // string, "3.0"
  ESlpGwAttrEncoding = 4,         // string, "8bit"
  ESlpGwAttrContentType = 5,      // string, the body's MIME type
  ESlpGwAttrMaxChunk = 101,       // unsigned, largest chunk handed to ReceiveData
  ESlpGwAttrNetworkUsage = 102,   // unsigned, one of SlpGwNetworkUsage
  ESlpGwAttrObserver = 201,       // pointer, the SlpGwObserver of the transaction
};

enum SlpGwNetworkUsage : unsigned int {
  ESlpGwNwUsageOnlyFree = 1,
  ESlpGwNwUsageFreeAndHomeNw = 2,
  ESlpGwNwUsageAny = 3,
};

// Connection status bits.
enum SlpGwConnectionStatus : unsigned int {
  SLPGW_CONNECTION_OPEN = 0x01,
  SLPGW_CONNECTION_FREE = 0x02,
  SLPGW_CONNECTION_ROAMING = 0x04,
};

// Result and status codes.
enum SlpGwCode : int {
  SLPGW_OK = 0,
  SLPGW_ERR_GENERAL = 2001,
  SLPGW_ERR_INVALID_ARGUMENTS = 2002,
  SLPGW_ERR_OUT_OF_MEMORY = 2003,
  SLPGW_ERR_NOT_FOUND = 2004,
  SLPGW_ERR_SERVER_NOT_FOUND = 2101,
  SLPGW_ERR_ALREADY_CONNECTED = 2102,
  SLPGW_ERR_UNAVAILABLE_NW = 2103,
  SLPGW_ERR_PROTOCOL_NOT_SUPPORTED = 2201,
  SLPGW_ERR_SERVER_PERMISSION_DENIED = 2202,
  SLPGW_ERR_REMOTE_SERVER_DOWN = 2203,
  SLPGW_ERR_NO_CONNECTION = 2204,
  SLPGW_ERR_USER_PERMISSION_DENIED = 2205,
  SLPGW_ERR_EARLY_DISCONNECT = 2206,
  SLPGW_ERR_CANCELED = 2207,
  SLPGW_ERR_CONNECTION_LOST = 2208,
  SLPGW_ERR_BEARER_CHANGED = 2209,
  SLPGW_RECEIVE_ONGOING = 2301,
  SLPGW_RECEIVE_END_OF_MIME = 2302,
  SLPGW_RECEIVE_COMPLETE = 2303,
};

// What a client hears of its transactions.
class SlpGwObserver {
 public:
  // The gateway is ready to send: the client answers with SendData.
  virtual void RequestData(std::uint32_t transactionId) = 0;
  // A chunk of the reply (status 2301), or its end (2303, possibly with the
  // last bytes or none).
  virtual void ReceiveData(const unsigned char* data, std::uint32_t length,
                           std::uint32_t transactionId, int status) = 0;
  virtual void ConnectionStatusChanged(std::uint32_t status) = 0;
  // The transaction failed: 2203 server unreachable, 2202 refused (HTTP 401
  // or 403), 2101 not found (404), 2001 anything else.
  virtual void ErrorCallback(int errorCode, std::uint32_t transactionId) = 0;
  virtual ~SlpGwObserver() = default;
};

// A parameter set for Connect and PrepareToSend.
class SlpGwRequestParam {
 public:
  SlpGwRequestParam();
  ~SlpGwRequestParam();
  SlpGwRequestParam(const SlpGwRequestParam&) = default;
  SlpGwRequestParam& operator=(const SlpGwRequestParam&) = default;

  int setStringAttribute(unsigned int attribute, const char* text, std::uint32_t length);
  int setUIntAttribute(unsigned int attribute, std::uint32_t value);
  int setPtrAttribute(unsigned int attribute, void* pointer);

  // Read back by the gateway; defaults when unset: "" / 0 / null.
  std::string stringAttribute(unsigned int attribute) const;
  std::uint32_t uintAttribute(unsigned int attribute) const;
  void* ptrAttribute(unsigned int attribute) const;

 private:
  std::map<unsigned int, std::string> m_strings;
  std::map<unsigned int, std::uint32_t> m_uints;
  std::map<unsigned int, void*> m_pointers;
};

// One gateway instance. All operations but ConnectionStatus return 0 or a
// gateway error code.
class SlpGw {
 public:
  virtual ~SlpGw() = default;
  virtual int Connect(const SlpGwRequestParam& params) = 0;
  virtual int Disconnect() = 0;
  // Opens a transaction; RequestData follows from the main loop.
  virtual int PrepareToSend(std::uint32_t& transactionId, const SlpGwRequestParam& params) = 0;
  // Hands over the whole request body of transactionId; last must be 1.
  virtual int SendData(const unsigned char* data, std::uint32_t length, int last,
                       std::uint32_t transactionId) = 0;
  // Abandons the transaction; no callback follows.
  virtual int Cancel(std::uint32_t transactionId) = 0;
  virtual std::uint32_t ConnectionStatus() = 0;
  // Not used by kivod.
  virtual int Flush(std::uint32_t transactionId) = 0;
  virtual int SetOption(unsigned int option, std::uint32_t value) = 0;
};

class SlpGwFactory {
 public:
  static const int version = 1;
  // Kind 1: the HTTP gateway, from its module (loaded on the first call).
  // Null for any other kind, or when the module cannot be loaded.
  static SlpGw* createSlpGw(int kind);
};
