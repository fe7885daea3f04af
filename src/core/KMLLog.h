// KMLLog: the field-test track. While KML output is on, every position the
// daemon hands out becomes one placemark of a KML 2.2 file that map tools
// show as a track.
//
// The file is opened, and emptied, at the first placemark and kept until the
// writer is destroyed; a file name set after that has no effect. The file is
// a whole KML document at every moment: each placemark is written together
// with the closing tags, and the next one is written over those tags, so a
// daemon that is killed leaves a track that map tools still read.
//
// The file is created with mode 0600 and never through a symbolic link: a
// track of positions is as personal as the cache.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/FileDescriptor.h"

class KMLLog {
 public:
  // Off, with the default file (kivod.kml in the user's log directory);
  // opens nothing.
  KMLLog();
  // Closes the file; it already ends with the closing tags.
  ~KMLLog();
  KMLLog(const KMLLog&) = delete;
  KMLLog& operator=(const KMLLog&) = delete;

  // Whether the replies of the daemon ask for placemarks: "--kmldebug" on
  // the command line switches it on.
  bool enabled() const { return m_enabled; }
  void setEnabled(bool on) { m_enabled = on; }

  // The file of the track, used as given. Ignored once the file is open.
  void setFileName(const std::string& path);
  const std::string& fileName() const { return m_fileName; }

  // Appends one placemark: mask is the position's technology mask, source
  // the request's position type (1 last known position, 2 local cache,
  // 3 location server). A position without coordinates (NaN or infinite)
  // writes nothing. A file that cannot be opened loses the placemark; the
  // next one tries again.
  void writePlacemark(std::uint32_t mask, std::uint32_t source, double latitude, double longitude);

 private:
  bool open();
  // Writes block where the closing tags start and the closing tags after
  // it; on failure puts the closing tags back where they were.
  bool append(std::string block);

  std::string m_fileName;
  bool m_enabled = false;
  kivo::FileDescriptor m_file;
  // Where the closing tags start: the next placemark is written there.
  off_t m_end = 0;
  // Set when a failed write could not be undone: later placemarks would
  // land in a damaged file, so they are dropped.
  bool m_broken = false;
};
