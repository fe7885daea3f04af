#include "rollback/RollbackBuffer.h"

std::unique_ptr<KivoPosition> RollbackBuffer::getPosition(const KivoMeasurements& /*measurements*/,
                                                          bool /*networkAllowed*/) {
  return nullptr;
}

void RollbackBuffer::insertPositioningResult(const KivoMeasurements& /*measurements*/,
                                             const KivoPosition& /*position*/) {}

void RollbackBuffer::setConfValue(const std::string& /*key*/) {}

void RollbackBuffer::idle() {}
