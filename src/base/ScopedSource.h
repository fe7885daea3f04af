// ScopedSource: owns one GLib source id of the default main context. Arming
// it again, reset() and destruction remove the source that is still
// attached; a callback that ends its own source (returns G_SOURCE_REMOVE)
// calls forget() first, so that the id is not removed a second time.
#pragma once

#include <glib.h>

namespace kivo {

class ScopedSource {
 public:
  ScopedSource() = default;
  explicit ScopedSource(guint id) : m_id(id) {}
  ~ScopedSource() { reset(); }
  ScopedSource(const ScopedSource&) = delete;
  ScopedSource& operator=(const ScopedSource&) = delete;
  ScopedSource(ScopedSource&& other) noexcept : m_id(other.m_id) { other.m_id = 0; }
  ScopedSource& operator=(ScopedSource&& other) noexcept {
    if (this != &other) {
      reset();
      m_id = other.m_id;
      other.m_id = 0;
    }
    return *this;
  }

  // Takes id, removing the source held before.
  void arm(guint id) {
    reset();
    m_id = id;
  }
  // Removes the source if one is held.
  void reset() {
    if (m_id != 0) g_source_remove(m_id);
    m_id = 0;
  }
  // The source has ended by itself: drop the id without removing it.
  void forget() { m_id = 0; }

  guint id() const { return m_id; }
  bool active() const { return m_id != 0; }
  explicit operator bool() const { return m_id != 0; }

 private:
  guint m_id = 0;
};

}  // namespace kivo
