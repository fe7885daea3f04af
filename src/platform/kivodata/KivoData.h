// Measurement and position data library: the positions that kivod hands out
// and the radio measurements they are computed from (cells and WLAN access
// points), each with an XML text form used on D-Bus, in the cache file and in
// the last-known-positions file.
//
// Unset values: 0xFF in 8-bit fields, 0xFFFF in 16-bit fields, 0xFFFFFFFF in
// 32-bit cell identities, NaN in coordinates, or a clear set flag where a
// field has one. Unset fields are left out of the text form.
//
// Every internalize returns 0 on success and one of the KivoDataError values
// otherwise; on failure the object is left as it was. The text is untrusted:
// no DTD is read, no entity is expanded, nothing is fetched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _xmlNode;

inline constexpr std::uint8_t KIVO_UNSET_8 = 0xFF;
inline constexpr std::uint16_t KIVO_UNSET_16 = 0xFFFF;
inline constexpr std::uint32_t KIVO_UNSET_32 = 0xFFFFFFFF;

// Results of internalize.
enum KivoDataError : int {
  KIVO_DATA_OK = 0,
  KIVO_DATA_NOT_WELL_FORMED = 1,  // not XML, or a DTD, or text where none belongs
  KIVO_DATA_UNKNOWN_ELEMENT = 2,  // includes the wrong root element
  KIVO_DATA_UNKNOWN_ATTRIBUTE = 3,
  KIVO_DATA_BAD_VALUE = 4,  // a number or MAC that does not fit its field
};

// Values of KivoObservationElement::elementId.
enum KivoElementId : unsigned int {
  KIVO_ELEMENT_GSM = 1,
  KIVO_ELEMENT_WCDMA = 2,
  KIVO_ELEMENT_TDSCDMA = 3,
  KIVO_ELEMENT_WLAN = 4,
};

// A WLAN MAC address of up to 8 bytes, each with its own set flag. A 48-bit
// address lives in byte indices 2 to 7, a 64-bit one in 0 to 7, so the width
// is told by where the bytes are: any byte at index 0 or 1 makes a 64-bit
// address, otherwise any set byte makes a 48-bit one. Whether all bytes of
// that width are set is a separate question (isComplete).
class KivoWlanMacAddress {
 public:
  static constexpr unsigned int kBytes = 8;

  // Indices of 8 and above are ignored; macByte gives 0 for them and for
  // bytes that are not set.
  void setMacByte(unsigned int index, std::uint8_t value);
  std::uint8_t macByte(unsigned int index) const;
  bool isByteSet(unsigned int index) const;
  void clear();

  bool is48Bit() const;
  bool is64Bit() const;
  // Every byte of its width is set, so the address has a text form.
  bool isComplete() const;

  // "00:1c:f0:5f:d8:99" (6 groups, stored at 2..7) or 8 groups (0..7);
  // either case of hex digit. Nothing for any other shape.
  static std::optional<KivoWlanMacAddress> fromString(std::string_view text);
  // Lower-case text of a complete address; empty otherwise.
  std::string toString() const;

  bool operator==(const KivoWlanMacAddress&) const = default;

 private:
  std::uint8_t m_bytes[kBytes] = {};
  std::uint8_t m_setMask = 0;  // bit i: byte i is set
};

// Base of every measurement element. Elements are copied through clone so
// that lists can hold any kind.
class KivoObservationElement {
 public:
  virtual ~KivoObservationElement() = default;

  virtual unsigned int elementId() const = 0;
  virtual std::unique_ptr<KivoObservationElement> clone() const = 0;

  // Seconds since the epoch.
  std::uint32_t timestamp() const { return m_timestamp; }
  void setTimestamp(std::uint32_t seconds) { m_timestamp = seconds; }

  // The element's own text form, for instance "<gCell .../>".
  int externalize(std::string& out) const;
  virtual int internalize(const std::string& text) = 0;

 protected:
  friend class KivoMeasurements;

  // Writes the element indented by depth levels, without a final line break.
  virtual void writeText(std::string& out, int depth) const = 0;
  // Reads a parsed node of the element's own name into a fresh element.
  virtual int readNode(const _xmlNode* node) = 0;

  KivoObservationElement() = default;
  KivoObservationElement(const KivoObservationElement&) = default;
  KivoObservationElement& operator=(const KivoObservationElement&) = default;

 private:
  std::uint32_t m_timestamp = 0;
};

// The parts that the three cell kinds share: country, network and location
// area, and a count of neighbour cells.
class KivoCellElement : public KivoObservationElement {
 public:
  std::uint16_t countryCode() const { return m_countryCode; }
  void setCountryCode(std::uint16_t mcc) { m_countryCode = mcc; }
  std::uint16_t networkId() const { return m_networkId; }
  void setNetworkId(std::uint16_t mnc) { m_networkId = mnc; }
  std::uint16_t locationAreaCode() const { return m_locationAreaCode; }
  bool isLocationAreaCodeSet() const { return m_locationAreaCodeSet; }
  void setLocationAreaCode(std::uint16_t lac) {
    m_locationAreaCode = lac;
    m_locationAreaCodeSet = true;
  }
  void clearLocationAreaCode() {
    m_locationAreaCode = KIVO_UNSET_16;
    m_locationAreaCodeSet = false;
  }

  virtual std::size_t neighbourCellCount() const = 0;

 protected:
  KivoCellElement() = default;
  KivoCellElement(const KivoCellElement&) = default;
  KivoCellElement& operator=(const KivoCellElement&) = default;

 private:
  std::uint16_t m_countryCode = KIVO_UNSET_16;
  std::uint16_t m_networkId = KIVO_UNSET_16;
  std::uint16_t m_locationAreaCode = KIVO_UNSET_16;
  bool m_locationAreaCodeSet = false;
};

// A measured GSM neighbour ("nmr"), known to callers as
// KivoElementGSM::NeighbourCell.
struct KivoGsmNeighbourCell {
  KivoGsmNeighbourCell() = default;
  KivoGsmNeighbourCell(std::uint16_t bcch, std::uint8_t bsic, std::uint8_t rxLev)
      : frequency(bcch), color(bsic), powerRx(rxLev) {}

  void setCellId(std::uint16_t cid) {
    cellId = cid;
    cellIdSet = true;
  }
  void setLocationAreaCode(std::uint16_t lac) {
    locationAreaCode = lac;
    locationAreaCodeSet = true;
  }

  std::uint16_t frequency = KIVO_UNSET_16;  // BCCH
  std::uint8_t color = KIVO_UNSET_8;        // BSIC
  std::uint8_t powerRx = KIVO_UNSET_8;
  std::uint16_t cellId = KIVO_UNSET_16;
  bool cellIdSet = false;
  std::uint16_t locationAreaCode = KIVO_UNSET_16;
  bool locationAreaCodeSet = false;

  bool operator==(const KivoGsmNeighbourCell&) const = default;
};

// A measured WCDMA neighbour ("nmr"), known to callers as
// KivoElementWCDMA::NeighbourCell; a plain record.
struct KivoWcdmaNeighbourCell {
  KivoWcdmaNeighbourCell() = default;
  KivoWcdmaNeighbourCell(std::uint32_t ucId, std::uint16_t primaryScramblingCode,
                         std::uint16_t uarfcnDl, std::uint8_t carrierRssi, std::uint8_t cpichEcN0,
                         std::uint8_t cpichRscp, std::uint8_t pathloss)
      : ucId(ucId),
        primaryScramblingCode(primaryScramblingCode),
        uarfcnDl(uarfcnDl),
        carrierRssi(carrierRssi),
        cpichEcN0(cpichEcN0),
        cpichRscp(cpichRscp),
        pathloss(pathloss) {}

  std::uint32_t ucId = KIVO_UNSET_32;
  std::uint16_t primaryScramblingCode = KIVO_UNSET_16;
  std::uint16_t uarfcnDl = KIVO_UNSET_16;
  std::uint8_t carrierRssi = KIVO_UNSET_8;
  std::uint8_t cpichEcN0 = KIVO_UNSET_8;
  std::uint8_t cpichRscp = KIVO_UNSET_8;
  std::uint8_t pathloss = KIVO_UNSET_8;

  bool operator==(const KivoWcdmaNeighbourCell&) const = default;
};

// A measured TD-SCDMA neighbour ("nmr"), known to callers as
// KivoElementTDSCDMA::NeighbourCell. The cache compares neighbours by the
// first field and the one at byte 8, so the layout is fixed.
struct KivoTdscdmaNeighbourCell {
  KivoTdscdmaNeighbourCell() = default;
  KivoTdscdmaNeighbourCell(std::uint16_t uarfcn, std::uint32_t ucId, std::uint8_t cellParameterId,
                           std::uint8_t rscp, std::uint8_t pathloss)
      : uarfcn(uarfcn),
        ucId(ucId),
        cellParameterId(cellParameterId),
        rscp(rscp),
        pathloss(pathloss) {}

  std::uint16_t uarfcn = KIVO_UNSET_16;
  std::uint32_t ucId = KIVO_UNSET_32;
  std::uint8_t cellParameterId = KIVO_UNSET_8;
  std::uint8_t rscp = KIVO_UNSET_8;
  std::uint8_t pathloss = KIVO_UNSET_8;

  bool operator==(const KivoTdscdmaNeighbourCell&) const = default;
};

// What every cell kind does the same way: it keeps its neighbours in the
// order they were measured, copies itself through clone, and has a text form
// of the cell's attributes (identity, the kind's own fields, "ts") followed
// by one "nmr" line per neighbour. Cell is the kind itself; its element name
// and the attributes of its own fields and of a neighbour live in
// KivoElements.cpp, where the three kinds are instantiated.
template <class Cell, class Neighbour>
class KivoCellWithNeighbours : public KivoCellElement {
 public:
  using NeighbourCell = Neighbour;

  std::unique_ptr<KivoObservationElement> clone() const override {
    return std::make_unique<Cell>(static_cast<const Cell&>(*this));
  }

  std::size_t neighbourCellCount() const override { return m_neighbours.size(); }
  // Nothing past the end.
  const NeighbourCell* neighbourCell(std::size_t index) const {
    return index < m_neighbours.size() ? &m_neighbours[index] : nullptr;
  }
  const std::vector<NeighbourCell>& neighbourCells() const { return m_neighbours; }
  void appendNeighbourCell(const NeighbourCell& cell) { m_neighbours.push_back(cell); }

  int internalize(const std::string& text) override;

 protected:
  void writeText(std::string& out, int depth) const override;
  int readNode(const _xmlNode* node) override;

  KivoCellWithNeighbours() = default;
  KivoCellWithNeighbours(const KivoCellWithNeighbours&) = default;
  KivoCellWithNeighbours& operator=(const KivoCellWithNeighbours&) = default;
  // The neighbours move along when a freshly read cell replaces an old one.
  KivoCellWithNeighbours(KivoCellWithNeighbours&&) = default;
  KivoCellWithNeighbours& operator=(KivoCellWithNeighbours&&) = default;

 private:
  std::vector<NeighbourCell> m_neighbours;
};

// GSM serving cell ("gCell").
class KivoElementGSM : public KivoCellWithNeighbours<KivoElementGSM, KivoGsmNeighbourCell> {
 public:
  unsigned int elementId() const override { return KIVO_ELEMENT_GSM; }

  std::uint16_t cellId() const { return m_cellId; }
  bool isCellIdSet() const { return m_cellIdSet; }
  void setCellId(std::uint16_t cid) {
    m_cellId = cid;
    m_cellIdSet = true;
  }
  void clearCellId() {
    m_cellId = KIVO_UNSET_16;
    m_cellIdSet = false;
  }
  std::uint8_t powerRx() const { return m_powerRx; }
  void setPowerRx(std::uint8_t rxLev) { m_powerRx = rxLev; }
  std::uint8_t timingAdvance() const { return m_timingAdvance; }
  bool isTimingAdvanceSet() const { return m_timingAdvanceSet; }
  void setTimingAdvance(std::uint8_t ta) {
    m_timingAdvance = ta;
    m_timingAdvanceSet = true;
  }
  void clearTimingAdvance() {
    m_timingAdvance = KIVO_UNSET_8;
    m_timingAdvanceSet = false;
  }

 private:
  std::uint16_t m_cellId = KIVO_UNSET_16;
  bool m_cellIdSet = false;
  std::uint8_t m_powerRx = KIVO_UNSET_8;
  std::uint8_t m_timingAdvance = KIVO_UNSET_8;
  bool m_timingAdvanceSet = false;
};

// WCDMA (UTRA-FDD) serving cell ("wCell").
class KivoElementWCDMA : public KivoCellWithNeighbours<KivoElementWCDMA, KivoWcdmaNeighbourCell> {
 public:
  unsigned int elementId() const override { return KIVO_ELEMENT_WCDMA; }

  std::uint32_t ucId() const { return m_ucId; }
  void setUcId(std::uint32_t ucid) { m_ucId = ucid; }

 private:
  std::uint32_t m_ucId = KIVO_UNSET_32;
};

// TD-SCDMA (UTRA-TDD) serving cell ("utra-tddCMR").
class KivoElementTDSCDMA
    : public KivoCellWithNeighbours<KivoElementTDSCDMA, KivoTdscdmaNeighbourCell> {
 public:
  unsigned int elementId() const override { return KIVO_ELEMENT_TDSCDMA; }

  std::uint32_t ucId() const { return m_ucId; }
  void setUcId(std::uint32_t ucid) { m_ucId = ucid; }

 private:
  std::uint32_t m_ucId = KIVO_UNSET_32;
};

// The text forms are instantiated once, in KivoElements.cpp.
extern template class KivoCellWithNeighbours<KivoElementGSM, KivoGsmNeighbourCell>;
extern template class KivoCellWithNeighbours<KivoElementWCDMA, KivoWcdmaNeighbourCell>;
extern template class KivoCellWithNeighbours<KivoElementTDSCDMA, KivoTdscdmaNeighbourCell>;

// One WLAN access point heard in a scan ("wlan").
class KivoElementWLAN : public KivoObservationElement {
 public:
  // Longest valid hardware description.
  static constexpr std::size_t kMaxHwInfo = 64;

  unsigned int elementId() const override { return KIVO_ELEMENT_WLAN; }
  std::unique_ptr<KivoObservationElement> clone() const override;

  const KivoWlanMacAddress& mac() const { return m_mac; }
  void setMac(const KivoWlanMacAddress& mac) { m_mac = mac; }

  std::int8_t powerRx() const { return m_powerRx; }
  bool isPowerRxSet() const { return m_powerRxSet; }
  void setPowerRx(std::int8_t dbm) {
    m_powerRx = dbm;
    m_powerRxSet = true;
  }
  std::uint8_t powerTx() const { return m_powerTx; }
  bool isPowerTxSet() const { return m_powerTxSet; }
  void setPowerTx(std::uint8_t power) {
    m_powerTx = power;
    m_powerTxSet = true;
  }
  std::uint8_t rssi() const { return m_rssi; }
  bool isRssiSet() const { return m_rssiSet; }
  void setRssi(std::uint8_t rssi) {
    m_rssi = rssi;
    m_rssiSet = true;
  }

  // Fills out with the stored description (possibly empty) and returns 0;
  // non-zero when the stored text is longer than kMaxHwInfo or holds
  // anything but printable ASCII. out is filled either way.
  int hwInfo(std::string& out) const;
  // Stores any text; hwInfo reports whether it is valid.
  void setHwInfo(const std::string& text) { m_hwInfo = text; }

  int internalize(const std::string& text) override;

 protected:
  void writeText(std::string& out, int depth) const override;
  int readNode(const _xmlNode* node) override;

 private:
  KivoWlanMacAddress m_mac;
  std::int8_t m_powerRx = 0;
  bool m_powerRxSet = false;
  std::uint8_t m_powerTx = KIVO_UNSET_8;
  bool m_powerTxSet = false;
  std::uint8_t m_rssi = KIVO_UNSET_8;
  bool m_rssiSet = false;
  std::string m_hwInfo;
};

// An ordered list of measurement elements that owns them ("measurements").
class KivoMeasurements {
 public:
  KivoMeasurements() = default;
  KivoMeasurements(const KivoMeasurements& other);
  KivoMeasurements& operator=(const KivoMeasurements& other);
  KivoMeasurements(KivoMeasurements&&) noexcept = default;
  KivoMeasurements& operator=(KivoMeasurements&&) noexcept = default;
  ~KivoMeasurements() = default;

  std::size_t count() const { return m_elements.size(); }
  // The list keeps ownership; nothing past the end.
  KivoObservationElement* element(std::size_t index);
  const KivoObservationElement* element(std::size_t index) const;
  // Takes ownership of a heap element; a null element is not stored.
  void append(KivoObservationElement* element);
  void append(std::unique_ptr<KivoObservationElement> element);
  void clear() { m_elements.clear(); }

  int externalize(std::string& out) const;
  // Replaces the whole list.
  int internalize(const std::string& text);

 private:
  std::vector<std::unique_ptr<KivoObservationElement>> m_elements;
};

// A position ("pos"). Reading also takes the location server's "cep68"
// element; one without "ts" is stamped with the current time.
class KivoPosition {
 public:
  // Degrees; NaN when the position has no coordinates.
  double latitude() const { return m_latitude; }
  void setLatitude(double degrees) { m_latitude = degrees; }
  double longitude() const { return m_longitude; }
  void setLongitude(double degrees) { m_longitude = degrees; }
  // Metres; NaN when unknown.
  double altitude() const { return m_altitude; }
  void setAltitude(double metres) { m_altitude = metres; }
  double altitudeAccuracy() const { return m_altitudeAccuracy; }
  void setAltitudeAccuracy(double metres) { m_altitudeAccuracy = metres; }
  // Radius in metres; NaN when unknown.
  double horizontalAccuracy() const { return m_horizontalAccuracy; }
  void setHorizontalAccuracy(double metres) { m_horizontalAccuracy = metres; }

  std::uint32_t datumId() const { return m_datumId; }
  void setDatumId(std::uint32_t datum) { m_datumId = datum; }
  std::uint32_t technologyMask() const { return m_technologyMask; }
  void setTechnologyMask(std::uint32_t mask) { m_technologyMask = mask; }
  std::uint32_t type() const { return m_type; }
  void setType(std::uint32_t type) { m_type = type; }
  std::uint32_t version() const { return m_version; }
  void setVersion(std::uint32_t version) { m_version = version; }

  std::uint32_t timestamp() const { return m_timestamp; }
  void setTimestamp(std::uint32_t seconds) { m_timestamp = seconds; }
  std::uint32_t timestampMicroseconds() const { return m_timestampMicroseconds; }
  void setTimestampMicroseconds(std::uint32_t usec) { m_timestampMicroseconds = usec; }

  // Always ends in "</pos>".
  int externalize(std::string& out) const;
  // Replaces every field.
  int internalize(const std::string& text);

 private:
  int readPos(const _xmlNode* node);
  int readCep68(const _xmlNode* node);

  double m_latitude = kNaN;
  double m_longitude = kNaN;
  double m_altitude = kNaN;
  double m_altitudeAccuracy = kNaN;
  double m_horizontalAccuracy = kNaN;
  std::uint32_t m_datumId = 0;
  std::uint32_t m_technologyMask = 0;
  std::uint32_t m_type = 0;
  std::uint32_t m_version = 0;
  std::uint32_t m_timestamp = 0;
  std::uint32_t m_timestampMicroseconds = 0;

  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
};
