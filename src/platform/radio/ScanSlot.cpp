/*
 * Keeps at most one waiting receiver under a mutex. begin stores it with a fresh id, deliver takes
 * it out for a matching id, and cancel clears it. Each receiver therefore runs at most once.
 */
#include "ScanSlot.h"

#include <pthread.h>

#include <string>
#include <utility>

#include "RadioBackend.h"

namespace kivoradio {

ScanSlot& ScanSlot::instance() {
  // Never destroyed: a delivery may still run on the library's thread
  // while the process exits.
  static auto* slot = new ScanSlot;
  return *slot;
}

ScanSlot::ScanSlot() {
  // Runs once, as the slot is built once. Parent and child both unlock after fork().
  pthread_atfork(&ScanSlot::lockForFork, &ScanSlot::unlockAfterFork, &ScanSlot::unlockAfterFork);
}

void ScanSlot::lockForFork() {
  instance().m_mutex.lock();
}
void ScanSlot::unlockAfterFork() {
  instance().m_mutex.unlock();
}

ScanSlot::Id ScanSlot::begin(RadioMeasurements::WlanScanCallback callback, void* context) {
  std::lock_guard lock(m_mutex);
  // Pre-increment makes the first id 1, so 0 is never handed out. Any earlier receiver is
  // overwritten.
  m_receiver = Receiver{callback, context, ++m_lastId};
  return m_lastId;
}

void ScanSlot::deliver(Id id, KivoMeasurements results) {
  Receiver receiver;
  {
    std::lock_guard lock(m_mutex);
    if (!m_receiver || m_receiver->id != id) return;
    receiver = *m_receiver;
    // Taken out under the lock, so a second delivery for the same id finds nothing.
    m_receiver.reset();
  }
  if (RadioInformationController::m_signalLoggingEnabled) {
    for (std::size_t i = 0; i < results.count(); ++i) {
      const auto* ap = static_cast<const KivoElementWLAN*>(results.element(i));
      trace("RadioMeasurements::wlanCxmScan() " + ap->mac().toString() + " powRx " +
            (ap->isPowerRxSet() ? std::to_string(ap->powerRx()) : "unset"));
    }
  }
  // Called unlocked, so the receiver may begin or cancel a scan without deadlock.
  receiver.callback(receiver.context, std::move(results));
}

void ScanSlot::cancel() {
  std::lock_guard lock(m_mutex);
  // A delivery arriving afterwards finds no receiver and returns.
  m_receiver.reset();
}

}  // namespace kivoradio
