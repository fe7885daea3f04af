/*
 * Keeps an ordered list of owned observation elements and converts it to and from a "measurements"
 * text form. Copies clone each element, so two objects never share one. internalize builds a new
 * list in a local object from the child elements and replaces the current list only when every
 * child was read.
 */
#include <cstring>

#include "KivoData.h"
#include "KivoXml.h"

namespace {

constexpr const char* kMeasurementsName = "measurements";

// A fresh element of the kind that the text form names this way.
std::unique_ptr<KivoObservationElement> elementNamed(const xmlNode* node) {
  if (kivodata::hasName(node, "wlan")) return std::make_unique<KivoElementWLAN>();
  if (kivodata::hasName(node, "gCell")) return std::make_unique<KivoElementGSM>();
  if (kivodata::hasName(node, "wCell")) return std::make_unique<KivoElementWCDMA>();
  if (kivodata::hasName(node, "utra-tddCMR")) return std::make_unique<KivoElementTDSCDMA>();
  // Any other name gives null, which internalize reports as an unknown element.
  return nullptr;
}

}  // namespace

KivoMeasurements::KivoMeasurements(const KivoMeasurements& other) {
  m_elements.reserve(other.m_elements.size());
  for (const auto& element : other.m_elements) m_elements.push_back(element->clone());
}

KivoMeasurements& KivoMeasurements::operator=(const KivoMeasurements& other) {
  // Reuses the copy constructor for the deep copy, then moves the result in.
  if (this != &other) *this = KivoMeasurements(other);
  return *this;
}

KivoObservationElement* KivoMeasurements::element(std::size_t index) {
  return index < m_elements.size() ? m_elements[index].get() : nullptr;
}

const KivoObservationElement* KivoMeasurements::element(std::size_t index) const {
  return index < m_elements.size() ? m_elements[index].get() : nullptr;
}

void KivoMeasurements::append(KivoObservationElement* element) {
  append(std::unique_ptr<KivoObservationElement>(element));
}

void KivoMeasurements::append(std::unique_ptr<KivoObservationElement> element) {
  // A null element is dropped, so every stored pointer is non-null, which externalize and the copy
  // constructor rely on when they dereference it.
  if (element) m_elements.push_back(std::move(element));
}

int KivoMeasurements::externalize(std::string& out) const {
  out.clear();  // not out = "<": GCC 12 warns falsely (-Wrestrict) on that
  out += '<';
  out += kMeasurementsName;
  out += '>';
  for (const auto& element : m_elements) {
    out += '\n';
    element->writeText(out, 1);
  }
  // An empty list gives "<measurements></measurements>" on one line; otherwise the end tag goes on
  // its own line after the last element.
  if (m_elements.empty()) {
    out += "</";
    out += kMeasurementsName;
    out += '>';
  } else {
    kivodata::writeEndTag(out, 0, kMeasurementsName);
  }
  return KIVO_DATA_OK;
}

int KivoMeasurements::internalize(const std::string& text) {
  return kivodata::readRoot(text, kMeasurementsName, [this](const xmlNode* root) {
    if (int rc = kivodata::Attributes(root).finish(); rc != KIVO_DATA_OK) return rc;
    KivoMeasurements fresh;
    int rc = kivodata::forEachChildElement(root, [&fresh](const xmlNode* child) -> int {
      std::unique_ptr<KivoObservationElement> element = elementNamed(child);
      if (!element) return KIVO_DATA_UNKNOWN_ELEMENT;
      if (int rc = element->readNode(child); rc != KIVO_DATA_OK) return rc;
      fresh.append(std::move(element));
      return KIVO_DATA_OK;
    });
    // On any failure the current list stays as it was.
    if (rc == KIVO_DATA_OK) *this = std::move(fresh);
    return rc;
  });
}
