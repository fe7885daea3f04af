// Small helpers: the saved command line (whole-argument, case-sensitive
// matching) and the crash-safe write of the files the daemon keeps, with the
// clean-up after a write that a crash interrupted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class Utils {
 public:
  static bool checkCmdArgs(const std::vector<std::string>& args, const std::string& name);
  // Index of the first argument equal to name, or -1.
  static int cmdArgIndex(const std::vector<std::string>& args, const std::string& name);

  // Replaces path with bytes: written to a new file beside it, flushed to
  // disk and renamed over it, so that a crash, a power loss or a full disk
  // leaves either the old file whole or the new one. The file gets fileMode;
  // a missing directory is created with directoryMode. False, with the
  // reason in error and the old file untouched, when it cannot be written.
  static bool replaceFile(const std::string& path, std::string_view bytes, int fileMode,
                          int directoryMode, std::string& error);

  // Removes what replaceFile of path left behind when the process died while
  // writing: regular files beside path named as its temporary files are
  // (path, a dot and six letters or digits), nothing else. Only while no
  // replaceFile of path can be running. The number of files removed.
  static int removeInterruptedWrites(const std::string& path);
};
