#include "ScanWorker.h"

#include <unistd.h>

#include <utility>

namespace kivoradio {

ScanWorker& ScanWorker::instance() {
  static ScanWorker worker;
  return worker;
}

ScanWorker::~ScanWorker() {
  if (!ownsThread()) {
    // Inherited through fork: the thread and whoever held the lock are in
    // the parent, so neither the lock nor a join would ever return.
    abandonThread();
    return;
  }
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    m_pending.reset();
  }
  m_wake.notify_all();
  // A callback that ends the process runs on this very thread; it cannot
  // join itself.
  if (m_thread.get_id() == std::this_thread::get_id()) {
    m_thread.detach();
  } else {
    m_thread.join();
  }
}

void ScanWorker::deliverLater(RadioMeasurements::WlanScanCallback callback, void* context,
                              KivoMeasurements results, std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    m_pending =
        Delivery{callback, context, std::move(results), std::chrono::steady_clock::now() + delay};
    if (!ownsThread()) {
      abandonThread();
      m_thread = std::thread(&ScanWorker::run, this);
      m_threadPid = ::getpid();
    }
  }
  m_wake.notify_all();
}

bool ScanWorker::ownsThread() const {
  return m_thread.joinable() && m_threadPid == ::getpid();
}

void ScanWorker::abandonThread() {
  if (!m_thread.joinable()) return;
  // The handle names a thread of another process; it can be neither joined
  // nor detached, and destroying it joinable would terminate. Leak it.
  static_cast<void>(new std::thread(std::move(m_thread)));
}

void ScanWorker::cancel() {
  {
    std::lock_guard lock(m_mutex);
    m_pending.reset();
  }
  m_wake.notify_all();
}

void ScanWorker::run() {
  std::unique_lock lock(m_mutex);
  while (!m_stopping) {
    if (!m_pending) {
      m_wake.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < m_pending->due) {
      // Woken early by a new scan, a cancel or the end: look again.
      m_wake.wait_until(lock, m_pending->due);
      continue;
    }
    Delivery delivery = std::move(*m_pending);
    m_pending.reset();
    // The callback may start or cancel a scan itself, so it runs unlocked.
    lock.unlock();
    delivery.callback(delivery.context, std::move(delivery.results));
    lock.lock();
  }
}

}  // namespace kivoradio
