// CHandle: a std::unique_ptr that frees a C library's object with that
// library's own function, named once at the point of use:
//
//   CHandle<xmlDoc, xmlFreeDoc> doc(xmlReadMemory(...));
//   CHandle<GError, g_error_free> error;
//
// Every C handle in kivod, its platform libraries and its tools is owned this
// way, so no error path frees or unrefs anything by hand.
#pragma once

#include <memory>

namespace kivo {

// Calls Free on a non-null pointer. Free may take its argument as any
// pointer type the handle converts to (g_free takes a gpointer).
template <auto Free>
struct CFree {
  template <typename T>
  void operator()(T* pointer) const {
    if (pointer != nullptr) Free(pointer);
  }
};

template <typename T, auto Free>
using CHandle = std::unique_ptr<T, CFree<Free>>;

// The address of a handle's pointer for C functions that hand a new object
// out through an out-parameter (GError**, gchar**): the old object is freed
// first.
template <typename T, typename D>
class OutParam {
 public:
  explicit OutParam(std::unique_ptr<T, D>& owner) : m_owner(owner) {}
  ~OutParam() { m_owner.reset(m_raw); }
  OutParam(const OutParam&) = delete;
  OutParam& operator=(const OutParam&) = delete;
  operator T**() { return &m_raw; }

 private:
  std::unique_ptr<T, D>& m_owner;
  T* m_raw = nullptr;
};

template <typename T, typename D>
OutParam<T, D> outParam(std::unique_ptr<T, D>& owner) {
  return OutParam<T, D>(owner);
}

}  // namespace kivo
