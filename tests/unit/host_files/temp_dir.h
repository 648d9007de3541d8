/*
 * Gives a test a fresh folder on disk and helpers to fill it. The constructor makes the folder and
 * the destructor deletes its whole tree. Between the two, file() and dir() join paths through
 * operator/ and return the joined path.
 */
#pragma once
// A private folder for one test, removed with everything in it when the test ends.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quon::test {

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp overwrites the X's in place, so
    // the pattern must be writable; path_ stays empty if it fails, and the destructor then removes
    // nothing.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quon-hostfiles-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes a file below the folder, making its parents.
  std::string file(const std::string& rel, const std::string& content = "x") const {
    const std::string p = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string dir(const std::string& rel) const {
    const std::string p = *this / rel;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quon::test
