// Reads an SLP-POS request document into what the server looks up: the
// access points heard, with their received power, and the serving cell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivoslp {

struct HeardAccessPoint {
  std::string mac;  // lower-case MAC text
  int powerRx = 0;  // dBm
};

struct ServingCell {
  // Cache-style cell key; empty when the handset sent the cell at a coarser
  // level (country, operator, location area) or without a full identity.
  std::string key;
  bool neighboursMeasured = false;
};

struct ScanReport {
  std::vector<HeardAccessPoint> accessPoints;
  std::optional<ServingCell> servingCell;  // the first cell element
};

class RequestReader {
 public:
  // Nothing when the body is not a request document this server can read:
  // not well-formed, carrying a DOCTYPE, of another shape, or with a value
  // that the lookup depends on out of form or range.
  static std::optional<ScanReport> read(std::string_view body);
};

}  // namespace kivoslp
