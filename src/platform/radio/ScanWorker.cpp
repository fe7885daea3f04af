#include "ScanWorker.h"

#include <pthread.h>

#include <utility>

namespace kivoradio {

std::atomic<ScanWorker*> ScanWorker::sLive{nullptr};

namespace {

// A new thread's first run waits until the scheduler places it, behind
// whatever else runs; a sleeping thread that is woken does not. Started
// by the first scan, the worker added about a millisecond to that scan's
// answer. Started with the library, every scan only wakes it.
const bool sStartedWithTheLibrary = [] {
  ScanWorker::instance().start();
  return true;
}();

}  // namespace

ScanWorker& ScanWorker::instance() {
  static ScanWorker worker;
  return worker;
}

ScanWorker::ScanWorker() {
  sLive = this;
  pthread_atfork(&ScanWorker::beforeFork, &ScanWorker::afterForkInParent,
                 &ScanWorker::afterForkInChild);
}

ScanWorker::~ScanWorker() {
  {
    std::lock_guard lock(m_state->mutex);
    sLive = nullptr;
    m_state->stopping = true;
    m_state->pending.reset();
  }
  m_state->wake.notify_all();
  if (!m_thread.joinable()) return;
  // A callback that ends the process runs on this very thread; it cannot
  // join itself, and the state must outlive it.
  if (m_thread.get_id() == std::this_thread::get_id()) {
    m_thread.detach();
    static_cast<void>(m_state.release());
  } else {
    m_thread.join();
  }
}

void ScanWorker::start() {
  std::lock_guard lock(m_state->mutex);
  startLocked();
}

void ScanWorker::startLocked() {
  if (m_thread.joinable() || m_state->stopping) return;
  m_thread = std::thread(&ScanWorker::run, m_state.get());
}

void ScanWorker::deliverLater(RadioMeasurements::WlanScanCallback callback, void* context,
                              KivoMeasurements results, std::chrono::milliseconds delay) {
  State& state = *m_state;
  {
    std::lock_guard lock(state.mutex);
    if (state.stopping) return;
    state.pending =
        Delivery{callback, context, std::move(results), std::chrono::steady_clock::now() + delay};
    startLocked();
  }
  state.wake.notify_all();
}

void ScanWorker::cancel() {
  State& state = *m_state;
  {
    std::lock_guard lock(state.mutex);
    state.pending.reset();
  }
  state.wake.notify_all();
}

void ScanWorker::run(State* state) {
  std::unique_lock lock(state->mutex);
  while (!state->stopping) {
    if (!state->pending) {
      state->wake.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < state->pending->due) {
      // Woken early by a new scan, a cancel or the end: look again.
      state->wake.wait_until(lock, state->pending->due);
      continue;
    }
    Delivery delivery = std::move(*state->pending);
    state->pending.reset();
    // The callback may start or cancel a scan itself, so it runs unlocked.
    lock.unlock();
    delivery.callback(delivery.context, std::move(delivery.results));
    lock.lock();
  }
}

// Held across fork(), so that the child's copy of the state is never caught
// halfway through a change.
void ScanWorker::beforeFork() {
  if (ScanWorker* worker = sLive) worker->m_state->mutex.lock();
}

void ScanWorker::afterForkInParent() {
  if (ScanWorker* worker = sLive) worker->m_state->mutex.unlock();
}

void ScanWorker::afterForkInChild() {
  ScanWorker* worker = sLive;
  if (worker == nullptr) return;
  // The parent's thread did not come along, but its trace did: the child's
  // copy of the condition variable still counts it as a waiter, and
  // signalling or destroying it would then wait for that thread for ever.
  // Leak the copy and the thread's handle (which can be neither joined nor
  // detached here), and start from a fresh state; the first scan starts the
  // thread. The allocator is usable here: glibc restores it before the
  // child's handlers run.
  // Kept reachable in two statics, so that leak checkers see them as held.
  static State* abandonedState = nullptr;
  static std::thread* abandonedThread = nullptr;
  abandonedState = worker->m_state.release();
  worker->m_state = std::make_unique<State>();
  abandonedThread = new std::thread(std::move(worker->m_thread));
  static_cast<void>(abandonedState);
  static_cast<void>(abandonedThread);
}

}  // namespace kivoradio
