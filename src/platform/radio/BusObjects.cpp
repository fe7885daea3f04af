/*
 * Unpacks ObjectManager answers into per-object property dictionaries and reads two clocks.
 */
#include "BusObjects.h"

#include <ctime>

namespace kivoradio {

std::map<std::string, Variant> objectsWith(GVariant* answer, const char* interface) {
  std::map<std::string, Variant> found;
  if (answer == nullptr || !g_variant_is_of_type(answer, G_VARIANT_TYPE("(a{oa{sa{sv}}})"))) {
    return found;
  }
  Variant objects(g_variant_get_child_value(answer, 0));
  GVariantIter iter;
  g_variant_iter_init(&iter, objects.get());
  const gchar* path = nullptr;
  GVariant* interfaces = nullptr;
  // Each interfaces value is a new reference that held releases at the end of the pass; path
  // points into objects and is copied into the map key.
  while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    Variant held(interfaces);
    // Objects without the interface, or with it under another type, give null and are skipped.
    GVariant* properties = g_variant_lookup_value(interfaces, interface, G_VARIANT_TYPE_VARDICT);
    if (properties != nullptr) found.emplace(path, Variant(properties));
  }
  return found;
}

Variant property(GVariant* properties, const char* name, const GVariantType* type) {
  if (properties == nullptr || !g_variant_is_of_type(properties, G_VARIANT_TYPE_VARDICT)) {
    return nullptr;
  }
  return Variant(g_variant_lookup_value(properties, name, type));
}

std::int64_t epochSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

std::int64_t bootMillis() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  // CLOCK_BOOTTIME keeps counting during suspend; for example, 12 s and 345678901 ns give 12345
  // ms.
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace kivoradio
