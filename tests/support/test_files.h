// Local files for tests: a temporary directory removed with everything in it, and whole-file
// reads and writes.
#ifndef TARVO_TESTS_TEST_FILES_H
#define TARVO_TESTS_TEST_FILES_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace test_files {

// A file that cannot be opened reads as an empty string, just like an empty file; exists() tells a
// missing one apart.
inline std::string slurp(std::string const &path) {
  std::string s;
  int fd = open(path.c_str(), O_RDONLY);
  char buf[65536];
  ssize_t n;
  while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  if (fd >= 0) close(fd);
  return s;
}

// The ASSERT macros return from this function only, so the calling test goes on after a failure.
inline void spit(std::string const &path, std::string const &data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

inline bool exists(std::string const &path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

// A temporary directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so it needs an array that can be changed.
    char tmpl[] = "/tmp/tarvo-test-XXXXXX";
    char *d = mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    path_ = d != nullptr ? d : "/tmp";
  }
  ~TempDir() {
    // /tmp itself is the fallback when no directory could be made, and must not be deleted.
    if (path_ != "/tmp") {
      std::string const cmd = "rm -rf '" + path_ + "'";
      if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
  }
  std::string const &path() const { return path_; }
  std::string operator/(std::string const &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace test_files

#endif  // TARVO_TESTS_TEST_FILES_H
