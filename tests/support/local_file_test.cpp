// Local files that take their target's place only once they are whole: what a target holds and
// what else is in its directory after a file was committed or abandoned, for every kind of
// target.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "local-file.h"
#include "test_files.h"

namespace {

using test_files::exists;
using test_files::slurp;
using test_files::spit;
using test_files::TempDir;

// The names in a directory, sorted.
std::vector<std::string> entries(TempDir const &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.path().c_str());
  if (d == nullptr) return out;
  while (dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// What a file holds, "<missing>" when there is none.
std::string content(std::string const &path) {
  return exists(path) ? slurp(path) : "<missing>";
}

struct Case {
  char const *name;
  bool existing;  // a file is at the target beforehand ("old")
  bool via_link;  // the path is a symbolic link to the target
};

TEST(LocalFile, CommitPlacesTheFileAndAbandonLeavesTheTargetAsItWas) {
  Case const cases[] = {{"new", false, false},
                        {"existing", true, false},
                        {"dangling_link", false, true},
                        {"link_to_existing", true, true}};
  for (Case const &c : cases) {
    for (bool commit : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (commit ? " commit" : " abandon"));
      TempDir dir;
      std::string const target = dir / "target";
      if (c.existing) spit(target, "old");
      std::string const given = c.via_link ? dir / "link" : target;
      if (c.via_link) ASSERT_EQ(symlink("target", given.c_str()), 0);
      std::vector<std::string> const before = entries(dir);

      tarvo::PlacementHints hints{};
      tarvo::LocalFile file;
      ASSERT_EQ(tarvo::local_file_open(&file, given.c_str(), true, &hints), 0);
      ASSERT_GE(file.fd, 0);
      EXPECT_TRUE(file.whole_file);
      EXPECT_FALSE(file.deferred);
      ASSERT_EQ(write(file.fd, "new", 3), 3);
      // Nothing at the target changes before the commit.
      EXPECT_EQ(content(target), c.existing ? "old" : "<missing>");
      if (commit) {
        EXPECT_EQ(tarvo::local_file_commit(&file), 0);
        EXPECT_EQ(content(target), "new");
        struct stat st;
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // A link stays a link.
        if (c.via_link) EXPECT_EQ(lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode), true);
        std::vector<std::string> after = before;
        if (!c.existing) after.push_back("target");
        std::sort(after.begin(), after.end());
        EXPECT_EQ(entries(dir), after);
      } else {
        tarvo::local_file_abandon(&file);
        EXPECT_EQ(content(target), c.existing ? "old" : "<missing>");
        EXPECT_EQ(entries(dir), before);
      }
    }
  }
}

// After an unnamed file worked once, a small new file is deferred until the caller makes it; a
// file system that refuses it then takes a temporary file by name instead.
TEST(LocalFile, DeferredNewFileIsMadeLaterOrRedoneByName) {
  TempDir dir;
  tarvo::PlacementHints hints{};
  hints.unnamed_files_work = true;
  tarvo::LocalFile file;
  std::string const target = dir / "small";
  ASSERT_EQ(tarvo::local_file_open(&file, target.c_str(), true, &hints), 0);
  EXPECT_TRUE(file.deferred);
  EXPECT_EQ(file.fd, -1);
  EXPECT_EQ(entries(dir), std::vector<std::string>{});
  tarvo::local_file_make_deferred(&file);
  if (file.fd < 0 && file.deferred_error == EOPNOTSUPP) {
    tarvo::local_file_abandon(&file);
    GTEST_SKIP() << "the file system of /tmp has no unnamed files";
  }
  ASSERT_GE(file.fd, 0);
  ASSERT_EQ(write(file.fd, "abc", 3), 3);
  EXPECT_EQ(tarvo::local_file_commit(&file), 0);
  EXPECT_EQ(content(target), "abc");

  // A large one is made at once.
  std::string const large = dir / "large";
  ASSERT_EQ(tarvo::local_file_open(&file, large.c_str(), false, &hints), 0);
  EXPECT_FALSE(file.deferred);
  EXPECT_GE(file.fd, 0);
  tarvo::local_file_abandon(&file);

  // Refused as by a file system without unnamed files: redone by a temporary name.
  std::string const again = dir / "again";
  ASSERT_EQ(tarvo::local_file_open(&file, again.c_str(), true, &hints), 0);
  ASSERT_TRUE(file.deferred);
  file.deferred_error = EOPNOTSUPP;
  ASSERT_EQ(tarvo::local_file_redo(&file), 0);
  EXPECT_TRUE(hints.unnamed_files_refused);
  ASSERT_GE(file.fd, 0);
  ASSERT_EQ(write(file.fd, "def", 3), 3);
  EXPECT_EQ(tarvo::local_file_commit(&file), 0);
  EXPECT_EQ(content(again), "def");
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"again", "small"}));

  // Refused for another reason (no room, no right): nothing is redone, nothing is left.
  hints.unnamed_files_refused = false;
  std::string const other = dir / "other";
  ASSERT_EQ(tarvo::local_file_open(&file, other.c_str(), true, &hints), 0);
  ASSERT_TRUE(file.deferred);
  file.deferred_error = EACCES;
  EXPECT_EQ(tarvo::local_file_redo(&file), -1);
  EXPECT_FALSE(hints.unnamed_files_refused);
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"again", "small"}));
}

// Where no file can be made the open fails and leaves nothing behind; targets that are not
// regular files are written in place and stay.
TEST(LocalFile, TargetsThatCannotOrNeedNotBeReplaced) {
  TempDir dir;
  tarvo::LocalFile file;
  EXPECT_EQ(tarvo::local_file_open(&file, "", true, nullptr), -1);
  EXPECT_EQ(tarvo::local_file_open(&file, (dir.path() + "/").c_str(), true, nullptr), -1);
  EXPECT_EQ(tarvo::local_file_open(&file, (dir / "no/such/dir").c_str(), true, nullptr), -1);
  std::string const locked = dir / "locked";
  spit(locked, "keep");
  ASSERT_EQ(chmod(locked.c_str(), 0444), 0);
  if (geteuid() != 0) EXPECT_EQ(tarvo::local_file_open(&file, locked.c_str(), true, nullptr), -1);
  EXPECT_EQ(content(locked), "keep");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"locked"});

  std::string const fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int const reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(tarvo::local_file_open(&file, fifo.c_str(), true, nullptr), 0);
  EXPECT_FALSE(file.whole_file);
  ASSERT_EQ(write(file.fd, "xy", 2), 2);
  tarvo::local_file_abandon(&file);
  char got[4] = {};
  EXPECT_EQ(read(reader, got, sizeof got), 2);
  close(reader);
  struct stat st;
  EXPECT_EQ(lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode), true);

  // The process's own descriptors are written through a copy of theirs.
  ASSERT_EQ(tarvo::local_file_open(&file, "/dev/stderr", true, nullptr), 0);
  EXPECT_NE(file.fd, STDERR_FILENO);
  EXPECT_FALSE(file.whole_file);
  EXPECT_EQ(tarvo::local_file_commit(&file), 0);
}

}  // namespace
