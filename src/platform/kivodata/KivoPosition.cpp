/*
 * Converts a position to and from its text form: a "pos" element carrying every field as an
 * attribute, or a "cep68" element with only coordinates and an optional time stamp. internalize
 * parses into a local object and copies it over this one only on success. readCoordinates reads
 * the attributes both forms share; readPos and readCep68 read the rest and refuse unknown
 * attributes and child content.
 */
#include <chrono>

#include "KivoData.h"
#include "KivoXml.h"

using kivodata::Attributes;

namespace {

constexpr const char* kPosName = "pos";
constexpr const char* kCep68Name = "cep68";

// Coordinates are read into these ranges; anything else is not a position.
constexpr double kMaxLatitude = 90.0;
constexpr double kMaxLongitude = 180.0;

// Each read marks its attribute as known for finish; an unparsable number, or a latitude or
// longitude outside its range, is recorded as a bad value and its setter is skipped, so absent
// fields keep their defaults.
void readCoordinates(Attributes& attributes, KivoPosition& position) {
  if (auto lat = attributes.getDouble("lat", -kMaxLatitude, kMaxLatitude)) {
    position.setLatitude(*lat);
  }
  if (auto lon = attributes.getDouble("lon", -kMaxLongitude, kMaxLongitude)) {
    position.setLongitude(*lon);
  }
  if (auto alt = attributes.getDouble("alt")) position.setAltitude(*alt);
  if (auto altAcc = attributes.getDouble("altAcc")) position.setAltitudeAccuracy(*altAcc);
  if (auto acc = attributes.getDouble("acc")) position.setHorizontalAccuracy(*acc);
  if (auto tech = attributes.get<std::uint32_t>("tech")) position.setTechnologyMask(*tech);
}

}  // namespace

int KivoPosition::externalize(std::string& out) const {
  out.clear();
  // attrDouble leaves out non-finite doubles, while every integer field is written, so datum,
  // tech, type, ver, ts and usec always appear.
  kivodata::Tag tag(out, 0, kPosName);
  tag.attrDouble("lat", m_latitude);
  tag.attrDouble("lon", m_longitude);
  tag.attrDouble("alt", m_altitude);
  tag.attrDouble("altAcc", m_altitudeAccuracy);
  tag.attrDouble("acc", m_horizontalAccuracy);
  tag.attr("datum", m_datumId);
  tag.attr("tech", m_technologyMask);
  tag.attr("type", m_type);
  tag.attr("ver", m_version);
  tag.attr("ts", m_timestamp);
  tag.attr("usec", m_timestampMicroseconds);
  tag.closeOpen();
  // Saved positions are split at their end tags, so one is always written.
  out += "</";
  out += kPosName;
  out += '>';
  return KIVO_DATA_OK;
}

int KivoPosition::internalize(const std::string& text) {
  kivodata::XmlDocPtr doc = kivodata::parseDocument(text);
  if (!doc) return KIVO_DATA_NOT_WELL_FORMED;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) return KIVO_DATA_NOT_WELL_FORMED;
  KivoPosition fresh;
  // A root named neither "pos" nor "cep68" keeps this result.
  int rc = KIVO_DATA_UNKNOWN_ELEMENT;
  if (kivodata::hasName(root, kPosName)) rc = fresh.readPos(root);
  if (kivodata::hasName(root, kCep68Name)) rc = fresh.readCep68(root);
  if (rc == KIVO_DATA_OK) *this = fresh;
  return rc;
}

int KivoPosition::readPos(const xmlNode* node) {
  Attributes attributes(node);
  readCoordinates(attributes, *this);
  if (auto datum = attributes.get<std::uint32_t>("datum")) m_datumId = *datum;
  if (auto type = attributes.get<std::uint32_t>("type")) m_type = *type;
  if (auto ver = attributes.get<std::uint32_t>("ver")) m_version = *ver;
  if (auto ts = attributes.get<std::uint32_t>("ts")) m_timestamp = *ts;
  if (auto usec = attributes.get<std::uint32_t>("usec")) m_timestampMicroseconds = *usec;
  // Attributes are checked before children, so a bad value is reported even when the element also
  // has content.
  if (int rc = attributes.finish(); rc != KIVO_DATA_OK) return rc;
  return kivodata::expectNoChildren(node);
}

int KivoPosition::readCep68(const xmlNode* node) {
  Attributes attributes(node);
  readCoordinates(attributes, *this);
  // Only ts and usec are taken besides the coordinates, so a cep68 that carries datum, type or ver
  // fails finish as an unknown attribute.
  auto ts = attributes.get<std::uint32_t>("ts");
  auto usec = attributes.get<std::uint32_t>("usec");
  if (int rc = attributes.finish(); rc != KIVO_DATA_OK) return rc;
  if (int rc = kivodata::expectNoChildren(node); rc != KIVO_DATA_OK) return rc;
  if (ts) {
    m_timestamp = *ts;
    m_timestampMicroseconds = usec.value_or(0);
  } else {
    // The server's answer is a fresh fix: it is as old as its arrival.
    auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // For example, 5,000,250 microseconds since the epoch give 5 seconds and 250000 microseconds.
    m_timestamp = static_cast<std::uint32_t>(now.count() / 1000000);
    m_timestampMicroseconds = static_cast<std::uint32_t>(now.count() % 1000000);
  }
  return KIVO_DATA_OK;
}
