// Placeholder until the cache tables land
#include "rollback/MeasurementBuffer.h"

void MeasurementBuffer::getPositions(const KivoMeasurements& /*measurements*/,
                                     ResultSet& /*results*/) {}

MeasurementBuffer::PositionKey MeasurementBuffer::positionKey(const KivoPosition& position) {
  return static_cast<PositionKey>(position.timestamp()) * 1000000 +
         position.timestampMicroseconds();
}
