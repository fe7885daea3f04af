// Reading an org.freedesktop.DBus.ObjectManager answer, and the clocks that
// radio services stamp their data with. Internal to the library.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <string>

#include "base/CHandle.h"

namespace kivoradio {

using Variant = kivo::CHandle<GVariant, g_variant_unref>;

// GetManagedObjects' answer, (a{oa{sa{sv}}}), by object path: each object's
// properties of one interface (a{sv}); objects without it are left out.
std::map<std::string, Variant> objectsWith(GVariant* answer, const char* interface);

// A property out of a{sv}, or null.
Variant property(GVariant* properties, const char* name, const GVariantType* type);

// Now, in seconds since the epoch and on CLOCK_BOOTTIME (milliseconds).
std::int64_t epochSeconds();
std::int64_t bootMillis();

}  // namespace kivoradio
