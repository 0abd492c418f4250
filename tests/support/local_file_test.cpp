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

namespace {

class LocalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvo-local-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (std::string const &e : entries()) unlink((dir_ + "/" + e).c_str());
    rmdir(dir_.c_str());
  }
  std::string path(char const *name) const { return dir_ + "/" + name; }

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    DIR *d = opendir(dir_.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.'))
        out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string read_file(std::string const &p) {
    int const fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  }
  static void write_file(std::string const &p, char const *text) {
    int const fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
    close(fd);
  }

  std::string dir_;
};

struct Case {
  char const *name;
  bool existing;  // a file is at the target beforehand ("old")
  bool via_link;  // the path is a symbolic link to the target
};

TEST_F(LocalFileTest, CommitPlacesTheFileAndAbandonLeavesTheTargetAsItWas) {
  Case const cases[] = {{"new", false, false},
                        {"existing", true, false},
                        {"dangling_link", false, true},
                        {"link_to_existing", true, true}};
  for (Case const &c : cases) {
    for (bool commit : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (commit ? " commit" : " abandon"));
      TearDown();
      SetUp();
      std::string const target = path("target");
      if (c.existing) write_file(target, "old");
      std::string const given = c.via_link ? path("link") : target;
      if (c.via_link) ASSERT_EQ(symlink("target", given.c_str()), 0);
      std::vector<std::string> const before = entries();

      tarvo::PlacementHints hints{};
      tarvo::LocalFile file;
      ASSERT_EQ(tarvo::local_file_open(&file, given.c_str(), true, &hints), 0);
      ASSERT_GE(file.fd, 0);
      EXPECT_TRUE(file.whole_file);
      EXPECT_FALSE(file.deferred);
      ASSERT_EQ(write(file.fd, "new", 3), 3);
      // Nothing at the target changes before the commit.
      EXPECT_EQ(read_file(target), c.existing ? "old" : "<missing>");
      if (commit) {
        EXPECT_EQ(tarvo::local_file_commit(&file), 0);
        EXPECT_EQ(read_file(target), "new");
        struct stat st;
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // A link stays a link.
        if (c.via_link) EXPECT_EQ(lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode), true);
        std::vector<std::string> after = before;
        if (!c.existing) after.push_back("target");
        std::sort(after.begin(), after.end());
        EXPECT_EQ(entries(), after);
      } else {
        tarvo::local_file_abandon(&file);
        EXPECT_EQ(read_file(target), c.existing ? "old" : "<missing>");
        EXPECT_EQ(entries(), before);
      }
    }
  }
}

// After an unnamed file worked once, a small new file is deferred until the caller makes it; a
// file system that refuses it then takes a temporary file by name instead.
TEST_F(LocalFileTest, DeferredNewFileIsMadeLaterOrRedoneByName) {
  tarvo::PlacementHints hints{};
  hints.unnamed_files_work = true;
  tarvo::LocalFile file;
  std::string const target = path("small");
  ASSERT_EQ(tarvo::local_file_open(&file, target.c_str(), true, &hints), 0);
  EXPECT_TRUE(file.deferred);
  EXPECT_EQ(file.fd, -1);
  EXPECT_EQ(entries(), std::vector<std::string>{});
  tarvo::local_file_make_deferred(&file);
  if (file.fd < 0 && file.deferred_error == EOPNOTSUPP) {
    tarvo::local_file_abandon(&file);
    GTEST_SKIP() << "the file system of /tmp has no unnamed files";
  }
  ASSERT_GE(file.fd, 0);
  ASSERT_EQ(write(file.fd, "abc", 3), 3);
  EXPECT_EQ(tarvo::local_file_commit(&file), 0);
  EXPECT_EQ(read_file(target), "abc");

  // A large one is made at once.
  std::string const large = path("large");
  ASSERT_EQ(tarvo::local_file_open(&file, large.c_str(), false, &hints), 0);
  EXPECT_FALSE(file.deferred);
  EXPECT_GE(file.fd, 0);
  tarvo::local_file_abandon(&file);

  // Refused as by a file system without unnamed files: redone by a temporary name.
  std::string const again = path("again");
  ASSERT_EQ(tarvo::local_file_open(&file, again.c_str(), true, &hints), 0);
  ASSERT_TRUE(file.deferred);
  file.deferred_error = EOPNOTSUPP;
  ASSERT_EQ(tarvo::local_file_redo(&file), 0);
  EXPECT_TRUE(hints.unnamed_files_refused);
  ASSERT_GE(file.fd, 0);
  ASSERT_EQ(write(file.fd, "def", 3), 3);
  EXPECT_EQ(tarvo::local_file_commit(&file), 0);
  EXPECT_EQ(read_file(again), "def");
  EXPECT_EQ(entries(), (std::vector<std::string>{"again", "small"}));

  // Refused for another reason (no room, no right): nothing is redone, nothing is left.
  hints.unnamed_files_refused = false;
  std::string const other = path("other");
  ASSERT_EQ(tarvo::local_file_open(&file, other.c_str(), true, &hints), 0);
  ASSERT_TRUE(file.deferred);
  file.deferred_error = EACCES;
  EXPECT_EQ(tarvo::local_file_redo(&file), -1);
  EXPECT_FALSE(hints.unnamed_files_refused);
  EXPECT_EQ(entries(), (std::vector<std::string>{"again", "small"}));
}

// Where no file can be made the open fails and leaves nothing behind; targets that are not
// regular files are written in place and stay.
TEST_F(LocalFileTest, TargetsThatCannotOrNeedNotBeReplaced) {
  tarvo::LocalFile file;
  EXPECT_EQ(tarvo::local_file_open(&file, "", true, nullptr), -1);
  EXPECT_EQ(tarvo::local_file_open(&file, (dir_ + "/").c_str(), true, nullptr), -1);
  EXPECT_EQ(tarvo::local_file_open(&file, path("no/such/dir").c_str(), true, nullptr), -1);
  std::string const locked = path("locked");
  write_file(locked, "keep");
  ASSERT_EQ(chmod(locked.c_str(), 0444), 0);
  if (geteuid() != 0) EXPECT_EQ(tarvo::local_file_open(&file, locked.c_str(), true, nullptr), -1);
  EXPECT_EQ(read_file(locked), "keep");
  EXPECT_EQ(entries(), std::vector<std::string>{"locked"});

  std::string const fifo = path("fifo");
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
