// The HTTP side of the location server: one POST to /slp per transaction,
// the request document as body, one reply document back, all on the GLib
// main loop of the thread that runs it.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "RadioMap.h"
#include "RequestRecorder.h"
#include "ServerOptions.h"
#include "base/CHandle.h"

namespace kivoslp {

class SlpServer {
 public:
  // delayMs: how long slow mode holds each answer back.
  SlpServer(AnswerMode mode, RadioMap map, std::optional<RequestRecorder> recorder,
            unsigned int delayMs = 0);
  ~SlpServer();
  SlpServer(const SlpServer&) = delete;
  SlpServer& operator=(const SlpServer&) = delete;

  // Starts listening on a numeric address; port 0 takes a free one. The URL
  // that clients post to, or nothing with the reason in error.
  std::optional<std::string> listen(const std::string& address, std::uint16_t port,
                                    std::string& error);

 private:
  static void onRequest(SoupServer* server, SoupServerMessage* message, const char* path,
                        GHashTable* query, gpointer self);
  void handle(SoupServerMessage* message, std::string_view path);
  // The reply document (or bytes) for one request body in this mode.
  std::string answer(std::string_view body);
  // Slow mode: reply goes out once the delay has passed, unless the client
  // has gone by then.
  void answerLater(SoupServerMessage* message, std::string reply);
  // Drop mode: the status line, the headers and half of reply, then the
  // connection is closed.
  static void answerHalf(SoupServerMessage* message, const std::string& reply);

  struct Delayed;
  AnswerMode m_mode;
  unsigned int m_delayMs;
  std::list<std::unique_ptr<Delayed>> m_delayed;
  RadioMap m_map;
  std::optional<RequestRecorder> m_recorder;
  unsigned int m_requests = 0;
  kivo::CHandle<SoupServer, g_object_unref> m_server;
};

}  // namespace kivoslp
