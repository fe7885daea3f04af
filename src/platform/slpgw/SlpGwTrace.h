// The gateway's own trace: one line per event, appended to the file named by
// SLPGWAPI_TRACEFILE when it is set. The daemon sets that variable at run
// time, so it is looked up for every line rather than once.
#pragma once

#include <sstream>
#include <string>

namespace slpgw {

class SlpGwTrace {
 public:
  SlpGwTrace() = default;
  ~SlpGwTrace();
  SlpGwTrace(const SlpGwTrace&) = delete;
  SlpGwTrace& operator=(const SlpGwTrace&) = delete;

  template <typename T>
  SlpGwTrace& operator<<(const T& value) {
    m_text << value;
    return *this;
  }

 private:
  std::ostringstream m_text;
};

}  // namespace slpgw
