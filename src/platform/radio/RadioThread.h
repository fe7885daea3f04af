// The library's own thread: a GLib main loop on a context of its own, where
// scan results are handed to the daemon and where the bus backends do all
// their D-Bus work, asynchronously. Internal to the library.
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kivoradio {

class RadioThread {
 public:
  // The one thread of the process. It starts with the library (see
  // RadioThread.cpp) and is stopped and joined when the process exits; a
  // forked child gets a thread of its own with the first work it posts.
  static RadioThread& instance();

  ~RadioThread();
  RadioThread(const RadioThread&) = delete;
  RadioThread& operator=(const RadioThread&) = delete;

  // Runs work on the thread, in the order posted.
  void post(std::function<void()> work);
  // Runs work on the thread once delay has passed.
  void postLater(std::chrono::milliseconds delay, std::function<void()> work);

  // True on the library's thread itself.
  bool isCurrent() const;

 private:
  // What a running thread owns; left behind whole in a forked child.
  struct Loop {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
  };

  RadioThread();
  // With m_mutex held: the running loop, started if need be; null once the
  // process is ending.
  Loop* loopLocked();
  void attach(GSource* source, std::function<void()> work);

  static void beforeFork();
  static void afterForkInParent();
  static void afterForkInChild();
  static std::atomic<RadioThread*> sLive;

  mutable std::mutex m_mutex;
  std::unique_ptr<Loop> m_loop;
  bool m_stopping = false;
};

}  // namespace kivoradio
