// Asynchronous GDBus calls and signal subscriptions that take a C++
// callable. They answer on the thread-default main context of the caller:
// in this library, always the library's own thread. Internal to the library.
#pragma once

#include <gio/gio.h>

#include <functional>

namespace kivoradio {

// reply is null when the call failed; error is then set.
using BusReply = std::function<void(GVariant* reply, const GError* error)>;

// Calls method; params may be a floating reference (it is consumed) or null.
void callAsync(GDBusConnection* connection, const char* service, const char* path,
               const char* interface, const char* method, GVariant* params,
               const GVariantType* replyType, BusReply done);

// Every matching signal reaches handler(path, parameters) until the
// connection is gone or the returned id is unsubscribed.
using BusSignal = std::function<void(const char* path, GVariant* parameters)>;
guint subscribe(GDBusConnection* connection, const char* sender, const char* interface,
                const char* member, const char* arg0, BusSignal handler);

}  // namespace kivoradio
