/*
 * Adapts C++ callables to GDBus's C callbacks: each callable is moved to the heap, passed as user
 * data and called from a static function.
 */
#include "BusCall.h"

#include "base/CHandle.h"

namespace kivoradio {
namespace {

// A radio service that does not answer within this is treated as failed.
constexpr int kCallTimeoutMs = 10000;

void onReply(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership of the BusReply that callAsync allocated, so it is freed after this single
  // call.
  std::unique_ptr<BusReply> done(static_cast<BusReply*>(data));
  kivo::CHandle<GError, g_error_free> error;
  kivo::CHandle<GVariant, g_variant_unref> reply(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, kivo::outParam(error)));
  (*done)(reply.get(), error.get());
}

void onSignal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
              GVariant* parameters, gpointer data) {
  (*static_cast<BusSignal*>(data))(path, parameters);
}

void freeSignal(gpointer data) {
  delete static_cast<BusSignal*>(data);
}

}  // namespace

void callAsync(GDBusConnection* connection, const char* service, const char* path,
               const char* interface, const char* method, GVariant* params,
               const GVariantType* replyType, BusReply done) {
  // With NO_AUTO_START the bus does not start a service that is not running; a call without an
  // answer within 10 s fails through the same callback.
  g_dbus_connection_call(connection, service, path, interface, method, params, replyType,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, onReply,
                         new BusReply(std::move(done)));
}

guint subscribe(GDBusConnection* connection, const char* sender, const char* interface,
                const char* member, const char* arg0, BusSignal handler) {
  // A null object path matches signals from every path; freeSignal deletes the handler once GDBus
  // drops the subscription.
  return g_dbus_connection_signal_subscribe(connection, sender, interface, member, nullptr, arg0,
                                            G_DBUS_SIGNAL_FLAGS_NONE, onSignal,
                                            new BusSignal(std::move(handler)), freeSignal);
}

}  // namespace kivoradio
