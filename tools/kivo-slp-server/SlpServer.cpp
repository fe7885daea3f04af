/*
 * Serves SLP-POS over HTTP with libsoup. One handler on /slp takes each POST and records the body
 * when a recorder is set. It then builds a reply with answer, which either returns a fixed test
 * reply for the mode or reads the request, locates it in the radio map and writes the result. How
 * the reply leaves depends on the mode: sent at once, held back by a timer in a Delayed owned by
 * m_delayed, cut off halfway over the stolen connection, or never sent. handle raises m_requests
 * before calling answer, which reads it so both log the same request number.
 */
#include "SlpServer.h"

#include <cstring>
#include <iostream>

#include "PositionFinder.h"
#include "ReplyWriter.h"
#include "RequestReader.h"
#include "base/ScopedSource.h"

namespace kivoslp {
namespace {

constexpr const char* kPath = "/slp";
constexpr const char* kContentType = "text/xml; charset=\"UTF-8\"";
// Claims to be XML in the header and is not: what a broken proxy or a
// misrouted request might hand the handset.
constexpr std::string_view kGarbage = "\x89garbage: this is not an XML document }{\x01\xfe\n";

template <typename T>
using ObjectPtr = kivo::CHandle<T, g_object_unref>;

}  // namespace

// An answer held back in slow mode. The message is kept alive here until
// libsoup is done with it; a client that leaves first gets nothing.
struct SlpServer::Delayed {
  SlpServer* server;
  ObjectPtr<SoupServerMessage> message;
  std::string reply;
  kivo::ScopedSource timer;
  gulong finishedHandler = 0;

  ~Delayed() {
    if (finishedHandler != 0) g_signal_handler_disconnect(message.get(), finishedHandler);
  }
};

// A server-header ending in a space makes libsoup append its own product token after this name.
SlpServer::SlpServer(AnswerMode mode, RadioMap map, std::optional<RequestRecorder> recorder,
                     unsigned int delayMs)
    : m_mode(mode),
      m_delayMs(delayMs),
      m_map(std::move(map)),
      m_recorder(std::move(recorder)),
      m_server(SOUP_SERVER(soup_server_new("server-header", "kivo-slp-server ", nullptr))) {
  // this is the handler's user data, so the SlpServer must outlive the handler registration.
  soup_server_add_handler(m_server.get(), kPath, &SlpServer::onRequest, this, nullptr);
}

SlpServer::~SlpServer() {
  // Clearing first runs each Delayed destructor, which disconnects its finished handler while the
  // message is still held. Without that, the disconnect below could call back into a list that is
  // being destroyed.
  m_delayed.clear();
  // Drops the connections of requests still waiting for an answer (silent
  // mode) before the handler's object goes away.
  soup_server_disconnect(m_server.get());
}

std::optional<std::string> SlpServer::listen(const std::string& address, std::uint16_t port,
                                             std::string& error) {
  ObjectPtr<GInetAddress> inet(g_inet_address_new_from_string(address.c_str()));
  if (!inet) {
    error = "not a numeric address: " + address;
    return std::nullopt;
  }
  ObjectPtr<GSocketAddress> socketAddress(g_inet_socket_address_new(inet.get(), port));
  kivo::CHandle<GError, g_error_free> failure;
  if (!soup_server_listen(m_server.get(), socketAddress.get(), SoupServerListenOptions(0),
                          kivo::outParam(failure))) {
    error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + failure->message;
    return std::nullopt;
  }
  // With port 0 the system chose; ask the socket which one. The list is
  // ours to free, the sockets in it stay the server's.
  const kivo::CHandle<GSList, g_slist_free> listeners(soup_server_get_listeners(m_server.get()));
  // If no listener or local address can be read, the requested port is reported.
  std::uint16_t bound = port;
  if (listeners) {
    ObjectPtr<GSocketAddress> local(g_socket_get_local_address(G_SOCKET(listeners->data), nullptr));
    if (local) bound = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local.get()));
  }
  const bool v6 = address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(bound) + kPath;
}

void SlpServer::onRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                          gpointer self) {
  static_cast<SlpServer*>(self)->handle(message, path ? path : "");
}

void SlpServer::handle(SoupServerMessage* message, std::string_view path) {
  // The handler also sees /slp/anything; only /slp itself is the service.
  if (path != kPath) {
    soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  // Any method other than POST gets 405 together with an Allow header naming POST.
  if (std::strcmp(soup_server_message_get_method(message), SOUP_METHOD_POST) != 0) {
    soup_message_headers_append(soup_server_message_get_response_headers(message), "Allow", "POST");
    soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    return;
  }
  // flatten joins the body's chunks into one GBytes. For an empty body the data pointer may be
  // null, so "" stands in to keep the view valid.
  kivo::CHandle<GBytes, g_bytes_unref> bytes(
      soup_message_body_flatten(soup_server_message_get_request_body(message)));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  const std::string_view body(data ? data : "", size);

  // A failure to record is only logged; the request is still answered.
  const unsigned int number = ++m_requests;
  if (m_recorder) {
    std::string error;
    if (!m_recorder->keep(body, error)) std::cerr << "kivo-slp-server: " << error << std::endl;
  }
  // Silent mode still counts and records the request before holding it.
  if (m_mode == AnswerMode::kSilent) {
    // Never unpaused: the connection stays open until the client gives up
    // or the server stops.
    soup_server_message_pause(message);
    std::cerr << "kivo-slp-server: request " << number << ": not answered" << std::endl;
    return;
  }
  // The reply is built before the mode split, so slow and drop carry the map's own answer.
  std::string reply = answer(body);
  if (m_mode == AnswerMode::kSlow) {
    std::cerr << "kivo-slp-server: request " << number << ": held back " << m_delayMs << " ms"
              << std::endl;
    answerLater(message, std::move(reply));
    return;
  }
  if (m_mode == AnswerMode::kDrop) {
    std::cerr << "kivo-slp-server: request " << number << ": dropped halfway" << std::endl;
    answerHalf(message, reply);
    return;
  }
  // SOUP_MEMORY_COPY is needed because reply is a local string that ends when the handler returns.
  soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(message, kContentType, SOUP_MEMORY_COPY, reply.data(),
                                   reply.size());
}

void SlpServer::answerLater(SoupServerMessage* message, std::string reply) {
  // The Delayed holds its own reference to the message and the reply text. Its raw pointer is the
  // user data of both the finished handler and the timer, and m_delayed owns it.
  auto delayed = std::make_unique<Delayed>();
  Delayed* raw = delayed.get();
  raw->server = this;
  raw->message.reset(SOUP_SERVER_MESSAGE(g_object_ref(message)));
  raw->reply = std::move(reply);
  // Pausing before the handler returns keeps libsoup from sending an empty response at once.
  soup_server_message_pause(message);
  // "finished" fires after the late reply is sent or when the client leaves first. Either way the
  // entry is removed from m_delayed, which destroys the Delayed.
  raw->finishedHandler =
      g_signal_connect(message, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
                         auto* done = static_cast<Delayed*>(data);
                         done->server->m_delayed.remove_if(
                             [done](const auto& entry) { return entry.get() == done; });
                       }),
                       raw);
  raw->timer.arm(g_timeout_add(
      m_delayMs,
      [](gpointer data) {
        auto* due = static_cast<Delayed*>(data);
        // Returning G_SOURCE_REMOVE ends the source, so the timer handle is told to forget it
        // first.
        due->timer.forget();
        SoupServerMessage* late = due->message.get();
        soup_server_message_set_status(late, SOUP_STATUS_OK, nullptr);
        soup_server_message_set_response(late, kContentType, SOUP_MEMORY_COPY, due->reply.data(),
                                         due->reply.size());
        // Unpausing lets libsoup send the response set just above.
        soup_server_message_unpause(late);
        return G_SOURCE_REMOVE;
      },
      raw));
  m_delayed.push_back(std::move(delayed));
}

void SlpServer::answerHalf(SoupServerMessage* message, const std::string& reply) {
  // Stealing takes the connection out of libsoup's HTTP handling so raw bytes can be written to
  // it; nothing is sent when no connection comes back.
  const ObjectPtr<GIOStream> stream(soup_server_message_steal_connection(message));
  if (!stream) return;
  // Content-Length states the full size but only the first half follows. A 1000-byte reply sends
  // its headers and 500 bytes, then the stream closes.
  const std::string bytes = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(kContentType) +
                            "\r\nContent-Length: " + std::to_string(reply.size()) + "\r\n\r\n" +
                            reply.substr(0, reply.size() / 2);
  g_output_stream_write_all(g_io_stream_get_output_stream(stream.get()), bytes.data(), bytes.size(),
                            nullptr, nullptr, nullptr);
  g_io_stream_close(stream.get(), nullptr, nullptr);
}

std::string SlpServer::answer(std::string_view body) {
  // This is the number handle has just assigned to the current request.
  const unsigned int number = m_requests;
  auto log = [number](std::string_view what) {
    std::cerr << "kivo-slp-server: request " << number << ": " << what << std::endl;
  };
  // Test modes whose reply does not depend on the request return here without parsing the body;
  // the other modes fall through to the map lookup.
  switch (m_mode) {
    case AnswerMode::kGarbage: log("garbage"); return std::string(kGarbage);
    case AnswerMode::kNotFound:
      log("Server.PositionNotFound");
      return ReplyWriter::status("Server.PositionNotFound");
    case AnswerMode::kHuge: log("16 MiB of text"); return ReplyWriter::huge();
    case AnswerMode::kDeep: log("nested 5000 deep"); return ReplyWriter::deep();
    case AnswerMode::kEntities: log("entities"); return ReplyWriter::entities();
    case AnswerMode::kMap:
    case AnswerMode::kSilent:
    case AnswerMode::kSlow:
    case AnswerMode::kDrop: break;
  }
  // A body the reader cannot use gets status Client.InvalidData, not a not-found reply.
  const auto scan = RequestReader::read(body);
  if (!scan) {
    log("Client.InvalidData");
    return ReplyWriter::status("Client.InvalidData");
  }
  const auto fix = PositionFinder::locate(m_map, *scan);
  if (!fix) {
    log("position not found");
    return ReplyWriter::positionNotFound();
  }
  log("position, tech " + std::to_string(fix->tech));
  return ReplyWriter::position(*fix);
}

}  // namespace kivoslp
