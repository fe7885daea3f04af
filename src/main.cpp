// kivod: the network-positioning daemon.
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
