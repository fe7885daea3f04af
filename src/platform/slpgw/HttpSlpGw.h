// The gateway behind createSlpGw(1): every transaction is one asynchronous
// HTTP POST on a SoupSession driven by the default main context.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <map>
#include <memory>

#include "SlpGw.h"
#include "base/CHandle.h"

namespace slpgw {

template <typename T>
using GObjectPtr = kivo::CHandle<T, g_object_unref>;

class HttpSlpGw final : public SlpGw {
 public:
  HttpSlpGw();
  ~HttpSlpGw() override;
  HttpSlpGw(const HttpSlpGw&) = delete;
  HttpSlpGw& operator=(const HttpSlpGw&) = delete;

  int Connect(const SlpGwRequestParam& params) override;
  int Disconnect() override;
  int PrepareToSend(std::uint32_t& transactionId, const SlpGwRequestParam& params) override;
  int SendData(const unsigned char* data, std::uint32_t length, int last,
               std::uint32_t transactionId) override;
  int Cancel(std::uint32_t transactionId) override;
  std::uint32_t ConnectionStatus() override;
  int Flush(std::uint32_t transactionId) override;
  int SetOption(unsigned int option, std::uint32_t value) override;

 private:
  struct Transaction;
  using TransactionRef = std::shared_ptr<Transaction>;

  static gboolean onRequestData(gpointer data);
  static void onReply(GObject* source, GAsyncResult* result, gpointer data);
  static void deliverReply(const TransactionRef& transaction, GBytes* body, const GError* error);

  void abandon(Transaction& transaction);
  void abandonAll();
  // Ends the transaction before its last callback, so that the observer may
  // start the next one (or delete us) from inside that callback.
  void finish(Transaction& transaction);

  GObjectPtr<SoupSession> m_session;
  std::map<std::uint32_t, TransactionRef> m_transactions;
  std::uint32_t m_lastId = 0;
  bool m_connected = false;
  SlpGwRequestParam m_connectParams;
};

}  // namespace slpgw
