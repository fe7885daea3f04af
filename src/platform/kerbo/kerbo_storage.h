// Secure storage: files are handed over in memory with put_file and written
// out together by commit. Each file is written to a temporary file in the
// same directory and renamed over its target, so a reader never sees a
// half-written file.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kerbo {

class storage {
 public:
  storage(const char* name, const char* owner, int visibility, int protection);

  // Keeps a copy of length bytes under name (a path). 0 on success.
  int put_file(const char* name, const unsigned char* data, unsigned long length);

  // Writes every kept file to its path. 0 when all were written; the files
  // that failed stay kept for the next commit.
  int commit();

 private:
  std::string m_name;
  std::string m_owner;
  int m_visibility;
  int m_protection;
  std::map<std::string, std::vector<unsigned char>> m_pending;
};

}  // namespace kerbo
