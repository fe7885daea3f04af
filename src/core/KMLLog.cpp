#include "core/KMLLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <locale>
#include <sstream>
#include <string_view>
#include <utility>

#include "RootPath.h"
#include "core/Log.h"

namespace {

constexpr const char* kDefaultFile = "/home/user/MyDocs/location_logs/kivod.kml";
constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"
    "<Document>\n";
constexpr std::string_view kFooter = "</Document>\n</kml>\n";
// A track of where the user has been: only the daemon's user reads it.
constexpr mode_t kFileMode = 0600;

// First match wins: a position found with WLAN and cells is a WLAN one.
const char* technologyWord(std::uint32_t mask) {
  if (mask & 0x01) return "WLAN";
  if (mask & 0x02) return "CELL";
  if (mask & 0x04) return "ECELL";
  if (mask & 0x20) return "COUNTRY";
  if (mask & 0x10) return "NETWORK";
  if (mask & 0x08) return "LAC";
  return "";
}

const char* sourceWord(std::uint32_t source) {
  switch (source) {
    case 1: return "LKP";
    case 2: return "RB";
    case 3: return "SRV";
    default: return "UNSET";
  }
}

std::string localTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%F %H:%M:%S", &local);
  return std::string(text, length);
}

// Every text in a placemark is one of the fixed words above, the time or a
// number, so nothing in it needs escaping.
std::string placemark(std::uint32_t mask, std::uint32_t source, double latitude, double longitude) {
  std::ostringstream out;
  // Coordinates take a full stop whatever the process's locale says.
  out.imbue(std::locale::classic());
  out << "<Placemark>\n<name>kivod " << localTimeText() << "</name>\n<description> PosType: [ "
      << technologyWord(mask) << " ] PosTech: [ " << sourceWord(source)
      << " ] </description>\n<Point>\n<coordinates>" << longitude << "," << latitude
      << ",0</coordinates>\n</Point>\n</Placemark>\n";
  return out.str();
}

bool writeAt(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t written = pwrite(fd, bytes.data(), bytes.size(), offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
  return true;
}

}  // namespace

KMLLog::KMLLog() : m_fileName(kivo::rootPath(kDefaultFile)) {}

// Nothing to finish: the closing tags follow every placemark.
KMLLog::~KMLLog() = default;

void KMLLog::setFileName(const std::string& path) {
  if (!m_file.valid()) m_fileName = path;
}

void KMLLog::writePlacemark(std::uint32_t mask, std::uint32_t source, double latitude,
                            double longitude) {
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) return;
  if (m_broken || (!m_file.valid() && !open())) return;
  std::string block = placemark(mask, source, latitude, longitude);
  if (m_end == 0) block.insert(0, kHeader);
  if (!append(std::move(block))) {
    Log().get(1) << "KMLLog::writePlacemark() Can't write " << m_fileName << ": "
                 << std::strerror(errno);
  }
}

bool KMLLog::open() {
  // Non-blocking, so that a FIFO at the path cannot stall the main loop;
  // anything but a regular file is refused before it is emptied.
  kivo::FileDescriptor file(::open(
      m_fileName.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode));
  if (!file.valid()) {
    Log().get(1) << "KMLLog::open() Can't open " << m_fileName << ": " << std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      ftruncate(file.get(), 0) != 0) {
    Log().get(1) << "KMLLog::open() Not a file that can be written: " << m_fileName;
    return false;
  }
  // A track left by an older run may be readable by others; this one is not.
  fchmod(file.get(), kFileMode);
  m_file = std::move(file);
  m_end = 0;
  return true;
}

bool KMLLog::append(std::string block) {
  const auto length = static_cast<off_t>(block.size());
  block.append(kFooter);
  if (writeAt(m_file.get(), block, m_end)) {
    m_end += length;
    return true;
  }
  const int error = errno;
  // A full disk may have taken part of the placemark: put the closing tags
  // back over it and cut the rest, which needs no new space. A file that
  // is still empty has no tags to put back.
  const off_t whole = m_end == 0 ? 0 : m_end + static_cast<off_t>(kFooter.size());
  if ((m_end != 0 && !writeAt(m_file.get(), kFooter, m_end)) ||
      ftruncate(m_file.get(), whole) != 0) {
    m_broken = true;
  }
  errno = error;
  return false;
}
