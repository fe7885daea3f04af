// kivod against hostile and careless peers: malformed messages to every
// method and signal, many clients at once, callers that leave with requests
// waiting, a location server that stalls, breaks off or sends hostile
// documents, kills in the middle of a save, and a full or read-only disk.
// Every loop is bounded in count and time.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "Harness.h"
#include "HostileMessages.h"
#include "ServerFixture.h"

namespace kivotest {
namespace {
namespace fs = std::filesystem;

const std::string kWlanMeasurements = "<measurements>" + kWlan + "</measurements>";
const std::string kGsmMeasurements = "<measurements>" + kGsm + "</measurements>";

bool isMethodReturn(const Message& reply) {
  return reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
}

std::size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  const fs::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(fds, fs::directory_iterator()));
}

std::size_t filesIn(const std::string& directory) {
  std::error_code ec;
  const fs::directory_iterator files(directory, ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(files, fs::directory_iterator()));
}

// Files beside path named as its crash-safe save names its temporary file:
// path, a dot and six letters or digits.
std::vector<std::string> temporaryFilesOf(const std::string& path) {
  const std::string prefix = fs::path(path).filename().string() + ".";
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0 &&
        std::all_of(name.begin() + prefix.size(), name.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

class HostileClientTest : public LocationServerTest {
 protected:
  const std::string lkps = root.file("/usr/share/kivo/lkps");
  const std::string cache = root.file("/home/user/.kivo/private/mb");
  const std::string records = output.path() + "/records";

  // The root-only signal that makes kivod save its cache now.
  void saveCacheNow() {
    Message signal =
        Client::newSignal("/com/zarel/sysw", "com.zarel.sysw.signal", "save_unsaved_data_ind");
    dbus_message_set_destination(signal.get(), kName);
    client().send(std::move(signal));
    // Handled in order: once this is answered, so is the signal.
    client().call(kPath, kIntrospectable, "Introspect");
  }
};

// Each malformed call is answered exactly once, each malformed signal only
// with its documented refusal, from root and from another user alike; no
// file descriptor that came with a message stays open; and the daemon goes
// on serving.
TEST_F(HostileClientTest, MalformedMessagesAreAnsweredOnceAndAsDocumented) {
  // Radios from a file: the bus radios' own connection, opened by the first
  // question that needs them, would count as a descriptor left open.
  const std::string replay = output.path() + "/radio.xml";
  writeFile(replay, "<measurements></measurements>");
  auto daemon = startOwning({}, {"KIVO_RADIO_REPLAY=" + replay});
  const auto cases = hostileCases();
  std::vector<const HostileCase*> fromRoot, fromNobody;
  for (const HostileCase& c : cases) (c.asNobody ? fromNobody : fromRoot).push_back(&c);
  client().call(kPath, kIface, "getSettings");
  const std::size_t descriptors = openDescriptors(daemon->pid());

  int unexpected = 0;
  const auto outcomes = sendAndGather(client(), fromRoot, 30s, 300ms, unexpected);
  for (std::size_t n = 0; n < fromRoot.size(); ++n) {
    std::string why;
    EXPECT_TRUE(meets(*fromRoot[n], outcomes[n], why)) << fromRoot[n]->name << ": " << why;
  }
  EXPECT_EQ(unexpected, 0) << "replies to nothing that was sent";

  if (geteuid() == 0) {
    const std::string failures = runAs(kNobody, bus.address(), [&](Client& nobody) {
      int stray = 0;
      const auto theirs = sendAndGather(nobody, fromNobody, 30s, 300ms, stray);
      std::string out = stray != 0 ? "stray replies\n" : "";
      for (std::size_t n = 0; n < fromNobody.size(); ++n) {
        std::string why;
        if (!meets(*fromNobody[n], theirs[n], why)) out += fromNobody[n]->name + ": " + why + "\n";
      }
      return out;
    });
    EXPECT_EQ(failures, "");
  }

  ASSERT_TRUE(daemon->running());
  EXPECT_TRUE(isMethodReturn(client().call(kPath, kIface, "getSettings")));
  EXPECT_EQ(openDescriptors(daemon->pid()), descriptors);
}

// 20 connections with 10 requests each, all sent before any answer is read:
// every request is answered once, with what it asked for.
TEST_F(HostileClientTest, ManyClientsAtOnceAreAllAnswered) {
  setDefaults();
  auto slp = server();
  auto daemon = run(slp->url(), kWlan);
  const std::vector<std::function<Message()>> requests = {
      [] { return currentPositionCall(1, 1); },
      [] { return convertToPositionCall(kWlanMeasurements); },
      [] { return currentMeasurementsCall(1); },
      [] { return Client::newCall(kPath, kIface, "getSettings"); },
  };
  constexpr int kClients = 20;
  constexpr int kRequestsEach = 10;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::map<dbus_uint32_t, int>> replies(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<Client>(bus.address()));
    for (int r = 0; r < kRequestsEach; ++r) {
      Message call = requests[(c + r) % requests.size()]();
      dbus_uint32_t serial = 0;
      ASSERT_TRUE(dbus_connection_send(clients.back()->connection(), call.get(), &serial));
      replies[c][serial] = 0;
    }
    dbus_connection_flush(clients.back()->connection());
  }
  int answered = 0, failed = 0, doubled = 0;
  const auto deadline = Clock::now() + 30s;
  while (answered < kClients * kRequestsEach && Clock::now() < deadline) {
    for (int c = 0; c < kClients; ++c) {
      DBusConnection* connection = clients[c]->connection();
      dbus_connection_read_write(connection, 0);
      while (DBusMessage* raw = dbus_connection_pop_message(connection)) {
        Message reply(raw);
        const auto found = replies[c].find(dbus_message_get_reply_serial(raw));
        if (found == replies[c].end()) continue;
        if (found->second++ > 0) ++doubled;
        ++answered;
        if (dbus_message_get_type(raw) != DBUS_MESSAGE_TYPE_METHOD_RETURN) ++failed;
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(answered, kClients * kRequestsEach);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_TRUE(daemon->running());
}

// Callers that leave while their requests wait behind a slow one: their
// requests are dropped without a scan or a server request, and the caller
// queued behind them is served next.
TEST_F(HostileClientTest, RequestsOfCallersWhoLeftAreDroppedUnworked) {
  // Every position comes from the server: no cache, no last known position.
  setDefaults({{"lps/lastknownposition_expire_timer", "0"}});
  auto slp = server({"--mode", "slow", "--delay-ms", "700", "--record", records});
  auto daemon = run(slp->url(), kWlan, {}, {"--disable-rollback"});

  DBusConnection* first = client().connection();
  kivo::CHandle<DBusPendingCall, dbus_pending_call_unref> firstAnswer;
  ASSERT_TRUE(dbus_connection_send_with_reply(first, currentPosition(1, 1).get(),
                                              kivo::outParam(firstAnswer), 15000));
  dbus_connection_flush(first);
  // The first request is at the server: everything after it waits.
  ASSERT_TRUE(waitFor([&] { return filesIn(records) == 1; }, 10s)) << readFile(trace);

  std::vector<std::string> departed;
  for (int i = 0; i < 5; ++i) {
    Client careless(bus.address());
    departed.push_back(careless.uniqueName());
    for (int r = 0; r < 3; ++r) careless.send(currentPosition(1, 1));
  }  // each leaves the bus with its requests queued
  Client next(bus.address());
  Message answer = next.call(currentPosition(1, 1), 15s);
  ASSERT_TRUE(answer) << "the caller behind the departed ones was never answered";
  EXPECT_TRUE(isMethodReturn(answer)) << errorText(answer.get());
  dbus_pending_call_block(firstAnswer.get());
  Message firstReply(dbus_pending_call_steal_reply(firstAnswer.get()));
  EXPECT_TRUE(isMethodReturn(firstReply)) << errorText(firstReply.get());

  // The server heard the first caller and the last, nobody in between.
  EXPECT_EQ(filesIn(records), 2u);
  const std::string log = readFile(trace);
  for (const std::string& name : departed) {
    EXPECT_NE(log.find("RequestManager::processQueue() caller " + name +
                       " has left the bus: 3 queued requests dropped unanswered"),
              std::string::npos)
        << name;
  }
  EXPECT_TRUE(daemon->running());
}

// A server that stalls, breaks off or answers with a hostile document: the
// request gets an error, and a sound server on the same address is used
// again at once.
TEST_F(HostileClientTest, MisbehavingServerIsAnsweredWithAnError) {
  // Every request goes to the server: no cache, no last known position.
  setDefaults({{"lps/lastknownposition_expire_timer", "0"}});
  int port = 0;
  {
    auto probe = server();
    port = probe->port();
    probe->process().stop();
  }
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  auto daemon = run("http://" + listen + "/slp", kWlan, {}, {"--disable-rollback"});
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the start of the error text
  };
  const Case cases[] = {
      {{"--mode", "silent"}, "(55) serverError Description: ERROR Timeout when waiting reply"},
      {{"--mode", "slow", "--delay-ms", "2500"},
       "(55) serverError Description: ERROR Timeout when waiting reply"},
      {{"--mode", "drop"}, "(55) serverError Description: ERROR: SLPGW called ErrorCallback()"},
      {{"--mode", "garbage"}, "(51) protocolError"},
      {{"--mode", "huge"}, "(51) protocolError"},
      {{"--mode", "deep"}, "(51) protocolError"},
      {{"--mode", "entities"}, "(51) protocolError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    {
      auto args = c.args;
      args.insert(args.end(), {"--listen", listen});
      auto bad = server(args);
      Message reply = client().call(currentPosition(1, 1), 15s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(errorText(reply.get()).rfind(c.error, 0), 0u) << errorText(reply.get());
      bad->process().stop();
    }
    auto good = server({"--listen", listen});
    Message reply = client().call(currentPosition(1, 1), 15s);
    ASSERT_TRUE(isMethodReturn(reply)) << errorText(reply.get());
    EXPECT_NE(firstString(reply.get()).find("lat=\"60.17"), std::string::npos);
    good->process().stop();
  }
  EXPECT_TRUE(daemon->running());
}

// kivod killed in the middle of saving each of its files, then started
// again: the file is whole (the one saved before) or absent and rebuilt, and
// no temporary file is left.
TEST_F(HostileClientTest, KillDuringASaveLeavesNoTemporaryFileAfterRestart) {
  setDefaults();
  auto slp = server();
  struct Case {
    std::string file;  // the file being saved when the kill comes
    bool earlierSave;  // whether a whole file was saved before
  };
  for (const Case& c :
       {Case{"lkps", true}, Case{"lkps", false}, Case{"mb", true}, Case{"mb", false}}) {
    SCOPED_TRACE(c.file + (c.earlierSave ? " over an earlier save" : " saved the first time"));
    fs::remove(lkps);
    fs::remove(cache);
    const std::string& path = c.file == "lkps" ? lkps : cache;
    std::string position;
    if (c.earlierSave) {
      auto daemon = run(slp->url(), kWlan);
      Message reply = client().call(currentPosition(1, 1), 15s);
      ASSERT_TRUE(isMethodReturn(reply)) << errorText(reply.get());
      position = firstString(reply.get());
      ASSERT_EQ(daemon->stop(), 0);
    }
    const std::string saved = readFile(path);
    ASSERT_EQ(saved.empty(), !c.earlierSave);

    // A new last known position (or the old one) and a new cache entry: the
    // orderly stop saves both, the cache first. (A sanitized kivod would
    // refuse a library loaded before its runtime without the option.)
    auto killed = run(slp->url(), kWlan,
                      {"LD_PRELOAD=" + std::string(KIVO_KILL_WHILE_SAVING),
                       "KIVO_TEST_KILL_SAVING=" + c.file, "ASAN_OPTIONS=verify_asan_link_order=0"});
    ASSERT_TRUE(client().call(currentPosition(1, 1), 15s));
    ASSERT_TRUE(client().call(convertToPositionCall(kGsmMeasurements), 15s));
    killed->signal(SIGTERM);
    ASSERT_EQ(killed->waitExit(10s), -SIGKILL) << "not killed while saving " << c.file;
    ASSERT_EQ(temporaryFilesOf(path).size(), 1u) << "the kill came after the save";
    EXPECT_EQ(readFile(path), saved) << "the file under the temporary one changed";

    auto restarted = run(slp->url(), kWlan);
    EXPECT_EQ(temporaryFilesOf(lkps), std::vector<std::string>{});
    EXPECT_EQ(temporaryFilesOf(cache), std::vector<std::string>{});
    if (c.earlierSave) {
      // What was saved reads back: the position, or the cache's answer for
      // the measurements it was saved with, without the network.
      Message reply = c.file == "lkps" ? client().call(lastKnownPositionCall(1, 1))
                                       : client().call(convertToPositionCall(kWlanMeasurements, 3));
      ASSERT_TRUE(isMethodReturn(reply)) << errorText(reply.get());
      if (c.file == "lkps") {
        EXPECT_EQ(firstString(reply.get()), position);
      } else {
        EXPECT_EQ(lastPositionType(), "2");
      }
    } else {
      Message reply = client().call(currentPosition(1, 1), 15s);
      EXPECT_TRUE(isMethodReturn(reply)) << errorText(reply.get());
    }
    ASSERT_EQ(restarted->stop(), 0);
    EXPECT_EQ(temporaryFilesOf(path), std::vector<std::string>{});
  }
}

// A tmpfs mounted in a mount namespace of the test's own, so that nothing
// outlives the test; unmounted at the end of the scope.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& directory, std::size_t bytes) : m_directory(directory) {
    fs::create_directories(directory);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      m_error = std::strerror(errno);
    }
  }
  ~ScopedTmpfs() {
    if (m_error.empty()) umount2(m_directory.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  const std::string& error() const { return m_error; }
  bool remountReadOnly() {
    return mount(nullptr, m_directory.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  // Fills the file system up with one file; true once a write has failed
  // for want of space.
  bool fill() {
    const int fd = open((m_directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    bool full = false;
    for (int i = 0; i < 4096 && !full; ++i) {
      full = write(fd, block.data(), block.size()) < 0 && errno == ENOSPC;
    }
    close(fd);
    return full;
  }

 private:
  std::string m_directory;
  std::string m_error;
};

// The directories of both saved files on a full disk, then on a read-only
// one: kivod keeps serving, keeps what it learnt in memory, and says in its
// trace that the saves failed.
TEST_F(HostileClientTest, FullOrReadOnlyDiskLosesNothingInMemory) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of the test's own: " << std::strerror(errno);
  }
  setDefaults();
  const std::string defaults = readFile(root.file("/usr/share/kivo/kivod.schemas"));
  auto slp = server();
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "full");
    ScopedTmpfs shared(fs::path(lkps).parent_path(), 256 * 1024);
    ScopedTmpfs priv(fs::path(cache).parent_path(), 256 * 1024);
    if (!shared.error().empty() || !priv.error().empty()) {
      GTEST_SKIP() << "no tmpfs: " << shared.error() << priv.error();
    }
    writeFile(root.file("/usr/share/kivo/kivod.schemas"), defaults);
    auto daemon = run(slp->url(), kWlan);
    for (ScopedTmpfs* disk : {&shared, &priv}) {
      ASSERT_TRUE(readOnly ? disk->remountReadOnly() : disk->fill());
    }

    Message first = client().call(currentPosition(1, 1), 15s);
    ASSERT_TRUE(isMethodReturn(first)) << errorText(first.get());
    const std::string position = firstString(first.get());
    saveCacheNow();
    const std::string reason = readOnly ? "Read-only file system" : "No space left on device";
    EXPECT_TRUE(waitFor(
        [&] {
          const std::string log = readFile(trace);
          return log.find("RollbackBuffer::writeMBToDisk() Can't write " + cache) !=
                     std::string::npos &&
                 log.find(reason) != std::string::npos &&
                 log.find("RollbackBuffer::idle() Cache not saved; it stays in memory") !=
                     std::string::npos;
        },
        5s))
        << readFile(trace);

    // Still serving, from what it has in memory: the cache without the
    // network, and the last known position.
    Message cached = client().call(convertToPositionCall(kWlanMeasurements, 3), 15s);
    ASSERT_TRUE(isMethodReturn(cached)) << errorText(cached.get());
    EXPECT_EQ(lastPositionType(), "2");
    Message known = client().call(lastKnownPositionCall(1, 1));
    ASSERT_TRUE(isMethodReturn(known)) << errorText(known.get());
    EXPECT_EQ(firstString(known.get()), position);

    ASSERT_EQ(daemon->stop(), 0);
    EXPECT_NE(
        readFile(trace).find("PositionData::saveLastKnownPositionsFromFile() Can't write " + lkps),
        std::string::npos);
    EXPECT_FALSE(fs::exists(lkps));
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_EQ(temporaryFilesOf(lkps), std::vector<std::string>{});
    EXPECT_EQ(temporaryFilesOf(cache), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kivotest
