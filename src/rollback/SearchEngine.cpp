#include "rollback/SearchEngine.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "config/ConfHandler.h"
#include "core/Log.h"
#include "measurement/KivoMeasurementsHelper.h"
#include "rollback/MeasurementBuffer.h"

namespace {

constexpr const char* kMaxRequiredCommonNodes = "rollback/max_required_common_nodes";
constexpr const char* kSaturationLimit = "rollback/saturation_limit";
constexpr const char* kDiffNodeWeight = "rollback/diff_node_weight";
constexpr const char* kCommonNodeWeight = "rollback/common_node_weight";

// The key's value as the store reads numbers. The store quietly gives the
// default for a value that does not begin with a number; say so in the
// trace, or a mistyped setting would go unnoticed.
float readSetting(const char* caller, const char* key, float defaultValue) {
  const float value = ConfHandler::getFloatValue(key, defaultValue);
  // Only a value that came out as the default can be text that is no number.
  if (value == defaultValue && ConfHandler::holdsNonNumber(key)) {
    Log().get(5) << caller << " Value of " << key << " is not a number: \""
                 << ConfHandler::getValue(key) << "\", using default " << defaultValue;
  }
  return value;
}

}  // namespace

void SearchEngine::SearchPositions(const KivoMeasurements& measurements, ResultSet& results,
                                   bool networkAllowed) const {
  TraceScope trace("SearchEngine::SearchPositions()");
  if (m_mb != nullptr) m_mb->getPositions(measurements, results);
  if (m_mb == nullptr || results.empty()) {
    Log().get(5) << "SearchEngine::SearchPositions() No positions found";
    return;
  }
  scorePositions(measurements, results, networkAllowed);
}

void SearchEngine::scorePositions(const KivoMeasurements& measurements, ResultSet& results,
                                  bool networkAllowed) const {
  // A lone serving cell can only be matched by cell identity: its records
  // come with their gates set and nothing to count or score.
  if (onlyServingCellPositions(results) &&
      KivoMeasurementsHelper::servingNeighbourCount(measurements) == 0) {
    Log().get(5) << "SearchEngine::SearchPositions() Only serving cell mesurements, only serving "
                    "cell positions found";
    return;
  }
  Log().get(5) << "SearchEngine::SearchPositions() Positions found";
  const std::int32_t nodeCount = getNodeCount(measurements);
  Log().get(5) << "SearchEngine::SearchPositions() Calculate lambda gates";
  calculateLambdaGates(nodeCount, results, networkAllowed);
  Log().get(5) << "SearchEngine::SearchPositions() Calculate minimizations";
  calculateMinimizations(nodeCount, results);
}

std::int32_t SearchEngine::getNodeCount(const KivoMeasurements& measurements) const {
  TraceScope trace("SearchEngine::getNodeCount()");
  std::int32_t count = 0;
  for (std::size_t i = 0; i < measurements.count(); ++i) {
    const KivoObservationElement* element = measurements.element(i);
    if (element->elementId() == KIVO_ELEMENT_WLAN) {
      ++count;
    } else if (const auto* cell = dynamic_cast<const KivoCellElement*>(element)) {
      count += static_cast<std::int32_t>(cell->neighbourCellCount());
    }
  }
  Log().get(5) << "SearchEngine::getNodeCount() Scan record node count = " << count;
  return count;
}

void SearchEngine::calculateLambdaGates(std::int32_t nodeCount, ResultSet& results,
                                        bool networkAllowed) const {
  TraceScope trace("SearchEngine::calculateLambdaGates()");
  for (const auto& record : results) {
    calculateLambda(std::min(nodeCount, record->linkCount), networkAllowed, *record);
  }
  filterResultSet(results);
}

void SearchEngine::calculateLambda(std::int32_t minCount, bool networkAllowed,
                                   ResultRecord& record) const {
  Log().get(5) << "SearchEngine::calculateLambda() <-";
  const char* name = "SearchEngine::calculateLambda()";
  const float c1 = readSetting(name, kMaxRequiredCommonNodes, 7.0f);
  const float c2 = readSetting(name, kSaturationLimit, 20.0f);
  Log().get(5) << "SearchEngine::calculateLambda() min = " << minCount
               << ", networkAllowed = " << networkAllowed;
  Log().get(5) << "SearchEngine::calculateLambda() c1 = " << c1 << ", c2 = " << c2;

  float lambda = 0.0f;
  if (!networkAllowed) {
    lambda = 1.0f;
  } else if (c2 <= static_cast<float>(minCount) || c2 <= 3.0f) {
    // A saturation limit at or below the ramp's start (3) leaves no ramp:
    // every count is saturated. Taking the formula there would divide by
    // zero or turn the ramp upside down.
    lambda = c1;
  } else {
    // One 32-bit step at a time, in the order written: the gates must come
    // out the same on every build, and float and double disagree on some
    // counts (c1 16, c2 26, min 23 gives 16 here and 15 in double).
    const float quotient = (c1 - 3.0f) / (c2 - 3.0f);
    // No nodes need no ramp: 0 times an overflowed quotient would be NaN.
    const float product = minCount == 0 ? 0.0f : static_cast<float>(minCount) * quotient;
    const float sum = 3.0f + product;
    lambda = std::floor(sum);
  }
  // A gate below one common node would let records through that share
  // nothing with the scan (c1 below 3 bends the ramp down).
  lambda = std::max(lambda, 1.0f);
  record.lambda = lambda;
  Log().get(5) << "SearchEngine::calculateLambda() Lamda = " << record.lambda << " ->";
}

void SearchEngine::filterResultSet(ResultSet& results) const {
  TraceScope trace("SearchEngine::filterResultSet()");
  ResultSet kept;
  kept.reserve(results.size());
  for (auto& record : results) {
    if (!record->fullMatch && static_cast<double>(record->commonNodeCount) < record->lambda) {
      Log().get(5) << "SearchEngine::filterResultSet() Removed entry with ts: "
                   << MeasurementBuffer::positionKey(*record)
                   << " match count: " << record->commonNodeCount << " lamda: " << record->lambda;
      continue;  // destroyed with the old list
    }
    kept.push_back(std::move(record));
  }
  results = std::move(kept);
}

void SearchEngine::calculateMinimizations(std::int32_t nodeCount, ResultSet& results) const {
  TraceScope trace("SearchEngine::calculateMinimizations()");
  const char* name = "SearchEngine::calculateMinimizations()";
  const float wd = readSetting(name, kDiffNodeWeight, 1.0f);
  const float wc = readSetting(name, kCommonNodeWeight, 1.0f);
  for (const auto& record : results) {
    Log().get(5) << "SearchEngine::calculateMinimizations() ts: "
                 << MeasurementBuffer::positionKey(*record);
    Log().get(5) << "SearchEngine::calculateMinimizations() technology: "
                 << KivoMeasurementsHelper::technologyMaskToString(record->technologyMask());
    Log().get(5) << "SearchEngine::calculateMinimizations() Node count in measurements: "
                 << nodeCount;
    Log().get(5) << "SearchEngine::calculateMinimizations() Node count in buffer record: "
                 << record->linkCount;
    Log().get(5) << "SearchEngine::calculateMinimizations() Common node count: "
                 << record->commonNodeCount;
    // In 32-bit floating point, one step at a time, like the gates.
    const std::int64_t heard = static_cast<std::int64_t>(nodeCount) + record->linkCount;
    const float oneSide = wd * static_cast<float>(heard);
    const float perCommon = wc + 2.0f * wd;
    const float shared = static_cast<float>(record->commonNodeCount) * perCommon;
    record->minimization = oneSide - shared;
    Log().get(5) << "SearchEngine::calculateMinimizations() Minimization: " << record->minimization;
  }
}

bool SearchEngine::onlyServingCellPositions(const ResultSet& results) const {
  Log().get(5) << "SearchEngine::onlyServingCellPositions() <-";
  bool servingCell = false;
  bool other = false;
  for (const auto& record : results) {
    const std::uint32_t mask = record->technologyMask();
    if (mask & KIVO_TECHNOLOGY_CELL) {
      servingCell = true;
    } else if (mask & (KIVO_TECHNOLOGY_ECELL | KIVO_TECHNOLOGY_WLAN)) {
      other = true;
    }
  }
  const bool only = servingCell && !other;
  Log().get(5) << "SearchEngine::onlyServingCellPositions() " << (only ? "TRUE" : "FALSE") << " ->";
  return only;
}
