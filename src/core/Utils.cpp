/*
 * Matches saved command-line arguments as whole strings and replaces files through GLib's
 * consistent-and-durable write. It also removes the temporary files that an interrupted write
 * leaves behind. removeInterruptedWrites finds those files only by the name pattern that
 * isTemporaryNameOf checks, so the two depend on the same naming.
 */
#include "Utils.h"

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/CHandle.h"
#include "core/Log.h"

namespace {

// GLib's writer names its temporary file after the target: the name, a dot
// and six characters from [A-Za-z0-9] (g_mkstemp's template "XXXXXX").
bool isTemporaryNameOf(const std::string& name, const std::string& target) {
  constexpr std::size_t kRandomPart = 6;
  // Example: for target "cache.xml" (9 characters), "cache.xml.Ab12Cd" has 9 + 1 + 6 = 16
  // characters, starts with the target, has its dot at index 9 and passes; "cache.xml.tmp" fails
  // on length.
  if (name.size() != target.size() + 1 + kRandomPart ||
      name.compare(0, target.size(), target) != 0 || name[target.size()] != '.') {
    return false;
  }
  return std::all_of(name.end() - kRandomPart, name.end(),
                     [](char c) { return g_ascii_isalnum(c) != 0; });
}

}  // namespace

bool Utils::checkCmdArgs(const std::vector<std::string>& args, const std::string& name) {
  return cmdArgIndex(args, name) >= 0;
}

int Utils::cmdArgIndex(const std::vector<std::string>& args, const std::string& name) {
  auto it = std::find(args.begin(), args.end(), name);
  // The distance from begin is the position of the first equal argument; an absent name gives -1,
  // which checkCmdArgs turns into false.
  return it == args.end() ? -1 : static_cast<int>(it - args.begin());
}

bool Utils::replaceFile(const std::string& path, std::string_view bytes, int fileMode,
                        int directoryMode, std::string& error) {
  // For a bare file name GLib returns ".", so the directory to create is the working directory.
  kivo::CHandle<gchar, g_free> directory(g_path_get_dirname(path.c_str()));
  // A failure here shows up as the write's error below.
  g_mkdir_with_parents(directory.get(), directoryMode);
  kivo::CHandle<GError, g_error_free> failure;
  const bool written =
      g_file_set_contents_full(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()),
                               static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                  G_FILE_SET_CONTENTS_DURABLE),
                               fileMode, kivo::outParam(failure));
  // GLib may fail without filling in the GError, so the message falls back to "unknown error".
  if (!written) error = failure ? failure->message : "unknown error";
  return written;
}

int Utils::removeInterruptedWrites(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const std::string name = target.filename().string();
  // A path ending in a separator has an empty file name, and then nothing is matched or removed.
  if (name.empty()) return 0;
  int removed = 0;
  std::error_code listing;
  // The error_code overloads never throw. An unreadable directory, or a failed step of the
  // listing, just ends the loop with the count so far.
  for (fs::directory_iterator it(target.parent_path(), listing), end; !listing && it != end;
       it.increment(listing)) {
    const fs::path& file = it->path();
    std::error_code error;
    // Never followed: a link or a directory of that name is not ours.
    if (!isTemporaryNameOf(file.filename().string(), name) ||
        !fs::is_regular_file(fs::symlink_status(file, error))) {
      continue;
    }
    // A failed removal is traced and not counted; the scan goes on with the next entry.
    if (fs::remove(file, error)) {
      ++removed;
      Log().get(2) << "Utils::removeInterruptedWrites() removed " << file.string()
                   << ", left by an interrupted save";
    } else {
      Log().get(1) << "Utils::removeInterruptedWrites() can't remove " << file.string() << ": "
                   << error.message();
    }
  }
  return removed;
}
