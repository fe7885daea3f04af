// The library's own thread, which hands scan results to the daemon's
// callback after the scan's delay, as a vendor's scan service would.
// Internal to the library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "RadioMeasurements.h"

namespace kivoradio {

class ScanWorker {
 public:
  // The one worker of the process. Its thread starts with the library (see
  // ScanWorker.cpp) and is stopped and joined when the process exits; a
  // forked child gets a thread of its own with its first scan.
  static ScanWorker& instance();

  ~ScanWorker();
  ScanWorker(const ScanWorker&) = delete;
  ScanWorker& operator=(const ScanWorker&) = delete;

  // Starts the worker thread unless this process has one already.
  void start();

  // Calls callback(context, results) on the worker thread after delay,
  // replacing a delivery still pending.
  void deliverLater(RadioMeasurements::WlanScanCallback callback, void* context,
                    KivoMeasurements results, std::chrono::milliseconds delay);

  // Drops the pending delivery, if any. Does not wait for a callback that
  // is already running, so it cannot deadlock against it.
  void cancel();

 private:
  struct Delivery {
    RadioMeasurements::WlanScanCallback callback;
    void* context;
    KivoMeasurements results;
    std::chrono::steady_clock::time_point due;
  };

  // What the thread shares with its callers, all guarded by mutex.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<Delivery> pending;
    bool stopping = false;
  };

  ScanWorker();
  static void run(State* state);
  // With m_state->mutex held.
  void startLocked();

  // fork() handlers, so that a child never touches what the parent's
  // thread may have left half-used.
  static void beforeFork();
  static void afterForkInParent();
  static void afterForkInChild();
  static std::atomic<ScanWorker*> sLive;

  std::unique_ptr<State> m_state = std::make_unique<State>();
  std::thread m_thread;
};

}  // namespace kivoradio
