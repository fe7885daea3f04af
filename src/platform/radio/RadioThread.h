// The library's own thread: a GLib main loop on a context of its own, where
// scan results are handed to the daemon and where the bus backends do all
// their D-Bus work, asynchronously. Other threads never touch that context:
// they queue work under a mutex of ours and wake the thread through an
// eventfd, so that every hand-over is one a thread checker can see.
// Internal to the library.
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

 private:
  struct Work {
    std::chrono::milliseconds delay;
    std::function<void()> run;
  };
  // What a running thread owns; left behind whole in a forked child.
  struct Loop {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    int wake = -1;            // eventfd: work is queued
    std::vector<Work> queue;  // guarded by RadioThread::m_mutex
    bool quit = false;        // guarded by RadioThread::m_mutex
    std::thread thread;
  };

  RadioThread();
  void queue(Work work);
  // With m_mutex held: the running loop, started if need be; null once the
  // process is ending.
  Loop* loopLocked();
  // On the thread: takes the queued work and runs or schedules it.
  void takeWork(Loop* loop);

  static void beforeFork();
  static void afterForkInParent();
  static void afterForkInChild();
  static std::atomic<RadioThread*> sLive;
  static Loop* sAbandoned;

  mutable std::mutex m_mutex;
  std::unique_ptr<Loop> m_loop;
  bool m_stopping = false;
};

}  // namespace kivoradio
