// The promise every text form of the data library keeps: what it writes,
// it reads back to the very same text.
#pragma once

#include <string>

#include "FuzzSupport.h"
#include "KivoData.h"

namespace kivofuzz {

// Writes value, reads the text into a fresh Value and expects the same text
// again; gives the text written.
template <typename Value>
std::string expectReadsBack(const Value& value) {
  std::string written;
  value.externalize(written);
  Value reread;
  expect(reread.internalize(written) == KIVO_DATA_OK, "the written text reads", written);
  std::string rewritten;
  reread.externalize(rewritten);
  expect(rewritten == written, "the written text reads back the same", written + "\n" + rewritten);
  return written;
}

}  // namespace kivofuzz
