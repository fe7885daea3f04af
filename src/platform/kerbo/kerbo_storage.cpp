/*
 * Implements storage: put_file copies bytes into a pending map keyed by path, and commit writes
 * each entry through replaceFile, which fills a uniquely named temporary file beside the target,
 * syncs it and renames it over the target. An entry leaves the map only once renamed, so a failed
 * commit keeps its data for a retry.
 */
#include "kerbo_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace kerbo {
namespace {

bool writeAll(int fd, const unsigned char* data, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Temporary file beside the target, fsync'd, then renamed over it.
bool replaceFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::string tmp = path + ".tmpXXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace

storage::storage(const char* name, const char* owner, int visibility, int protection)
    : m_name(name ? name : ""),
      m_owner(owner ? owner : ""),
      m_visibility(visibility),
      m_protection(protection) {}

int storage::put_file(const char* name, const unsigned char* data, unsigned long length) {
  if (name == nullptr || *name == '\0' || (data == nullptr && length > 0)) return -1;
  // A second put_file of the same path before commit replaces the kept bytes; null data with
  // length 0 is accepted and keeps an empty file.
  m_pending[name].assign(data, data + length);
  return 0;
}

int storage::commit() {
  int result = 0;
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    if (replaceFile(it->first, it->second)) {
      it = m_pending.erase(it);
    } else {
      result = -1;
      ++it;
    }
  }
  return result;
}

}  // namespace kerbo
