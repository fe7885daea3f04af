// Preloaded into kivod by the hostile-client tests: a kill -9 in the middle
// of a save, at a point a test can name. When the process is about to make
// durable a file whose name is $KIVO_TEST_KILL_SAVING, a dot and anything
// (the temporary file of a crash-safe save of that file, written but not yet
// renamed into place), it sends itself SIGKILL.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool isTemporaryFileOf(int fd, const char* name) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return false;
  path[length] = '\0';
  const char* slash = std::strrchr(path, '/');
  const char* base = slash != nullptr ? slash + 1 : path;
  const std::size_t size = std::strlen(name);
  return std::strncmp(base, name, size) == 0 && base[size] == '.';
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  using Fsync = int (*)(int);
  static const auto next = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  const char* name = std::getenv("KIVO_TEST_KILL_SAVING");
  if (name != nullptr && *name != '\0' && isTemporaryFileOf(fd, name)) kill(getpid(), SIGKILL);
  return next(fd);
}
