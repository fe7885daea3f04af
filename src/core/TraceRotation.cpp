#include "core/TraceRotation.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/CHandle.h"
#include "base/FileDescriptor.h"
#include "core/Log.h"

namespace {

constexpr const char* kSeedFile = "kivo_tracefile";
constexpr std::size_t kIndexDigits = 4;
// Traces may hold anything the daemon sees; only the daemon reads them.
constexpr mode_t kTraceFileMode = 0600;
// A seed longer than this would not make a file name anyway.
constexpr std::size_t kMaxSeedBytes = 4096;

// A plain file with one name: not a link, device or pipe that would carry
// the daemon's reads or writes to a file the user may not reach.
bool isPlainFile(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1;
}

// The first line of the seed file (without its line end); nothing when the
// file cannot be opened or is not a plain file of its own.
std::optional<std::string> readSeed(const std::string& path) {
  kivo::FileDescriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0 || !isPlainFile(file.get())) return std::nullopt;
  std::string text(kMaxSeedBytes, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t got = read(file.get(), text.data() + used, text.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
    if (text.find('\n', used - static_cast<std::size_t>(got)) < used) break;
  }
  text.resize(std::min(used, text.find('\n')));
  // Seed files written on another system end their line in "\r\n".
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// Names in dir matching filter (shell-style wildcards), in byte order so
// that the traces come out the same on every file system. An unreadable
// directory lists nothing.
std::vector<std::string> matchingNames(const std::string& dir, const std::string& filter) {
  std::vector<std::string> names;
  kivo::CHandle<GDir, g_dir_close> listing(g_dir_open(dir.c_str(), 0, nullptr));
  if (!listing) return names;
  while (const gchar* name = g_dir_read_name(listing.get())) {
    if (fnmatch(filter.c_str(), name, 0) == 0) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The index part of a series file's name: from its first "_" to the "."
// after it, less the "_" and as many characters as the seed prefix has.
std::string indexTextOf(const std::string& name, std::size_t prefixLength) {
  const std::size_t underscore = name.find('_');
  if (underscore == std::string::npos) return {};
  const std::size_t dot = name.find('.', underscore);
  const std::string part =
      name.substr(underscore, dot == std::string::npos ? std::string::npos : dot - underscore);
  const std::size_t skip = 1 + prefixLength;
  return skip < part.size() ? part.substr(skip) : std::string();
}

// A decimal index; anything else, an index too large for an int among it,
// counts as 0 rather than stopping the rotation.
int indexValue(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

TraceRotation::TraceRotation(std::string logDir) : m_logDir(std::move(logDir)) {}

TraceRotation::Pick TraceRotation::pick(const std::string& currentLogFile) const {
  const std::optional<std::string> seed = readSeed(m_logDir + kSeedFile);
  if (!seed) {
    Log().get(5) << "MainLoop::startLTTLogging() kivo_tracefile does not exist -> stop logging";
    return {Pick::Kind::kOff, {}};
  }
  Log().get(5) << "MainLoop::startLTTLogging() kivo_tracefile seed: " << *seed;
  // The seed becomes part of a file name: one that names a path could put
  // the trace anywhere the daemon may write.
  if (seed->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    Log().get(2) << "MainLoop::startLTTLogging() ERROR: kivo_tracefile seed is no file name -> "
                    "stop logging";
    return {Pick::Kind::kOff, {}};
  }

  const std::string prefix =
      seed->size() > kIndexDigits ? seed->substr(0, seed->size() - kIndexDigits) : std::string();
  const std::string filter = "*kivo_" + prefix + "*";
  Log().get(5) << "MainLoop::startLTTLogging() logfile filter " << filter;
  const std::vector<std::string> names = matchingNames(m_logDir, filter);
  if (names.empty()) {
    Log().get(5) << "MainLoop::startLTTLogging() Logfile with current seed doesn't exist";
    return {Pick::Kind::kNewFile, m_logDir + "kivo_" + *seed + ".log"};
  }

  const std::string current =
      currentLogFile.substr(std::min<std::size_t>(9, currentLogFile.size()));
  Log().get(5) << "MainLoop::startLTTLogging() Current logfile: " << current;
  int greatest = 0;
  for (const std::string& name : names) {
    Log().get(5) << "MainLoop::startLTTLogging() Got file " << m_logDir << name;
    if (name == current) {
      Log().get(5) << "MainLoop::startLTTLogging() LTT loggin already ongoing ->";
      return {Pick::Kind::kOngoing, {}};
    }
    const std::string indexText = indexTextOf(name, prefix.size());
    Log().get(5) << "MainLoop::startLTTLogging() kivoIndx: " << indexText;
    const int index = indexValue(indexText);
    Log().get(5) << "MainLoop::startLTgreatesIndxTLogging() current kivoIndx: " << index;
    greatest = std::max(greatest, index);
    Log().get(5) << "MainLoop::startLTTLogging() Greates indx: " << greatest;
  }

  // Widened: the greatest index may be the largest int.
  std::string indexText = std::to_string(static_cast<long long>(greatest) + 1);
  while (indexText.size() < kIndexDigits) {
    indexText.insert(0, 1, '0');
    Log().get(5) << "MainLoop::startLTTLogging() increment: " << indexText;
  }
  const std::string path = m_logDir + "kivo_" + prefix + indexText + ".log";
  Log().get(5) << "MainLoop::startLTTLogging() Start logging to file: " << path;
  return {Pick::Kind::kNewFile, path};
}

bool TraceRotation::createTraceFile(const std::string& path, std::string& error) {
  // O_NOFOLLOW: a link planted under the trace's name is refused, not
  // written through; O_NONBLOCK: a pipe there cannot hang the daemon.
  kivo::FileDescriptor file(
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
           kTraceFileMode));
  if (file.get() < 0) {
    error = g_strerror(errno);
    return false;
  }
  if (!isPlainFile(file.get())) {
    error = "not a plain file";
    return false;
  }
  return true;
}
