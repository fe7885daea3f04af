// The library's own thread, which hands scan results to the daemon's
// callback after the scan's delay, as a vendor's scan service would.
// Internal to the library.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "RadioMeasurements.h"

namespace kivoradio {

class ScanWorker {
 public:
  // The one worker of the process; its thread starts on first use and is
  // stopped and joined when the process exits.
  static ScanWorker& instance();

  ~ScanWorker();
  ScanWorker(const ScanWorker&) = delete;
  ScanWorker& operator=(const ScanWorker&) = delete;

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

  ScanWorker() = default;
  void run();
  // Whether the worker thread runs in this process: a forked child (a test
  // harness's, say) inherits the handle but not the thread.
  bool ownsThread() const;
  void abandonThread();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::optional<Delivery> m_pending;
  bool m_stopping = false;
  std::thread m_thread;
  pid_t m_threadPid = 0;
};

}  // namespace kivoradio
