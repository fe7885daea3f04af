#include "rollback/RollbackBuffer.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <libxml/parser.h>

#include <algorithm>
#include <ctime>

#include "RootPath.h"
#include "base/CHandle.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "core/XmlReader.h"

namespace {

constexpr const char* kCacheFile = "/home/user/.kivo/private/mb";
// Where a cache file that is not even well-formed XML is kept, so that the
// next save does not destroy what may still be recovered from it.
constexpr const char* kBadSuffix = ".bad";
// Location history is personal: only the daemon reads the cache.
constexpr int kFileMode = 0600;
constexpr int kDirectoryMode = 0700;

using GCharPtr = kivo::CHandle<gchar, g_free>;
using XmlDocPtr = kivo::CHandle<xmlDoc, xmlFreeDoc>;

bool wellFormed(const std::string& text) {
  // Only asked after a failed load: no entity, no DTD, nothing fetched,
  // nothing printed.
  kivo::xml::QuietErrors quiet(nullptr);
  XmlDocPtr doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  return doc != nullptr;
}

}  // namespace

std::string RollbackBuffer::cacheFile() {
  return kivo::rootPath(kCacheFile);
}

RollbackBuffer::RollbackBuffer() {
  TraceScope trace("RollbackBuffer::RollbackBuffer()");
  readMBFromDisk();
}

RollbackBuffer::~RollbackBuffer() {
  TraceScope trace("RollbackBuffer::~RollbackBuffer()");
  if (m_buffer) writeMBToDisk();
}

void RollbackBuffer::loadOnDemand() {
  if (!m_buffer) readMBFromDisk();
}

std::unique_ptr<KivoPosition> RollbackBuffer::getPosition(const KivoMeasurements& measurements,
                                                          bool networkAllowed) {
  TraceScope trace("RollbackBuffer::getPosition()");
  loadOnDemand();
  ResultSet results;
  m_searchEngine.SearchPositions(measurements, results, networkAllowed);
  if (results.empty()) {
    Log().get(5) << "RollbackBuffer::getPosition() NO POSITIONS FOUND";
    return nullptr;
  }
  std::unique_ptr<KivoPosition> position = m_positionChooser.getBestPosition(measurements, results);
  if (!position) {
    Log().get(5) << "RollbackBuffer::getPosition() POSITIONS NOT GOOD ENOUGH";
    return nullptr;
  }
  // The answer is as fresh as the moment it is given.
  position->setTimestamp(static_cast<std::uint32_t>(std::time(nullptr)));
  return position;
}

void RollbackBuffer::insertPositioningResult(const KivoMeasurements& measurements,
                                             const KivoPosition& position) {
  TraceScope trace("RollbackBuffer::insertPositioningResult()");
  loadOnDemand();
  m_buffer->add(position, measurements);
}

void RollbackBuffer::setConfValue(const std::string& key) {
  TraceScope trace("RollbackBuffer::setConfValue()");
  if (key != "lps/clear_rollback") return;
  loadOnDemand();
  m_buffer->clearAll();
  Log().get(5) << "RollbackBuffer::setConfValue() Rollback buffer cleared";
  // Written at once: a crash after clearing must not bring the location
  // history back.
  writeMBToDisk();
}

void RollbackBuffer::idle() {
  TraceScope trace("RollbackBuffer::idle()");
  if (!m_buffer) return;
  if (!writeMBToDisk()) {
    Log().get(1) << "RollbackBuffer::idle() Cache not saved; it stays in memory";
    return;
  }
  m_buffer.reset();
  m_searchEngine.setMb(nullptr);
  m_positionChooser.setMb(nullptr);
}

bool RollbackBuffer::writeMBToDisk() {
  TraceScope trace("RollbackBuffer::writeMBToDisk()");
  if (!m_buffer) return false;
  if (m_fileMatches && m_buffer->generation() == m_savedGeneration) {
    Log().get(5) << "RollbackBuffer::writeMBToDisk() Cache unchanged since the last write";
    return true;
  }
  std::string text;
  if (!m_buffer->externalize(text)) {
    Log().get(1) << "RollbackBuffer::writeMBToDisk() Cache could not be externalized; file kept";
    return false;
  }
  const std::string path = cacheFile();
  // A crash or a full disk leaves either the old cache or the new one.
  std::string error;
  if (!Utils::replaceFile(path, text, kFileMode, kDirectoryMode, error)) {
    Log().get(1) << "RollbackBuffer::writeMBToDisk() Can't write " << path << ": " << error;
    return false;
  }
  m_savedGeneration = m_buffer->generation();
  m_fileMatches = true;
  Log().get(5) << "RollbackBuffer::writeMBToDisk() mb written to disk (" << text.size()
               << " bytes)";
  return true;
}

void RollbackBuffer::readMBFromDisk() {
  TraceScope trace("RollbackBuffer::readMBFromDisk()");
  if (!m_buffer) m_buffer = std::make_unique<MeasurementBuffer>();
  m_searchEngine.setMb(m_buffer.get());
  m_positionChooser.setMb(m_buffer.get());

  const std::string path = cacheFile();
  GCharPtr contents;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), kivo::outParam(contents), &length, nullptr)) {
    Log().get(5) << "RollbackBuffer::readMBFromDisk() mb not found from disk";
    // No file is as good as an empty one: the first change writes it.
    m_savedGeneration = m_buffer->generation();
    m_fileMatches = true;
    return;
  }
  // The lines joined without their line ends.
  std::string text(contents.get(), length);
  contents.reset();
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  Log().get(5) << "RollbackBuffer::readMBFromDisk() mb buffer content: " << text;
  const bool read = m_buffer->internalize(text);
  Log().get(5) << "RollbackBuffer::readMBFromDisk() mb read from disk";
  if (!read && !text.empty() && !wellFormed(text)) {
    // Kept aside before the next save replaces it.
    const std::string bad = path + kBadSuffix;
    if (g_rename(path.c_str(), bad.c_str()) == 0) {
      Log().get(1) << "RollbackBuffer::readMBFromDisk() Cache file is not well-formed; kept as "
                   << bad;
    }
    m_fileMatches = false;
    return;
  }
  // What was loaded matches the file only when all of it could be read.
  m_savedGeneration = m_buffer->generation();
  m_fileMatches = read;
}
