#include "HttpSlpGw.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "SlpGwTrace.h"
#include "base/ScopedSource.h"

namespace slpgw {

namespace {

constexpr const char* kDefaultServerUrl = "http://127.0.0.1:8642/slp";
constexpr std::uint32_t kDefaultMaxChunk = 4096;
constexpr std::uint32_t kDefaultConnectionStatus = SLPGW_CONNECTION_OPEN | SLPGW_CONNECTION_FREE;
// Only for a server that stalls for good: the client's own reply timer gives
// up long before and cancels the transaction.
constexpr guint kIoTimeoutSeconds = 120;
// What the final ReceiveData points at when it carries no bytes.
constexpr unsigned char kNoBytes[1] = {0};

using ErrorPtr = kivo::CHandle<GError, g_error_free>;
using BytesPtr = kivo::CHandle<GBytes, g_bytes_unref>;

std::string serverUrl() {
  const char* url = std::getenv("SLPGW_SERVER_URL");
  return url != nullptr && *url != '\0' ? url : kDefaultServerUrl;
}

// Failures before any answer: those that say the server is out of reach,
// everything else is a general error.
int codeForError(const GError* error) {
  if (error->domain == G_RESOLVER_ERROR) return SLPGW_ERR_REMOTE_SERVER_DOWN;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_NOT_FOUND:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE: return SLPGW_ERR_REMOTE_SERVER_DOWN;
      default: break;
    }
  }
  return SLPGW_ERR_GENERAL;
}

int codeForStatus(guint status) {
  switch (status) {
    case SOUP_STATUS_UNAUTHORIZED:
    case SOUP_STATUS_FORBIDDEN: return SLPGW_ERR_SERVER_PERMISSION_DENIED;
    case SOUP_STATUS_NOT_FOUND: return SLPGW_ERR_SERVER_NOT_FOUND;
    default: return SLPGW_ERR_GENERAL;
  }
}

}  // namespace

struct HttpSlpGw::Transaction {
  std::uint32_t id = 0;
  // Set exactly while the gateway lists the transaction. Every callback path
  // checks it, so nothing reaches the observer once the transaction is
  // cancelled or finished, or its gateway is gone.
  HttpSlpGw* gateway = nullptr;
  SlpGwObserver* observer = nullptr;
  std::uint32_t maxChunk = kDefaultMaxChunk;
  std::string contentType;
  GObjectPtr<SoupMessage> message;
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  kivo::ScopedSource requestData;
  bool sent = false;
};

HttpSlpGw::HttpSlpGw()
    : m_session(soup_session_new_with_options("timeout", kIoTimeoutSeconds, "idle-timeout",
                                              kIoTimeoutSeconds, "user-agent", "kivo-slpgw/1",
                                              nullptr)) {
  // The server is named explicitly; a desktop proxy setting must not divert
  // the exchange.
  soup_session_set_proxy_resolver(m_session.get(), nullptr);
  SlpGwTrace() << "gateway created";
}

HttpSlpGw::~HttpSlpGw() {
  abandonAll();
  SlpGwTrace() << "gateway deleted";
}

int HttpSlpGw::Connect(const SlpGwRequestParam& params) {
  if (m_connected) {
    SlpGwTrace() << "Connect(): already connected";
    return SLPGW_ERR_ALREADY_CONNECTED;
  }
  m_connectParams = params;
  m_connected = true;
  SlpGwTrace() << "Connect(): server " << serverUrl();
  return SLPGW_OK;
}

int HttpSlpGw::Disconnect() {
  abandonAll();
  m_connectParams = SlpGwRequestParam();
  m_connected = false;
  SlpGwTrace() << "Disconnect()";
  return SLPGW_OK;
}

int HttpSlpGw::PrepareToSend(std::uint32_t& transactionId, const SlpGwRequestParam& params) {
  const SlpGwRequestParam* fallback = m_connected ? &m_connectParams : nullptr;
  void* observer = params.ptrAttribute(ESlpGwAttrObserver);
  if (observer == nullptr && fallback != nullptr) {
    observer = fallback->ptrAttribute(ESlpGwAttrObserver);
  }
  if (observer == nullptr) {
    SlpGwTrace() << "PrepareToSend(): no observer given";
    return SLPGW_ERR_INVALID_ARGUMENTS;
  }
  const std::string url = serverUrl();
  GObjectPtr<SoupMessage> message(soup_message_new(SOUP_METHOD_POST, url.c_str()));
  if (!message) {
    SlpGwTrace() << "PrepareToSend(): not an HTTP URL: " << url;
    return SLPGW_ERR_SERVER_NOT_FOUND;
  }

  // Asking for a position changes nothing on the server, so the POST may go
  // over a connection kept from an earlier one: libsoup opens a new
  // connection for every request that is not marked so.
  soup_message_add_flags(message.get(), SOUP_MESSAGE_IDEMPOTENT);

  auto transaction = std::make_shared<Transaction>();
  if (++m_lastId == 0) ++m_lastId;  // 0 means "no transaction" to clients
  transaction->id = m_lastId;
  transaction->gateway = this;
  transaction->observer = static_cast<SlpGwObserver*>(observer);
  transaction->contentType = params.stringAttribute(ESlpGwAttrContentType);
  if (transaction->contentType.empty() && fallback != nullptr) {
    transaction->contentType = fallback->stringAttribute(ESlpGwAttrContentType);
  }
  std::uint32_t maxChunk = params.uintAttribute(ESlpGwAttrMaxChunk);
  if (maxChunk == 0 && fallback != nullptr) maxChunk = fallback->uintAttribute(ESlpGwAttrMaxChunk);
  if (maxChunk != 0) transaction->maxChunk = maxChunk;
  transaction->message = std::move(message);
  // Never from inside this call: the client is usually still setting up.
  transaction->requestData.arm(g_idle_add(onRequestData, transaction.get()));
  m_transactions.emplace(transaction->id, transaction);

  transactionId = transaction->id;
  SlpGwTrace() << "PrepareToSend(): transaction " << transactionId << " to " << url;
  return SLPGW_OK;
}

gboolean HttpSlpGw::onRequestData(gpointer data) {
  auto& transaction = *static_cast<Transaction*>(data);
  transaction.requestData.forget();
  SlpGwTrace() << "RequestData(" << transaction.id << ")";
  // The observer may cancel, or delete the gateway, from inside the call:
  // nothing of the transaction is touched after it.
  transaction.observer->RequestData(transaction.id);
  return G_SOURCE_REMOVE;
}

int HttpSlpGw::SendData(const unsigned char* data, std::uint32_t length, int last,
                        std::uint32_t transactionId) {
  const auto found = m_transactions.find(transactionId);
  if (found == m_transactions.end()) {
    SlpGwTrace() << "SendData(): no transaction " << transactionId;
    return SLPGW_ERR_NOT_FOUND;
  }
  Transaction& transaction = *found->second;
  if (last != 1 || (data == nullptr && length > 0)) {
    SlpGwTrace() << "SendData(): transaction " << transactionId << ": body must come whole";
    return SLPGW_ERR_INVALID_ARGUMENTS;
  }
  if (transaction.sent) {
    SlpGwTrace() << "SendData(): transaction " << transactionId << " already sent";
    return SLPGW_ERR_GENERAL;
  }
  transaction.sent = true;
  transaction.requestData.reset();  // the body is here; no need to ask for it

  const BytesPtr body(g_bytes_new(data, length));
  const char* contentType =
      transaction.contentType.empty() ? nullptr : transaction.contentType.c_str();
  soup_message_set_request_body_from_bytes(transaction.message.get(), contentType, body.get());
  soup_session_send_and_read_async(m_session.get(), transaction.message.get(), G_PRIORITY_DEFAULT,
                                   transaction.cancellable.get(), onReply,
                                   new TransactionRef(found->second));
  SlpGwTrace() << "SendData(): transaction " << transactionId << ": POST " << length << " bytes";
  return SLPGW_OK;
}

void HttpSlpGw::onReply(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<TransactionRef> transaction(static_cast<TransactionRef*>(data));
  ErrorPtr error;
  const BytesPtr body(
      soup_session_send_and_read_finish(SOUP_SESSION(source), result, kivo::outParam(error)));
  // Cancelled, or the gateway is gone: the client has heard the last of it.
  if ((*transaction)->gateway == nullptr) return;
  deliverReply(*transaction, body.get(), error.get());
}

void HttpSlpGw::deliverReply(const TransactionRef& ref, GBytes* body, const GError* error) {
  Transaction& transaction = *ref;
  SlpGwObserver* const observer = transaction.observer;
  const std::uint32_t id = transaction.id;
  const guint status = soup_message_get_status(transaction.message.get());

  int code = SLPGW_OK;
  if (error != nullptr) {
    code = codeForError(error);
    SlpGwTrace() << "transaction " << id << " failed: " << error->message;
  } else if (status != SOUP_STATUS_OK) {
    code = codeForStatus(status);
    SlpGwTrace() << "transaction " << id << ": HTTP status " << status;
  }
  if (code != SLPGW_OK) {
    transaction.gateway->finish(transaction);
    SlpGwTrace() << "ErrorCallback(" << code << ", " << id << ")";
    observer->ErrorCallback(code, id);
    return;
  }

  gsize size = 0;
  const auto* bytes = static_cast<const unsigned char*>(g_bytes_get_data(body, &size));
  SlpGwTrace() << "transaction " << id << ": HTTP status 200, " << size << " bytes";
  for (gsize offset = 0; offset < size; offset += transaction.maxChunk) {
    const auto length =
        static_cast<std::uint32_t>(std::min<gsize>(transaction.maxChunk, size - offset));
    observer->ReceiveData(bytes + offset, length, id, SLPGW_RECEIVE_ONGOING);
    // Cancelled, or the gateway deleted, from inside the callback.
    if (transaction.gateway == nullptr) return;
  }
  transaction.gateway->finish(transaction);
  SlpGwTrace() << "ReceiveData(" << id << "): complete";
  observer->ReceiveData(kNoBytes, 0, id, SLPGW_RECEIVE_COMPLETE);
}

void HttpSlpGw::finish(Transaction& transaction) {
  transaction.gateway = nullptr;
  m_transactions.erase(transaction.id);
}

void HttpSlpGw::abandon(Transaction& transaction) {
  // Cleared first: a cancelled operation may complete from inside
  // g_cancellable_cancel, and must find the transaction abandoned.
  transaction.gateway = nullptr;
  transaction.requestData.reset();
  g_cancellable_cancel(transaction.cancellable.get());
}

void HttpSlpGw::abandonAll() {
  const auto transactions = std::move(m_transactions);
  m_transactions.clear();
  for (const auto& [id, transaction] : transactions) abandon(*transaction);
}

int HttpSlpGw::Cancel(std::uint32_t transactionId) {
  const auto found = m_transactions.find(transactionId);
  if (found == m_transactions.end()) {
    SlpGwTrace() << "Cancel(): no transaction " << transactionId;
    return SLPGW_ERR_NOT_FOUND;
  }
  const TransactionRef transaction = found->second;
  m_transactions.erase(found);
  abandon(*transaction);
  SlpGwTrace() << "Cancel(): transaction " << transactionId;
  return SLPGW_OK;
}

std::uint32_t HttpSlpGw::ConnectionStatus() {
  std::uint32_t status = kDefaultConnectionStatus;
  const char* text = std::getenv("SLPGW_CONNECTION_STATUS");
  if (text != nullptr && std::isdigit(static_cast<unsigned char>(*text))) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno == 0 && *end == '\0' && value <= std::numeric_limits<std::uint32_t>::max()) {
      status = static_cast<std::uint32_t>(value);
    }
  }
  SlpGwTrace() << "ConnectionStatus(): " << status;
  return status;
}

int HttpSlpGw::Flush(std::uint32_t transactionId) {
  // Nothing is buffered: SendData hands the body over at once.
  return m_transactions.count(transactionId) != 0 ? SLPGW_OK : SLPGW_ERR_NOT_FOUND;
}

int HttpSlpGw::SetOption(unsigned int option, std::uint32_t value) {
  SlpGwTrace() << "SetOption(" << option << ", " << value << "): no such option";
  return SLPGW_ERR_INVALID_ARGUMENTS;
}

}  // namespace slpgw

// What the factory looks up after loading this module.
extern "C" __attribute__((visibility("default"))) SlpGw* kivo_slpgw_create_http() {
  return new slpgw::HttpSlpGw();
}
