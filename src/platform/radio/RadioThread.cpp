#include "RadioThread.h"

#include <glib-unix.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

namespace kivoradio {

std::atomic<RadioThread*> RadioThread::sLive{nullptr};
RadioThread::Loop* RadioThread::sAbandoned = nullptr;

namespace {

// A new thread's first run waits until the scheduler places it, behind
// whatever else runs; a sleeping thread that is woken does not. Started by
// the first scan, the thread added about a millisecond to that scan's
// answer. Started with the library, every scan only wakes it.
const bool sStartedWithTheLibrary = [] {
  RadioThread::instance().post([] {});
  return true;
}();

gboolean runWork(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void freeWork(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

RadioThread& RadioThread::instance() {
  static RadioThread thread;
  return thread;
}

RadioThread::RadioThread() {
  sLive = this;
  pthread_atfork(&RadioThread::beforeFork, &RadioThread::afterForkInParent,
                 &RadioThread::afterForkInChild);
}

RadioThread::~RadioThread() {
  std::unique_ptr<Loop> loop;
  {
    std::lock_guard lock(m_mutex);
    sLive = nullptr;
    m_stopping = true;
    loop = std::move(m_loop);
    if (loop) loop->quit = true;
  }
  if (!loop) return;
  const std::uint64_t one = 1;
  static_cast<void>(write(loop->wake, &one, sizeof one));
  // Work that ends the process runs on this very thread; it cannot join
  // itself, and what the loop uses must outlive it.
  if (loop->thread.get_id() == std::this_thread::get_id()) {
    loop->thread.detach();
    static_cast<void>(loop.release());
    return;
  }
  loop->thread.join();
  close(loop->wake);
  g_main_loop_unref(loop->loop);
  g_main_context_unref(loop->context);
}

RadioThread::Loop* RadioThread::loopLocked() {
  if (m_stopping) return nullptr;
  if (!m_loop) {
    auto loop = std::make_unique<Loop>();
    loop->context = g_main_context_new();
    loop->loop = g_main_loop_new(loop->context, FALSE);
    loop->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Loop* raw = loop.get();
    loop->thread = std::thread([this, raw] {
      // Asynchronous D-Bus calls started here answer here.
      g_main_context_push_thread_default(raw->context);
      GSource* wake = g_unix_fd_source_new(raw->wake, G_IO_IN);
      GUnixFDSourceFunc woken = [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<std::pair<RadioThread*, Loop*>*>(data);
        self->first->takeWork(self->second);
        return G_SOURCE_CONTINUE;
      };
      g_source_set_callback(
          wake, G_SOURCE_FUNC(woken), new std::pair<RadioThread*, Loop*>(this, raw),
          [](gpointer data) { delete static_cast<std::pair<RadioThread*, Loop*>*>(data); });
      g_source_attach(wake, raw->context);
      g_source_unref(wake);
      g_main_loop_run(raw->loop);
      g_main_context_pop_thread_default(raw->context);
    });
    m_loop = std::move(loop);
  }
  return m_loop.get();
}

void RadioThread::takeWork(Loop* loop) {
  std::uint64_t count = 0;
  static_cast<void>(read(loop->wake, &count, sizeof count));
  std::vector<Work> work;
  bool quit = false;
  {
    std::lock_guard lock(m_mutex);
    work.swap(loop->queue);
    quit = loop->quit;
  }
  if (quit) {
    g_main_loop_quit(loop->loop);
    return;
  }
  for (Work& item : work) {
    if (item.delay.count() <= 0) {
      item.run();
      continue;
    }
    auto millis = item.delay.count();
    if (millis > G_MAXUINT) millis = G_MAXUINT;
    GSource* later = g_timeout_source_new(static_cast<guint>(millis));
    g_source_set_callback(later, runWork, new std::function<void()>(std::move(item.run)), freeWork);
    g_source_attach(later, loop->context);
    g_source_unref(later);
  }
}

void RadioThread::queue(Work work) {
  std::lock_guard lock(m_mutex);
  Loop* loop = loopLocked();
  if (loop == nullptr) return;
  loop->queue.push_back(std::move(work));
  const std::uint64_t one = 1;
  static_cast<void>(write(loop->wake, &one, sizeof one));
}

void RadioThread::post(std::function<void()> work) {
  queue({std::chrono::milliseconds(0), std::move(work)});
}

void RadioThread::postLater(std::chrono::milliseconds delay, std::function<void()> work) {
  queue({delay, std::move(work)});
}

// Held across fork(), so that the child's copy is never caught halfway
// through a change.
void RadioThread::beforeFork() {
  if (RadioThread* thread = sLive) thread->m_mutex.lock();
}

void RadioThread::afterForkInParent() {
  if (RadioThread* thread = sLive) thread->m_mutex.unlock();
}

void RadioThread::afterForkInChild() {
  RadioThread* thread = sLive;
  if (thread == nullptr) return;
  // The parent's thread did not come along: its loop can be neither quit
  // nor joined here. Leave it behind whole, kept reachable so that leak
  // checkers see it as held (a member of the class, so that the store is
  // not dropped as never read); the first work posted starts a new one.
  sAbandoned = thread->m_loop.release();
  thread->m_mutex.unlock();
}

}  // namespace kivoradio
