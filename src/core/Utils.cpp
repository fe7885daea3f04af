#include "Utils.h"

#include <glib.h>

#include <algorithm>

#include "base/CHandle.h"

bool Utils::checkCmdArgs(const std::vector<std::string>& args, const std::string& name) {
  return cmdArgIndex(args, name) >= 0;
}

int Utils::cmdArgIndex(const std::vector<std::string>& args, const std::string& name) {
  auto it = std::find(args.begin(), args.end(), name);
  return it == args.end() ? -1 : static_cast<int>(it - args.begin());
}

bool Utils::replaceFile(const std::string& path, std::string_view bytes, int fileMode,
                        int directoryMode, std::string& error) {
  kivo::CHandle<gchar, g_free> directory(g_path_get_dirname(path.c_str()));
  // A failure here shows up as the write's error below.
  g_mkdir_with_parents(directory.get(), directoryMode);
  kivo::CHandle<GError, g_error_free> failure;
  const bool written =
      g_file_set_contents_full(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()),
                               static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                  G_FILE_SET_CONTENTS_DURABLE),
                               fileMode, kivo::outParam(failure));
  if (!written) error = failure ? failure->message : "unknown error";
  return written;
}
