// What the benchmarks that drive the real daemon share: the calls they
// time, the defaults file with settings changed, and the figures they report.
#pragma once

#include <dbus/dbus.h>
#include <sys/inotify.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Harness.h"

namespace kivobench {

using namespace kivotest;

inline constexpr const char* kName = "com.zarel.location.kivod";
// The shortest lps/wlan_scan_expire_time, so that a benchmark can have a
// fresh scan again after a short wait.
inline constexpr int kScanExpireSeconds = 1;

inline std::string sourceFile(const std::string& relative) {
  return std::string(KIVOD_SOURCE_DIR) + "/" + relative;
}

// kivod hearing the demo radio data (replay delay 0) and asking the
// reference server, which keeps every request it gets; settings change the
// shipped defaults, args go on kivod's command line. Stopped in order.
struct ServerDaemon : DaemonTest {
  ServerDaemon(const std::vector<std::pair<std::string, std::string>>& settings,
               const std::vector<std::string>& args) {
    writeFile(replay, readFile(sourceFile("data/demo-radio.xml")));
    server = std::make_unique<LocationServer>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--map",
                                 sourceFile("data/demo-map.csv"), "--record", recorded},
        output.path());
    if (!server->waitListening()) return;
    root.setDefaults(defaultsWith(settings));
    daemon = startOwning(args, {"KIVO_RADIO_REPLAY=" + replay, "KIVO_RADIO_SCAN_DELAY_MS=0",
                                "SLPGW_SERVER_URL=" + server->url()});
  }
  ~ServerDaemon() override {
    if (daemon) daemon->stop();
    server->process().stop();
  }
  void TestBody() override {}
  using DaemonTest::client;

  bool serving() { return daemon && client().hasOwner(kName); }

  // Requests the server has received so far, one file each.
  std::size_t serverRequests() const {
    std::error_code ec;
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(recorded, ec)) {
      if (entry.path().extension() == ".xml") ++count;
    }
    return count;
  }

  const std::string replay = output.path() + "/radio.xml";
  const std::string recorded = output.path() + "/recorded";
  std::unique_ptr<LocationServer> server;
  std::unique_ptr<Daemon> daemon;
};

// Answered by the bus library inside the daemon: the floor for any method.
inline Message pingCall() {
  return Client::newCall("/", "org.freedesktop.DBus.Peer", "Ping");
}

inline bool isMethodReturn(const Message& reply) {
  return reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
}

// One call and its round trip in microseconds; false when no method
// return came.
inline bool timedCall(Client& client, Message call, double& microseconds) {
  const auto begin = Clock::now();
  Message reply = client.call(std::move(call));
  microseconds = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
  return isMethodReturn(reply);
}

// A machine that has been idle answers its first calls slowly: a few pings
// first, so that a figure is about the daemon and not about waking up.
inline void warmUp(Client& client) {
  for (int i = 0; i < 50; ++i) client.call(pingCall());
}

// Scan results stamped in second s stay valid throughout s + expiry; the
// next request scans again from the second after that. stamped is a time
// taken after the scanning call returned.
inline void waitForScanResultsToExpire(std::time_t stamped) {
  using namespace std::chrono_literals;
  std::this_thread::sleep_until(
      std::chrono::system_clock::from_time_t(stamped + kScanExpireSeconds + 1) + 20ms);
}

// Counts the opens of one file. The replay backend opens its file for a WLAN
// scan and, with a WLAN-only mask, for nothing else: this tells whether a
// call really scanned.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (m_fd >= 0) inotify_add_watch(m_fd, path.c_str(), IN_OPEN);
  }
  ~OpenCounter() {
    if (m_fd >= 0) close(m_fd);
  }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  // The opens since the last call; the event is queued by the open itself,
  // so an open made before a reply was sent is counted once it has come.
  int take() {
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    ssize_t got = 0;
    while (m_fd >= 0 && (got = read(m_fd, buffer, sizeof buffer)) > 0) {
      for (const char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if ((event->mask & IN_OPEN) != 0) ++opens;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return opens;
  }

 private:
  int m_fd;
};

inline double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// A "Name: value kB" field of /proc/PID/status, or -1.
inline long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = field + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

}  // namespace kivobench
