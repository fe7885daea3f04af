// kivod: the network-positioning daemon.
#include <malloc.h>

#include <iostream>
#include <string>

#include "core/Log.h"
#include "core/MainLoop.h"
#include "core/PonvexException.h"

namespace {
// The exit report goes to the log and, so that whoever started the daemon
// learns why it stopped even with logging off, to standard error.
void exitReport(const std::string& text) {
  Log().get(4) << text;
  if (Log::fileName() != "/dev/stderr") std::cerr << text << std::endl;
}
}  // namespace

int main(int argc, char* argv[]) {
#ifdef __GLIBC__
  // glibc raises its mmap threshold to the largest block freed so far (up to
  // 32 MiB) and its trim threshold to twice that: after one 1 MB message,
  // every later large buffer comes from the heap and megabytes of freed
  // memory stay with the daemon for good. Fixed at the default, large
  // buffers are mapped and go back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  // GLib initialises its thread system by itself since 2.32.
  try {
    for (int i = 0; i < argc; ++i) MainLoop::getCommandLineArgs().emplace_back(argv[i]);
    MainLoop::getRefPriv().run();
    return 0;
  } catch (const std::string& text) {
    exitReport("kivod / daemon exit -- error exception:" + text);
  } catch (const PonvexException& e) {
    exitReport(std::string("kivod / daemon exit -- ponvexd exception: ") + e.what());
  } catch (...) {
    exitReport("kivod / daemon exit -- unknown exception");
  }
  return 1;
}
