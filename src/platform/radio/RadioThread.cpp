#include "RadioThread.h"

#include <pthread.h>

#include <utility>

namespace kivoradio {

std::atomic<RadioThread*> RadioThread::sLive{nullptr};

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
  }
  if (!loop) return;
  // Quit from inside the loop: a quit from here could come before the
  // thread has entered the loop, which would then run for ever.
  GSource* quit = g_idle_source_new();
  g_source_set_priority(quit, G_PRIORITY_HIGH);
  g_source_set_callback(
      quit,
      [](gpointer mainLoop) {
        g_main_loop_quit(static_cast<GMainLoop*>(mainLoop));
        return G_SOURCE_REMOVE;
      },
      loop->loop, nullptr);
  g_source_attach(quit, loop->context);
  g_source_unref(quit);
  // Work that ends the process runs on this very thread; it cannot join
  // itself, and what the loop uses must outlive it.
  if (loop->thread.get_id() == std::this_thread::get_id()) {
    loop->thread.detach();
    static_cast<void>(loop.release());
    return;
  }
  loop->thread.join();
  g_main_loop_unref(loop->loop);
  g_main_context_unref(loop->context);
}

RadioThread::Loop* RadioThread::loopLocked() {
  if (m_stopping) return nullptr;
  if (!m_loop) {
    auto loop = std::make_unique<Loop>();
    loop->context = g_main_context_new();
    loop->loop = g_main_loop_new(loop->context, FALSE);
    loop->thread = std::thread([context = loop->context, mainLoop = loop->loop] {
      // Asynchronous D-Bus calls started here answer here.
      g_main_context_push_thread_default(context);
      g_main_loop_run(mainLoop);
      g_main_context_pop_thread_default(context);
    });
    m_loop = std::move(loop);
  }
  return m_loop.get();
}

void RadioThread::attach(GSource* source, std::function<void()> work) {
  g_source_set_callback(source, runWork, new std::function<void()>(std::move(work)), freeWork);
  {
    std::lock_guard lock(m_mutex);
    if (Loop* loop = loopLocked()) g_source_attach(source, loop->context);
  }
  g_source_unref(source);
}

void RadioThread::post(std::function<void()> work) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  attach(source, std::move(work));
}

void RadioThread::postLater(std::chrono::milliseconds delay, std::function<void()> work) {
  auto millis = delay.count() < 0 ? 0 : delay.count();
  if (millis > G_MAXUINT) millis = G_MAXUINT;
  attach(g_timeout_source_new(static_cast<guint>(millis)), std::move(work));
}

bool RadioThread::isCurrent() const {
  std::lock_guard lock(m_mutex);
  return m_loop && m_loop->thread.get_id() == std::this_thread::get_id();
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
  // checkers see it as held; the first work posted starts a new one.
  static Loop* abandoned = nullptr;
  abandoned = thread->m_loop.release();
  static_cast<void>(abandoned);
  thread->m_mutex.unlock();
}

}  // namespace kivoradio
