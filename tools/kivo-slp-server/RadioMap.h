// The server's radio map: where each known access point and cell is, read
// from a CSV file with the header kind,key,lat,lon,acc.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kivoslp {

struct MapPosition {
  double latitude = 0;   // degrees
  double longitude = 0;  // degrees
  double accuracy = 0;   // metres, radius
};

class RadioMap {
 public:
  // Reads the file; nothing, with the file name and line in error, when it
  // cannot be read or any line is wrong. A map that lies quietly about one
  // row would only show up later as a wrong position.
  static std::optional<RadioMap> load(const std::string& path, std::string& error);

  // Keys in the form the request reader produces: lower-case MAC text, and
  // cell keys with unpadded decimal fields.
  const MapPosition* findWlan(const std::string& mac) const;
  const MapPosition* findCell(const std::string& key) const;

  // "g244:05:1234:5678" -> "g244:5:1234:5678"; empty when it is no cell key.
  static std::string canonicalCellKey(std::string_view key);

 private:
  bool add(std::string_view kind, std::string_view key, const MapPosition& position,
           std::string& error);

  std::unordered_map<std::string, MapPosition> m_wlan;
  std::unordered_map<std::string, MapPosition> m_cells;
};

}  // namespace kivoslp
