// kivo-slp-server: the reference location server. Answers the handset's
// SLP-POS requests from a radio map, for the demo, the daemon's tests and
// anyone bringing up a handset without a real server.
#include <glib-unix.h>
#include <glib.h>
#include <libxml/parser.h>
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "RadioMap.h"
#include "RequestRecorder.h"
#include "ServerOptions.h"
#include "SlpServer.h"
#include "base/CHandle.h"
#include "base/ScopedSource.h"

namespace {

constexpr int kExitBadUsage = 2;

gboolean quitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

// Malformed requests are answered, not reported: keep libxml2 quiet even
// where its parser options do not reach.
void ignoreXmlError(void*, const char*, ...) {}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto options = kivoslp::parseServerOptions(argc, argv, error);
  if (!options) {
    std::cerr << "kivo-slp-server: " << error << "\n" << kivoslp::serverUsage(argv[0]);
    return kExitBadUsage;
  }
  if (options->help) {
    std::cout << kivoslp::serverUsage(argv[0]);
    return 0;
  }

  kivoslp::RadioMap map;
  if (!options->mapPath.empty()) {
    auto loaded = kivoslp::RadioMap::load(options->mapPath, error);
    if (!loaded) {
      std::cerr << "kivo-slp-server: " << error << std::endl;
      return kExitBadUsage;
    }
    map = std::move(*loaded);
  }
  std::optional<kivoslp::RequestRecorder> recorder;
  if (!options->recordDir.empty()) {
    recorder = kivoslp::RequestRecorder::open(options->recordDir, error);
    if (!recorder) {
      std::cerr << "kivo-slp-server: " << error << std::endl;
      return kExitBadUsage;
    }
  }

  xmlInitParser();
  xmlSetGenericErrorFunc(nullptr, ignoreXmlError);

  const kivo::CHandle<GMainLoop, g_main_loop_unref> loop(g_main_loop_new(nullptr, FALSE));
  const kivo::ScopedSource onTerm(g_unix_signal_add(SIGTERM, quitLoop, loop.get()));
  const kivo::ScopedSource onInt(g_unix_signal_add(SIGINT, quitLoop, loop.get()));
  {
    kivoslp::SlpServer server(options->mode, std::move(map), std::move(recorder), options->delayMs);
    const auto url = server.listen(options->address, options->port, error);
    if (!url) {
      std::cerr << "kivo-slp-server: " << error << std::endl;
      return 1;
    }
    // Tests and the demo wait for this line before they send anything.
    std::cout << "listening on " << *url << std::endl;
    g_main_loop_run(loop.get());
  }
  xmlCleanupParser();
  return 0;
}
