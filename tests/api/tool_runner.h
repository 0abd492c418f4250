// Runs the programs for people as built, under tarvo-vusb-run against a scenario: on pipes
// (standard output and error captured apart) or on a pseudo-terminal (both on the terminal),
// with an optional action once some text has appeared (to send a signal mid-transfer).
#ifndef TARVO_TESTS_TOOL_RUNNER_H
#define TARVO_TESTS_TOOL_RUNNER_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "test_files.h"

extern char **environ;

namespace tool_runner {

struct Result {
  std::string out, err;  // on a terminal everything is in out
  int status = -1;       // exit status, or 128 + signal
};

using test_files::exists;
using test_files::slurp;
using test_files::spit;
using test_files::TempDir;

inline double seconds_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline std::vector<char *> c_argv(std::vector<std::string> &argv) {
  std::vector<char *> c;
  for (std::string &a : argv) c.push_back(&a[0]);
  c.push_back(nullptr);
  return c;
}

// The command line that runs program with args against the scenario file.
inline std::vector<std::string> under_vusb(std::string const &scenario_file,
                                           std::string const &program,
                                           std::vector<std::string> const &args) {
  // Through sh, so that the wrapper needs no execute bit.
  std::vector<std::string> argv = {"/bin/sh", TARVO_VUSB_RUN, scenario_file, "--", program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

inline int wait_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs argv with standard output and error on files of dir; standard input from in_file
// (or /dev/null).
inline Result run_piped(std::string const &dir, std::vector<std::string> argv,
                        std::string const &in_file = "/dev/null", std::string const &cwd = "") {
  std::vector<char *> cargv = c_argv(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir + "/.out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir + "/.err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Result r;
  pid_t pid = 0;
  int rc;
  if (cwd.empty()) {
    rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  } else {
    // posix_spawn has no portable chdir; the shell does it.
    std::string script = "cd \"$1\" && shift && exec \"$@\"";
    std::vector<std::string> wrapped = {"/bin/sh", "-c", script, "sh", cwd};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    std::vector<char *> w = c_argv(wrapped);
    rc = posix_spawn(&pid, w[0], &actions, nullptr, w.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  if (rc != 0) return r;
  r.status = wait_status(pid);
  r.out = slurp(dir + "/.out");
  r.err = slurp(dir + "/.err");
  unlink((dir + "/.out").c_str());
  unlink((dir + "/.err").c_str());
  return r;
}

// Runs argv on a new pseudo-terminal of 100 columns. When trigger is not empty, on_seen runs
// with the child's pid once the terminal output contains it. Gives up (kills the child) after
// limit seconds.
inline Result run_on_terminal(std::vector<std::string> argv, std::string const &trigger = "",
                              std::function<void(pid_t)> on_seen = nullptr, double limit = 120) {
  std::vector<char *> cargv = c_argv(argv);
  Result r;
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    execve(cargv[0], cargv.data(), environ);
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  if (pid <= 0) return r;
  bool fired = trigger.empty();
  double const deadline = seconds_now() + limit;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    int const n = poll(&p, 1, 100);
    if (n > 0) {
      char buf[4096];
      ssize_t const got = read(master, buf, sizeof buf);
      if (got <= 0) break;  // the child closed the terminal
      r.out.append(buf, static_cast<size_t>(got));
      if (!fired && r.out.find(trigger) != std::string::npos) {
        fired = true;
        on_seen(pid);
      }
    }
    if (seconds_now() > deadline) {
      ADD_FAILURE() << "gave up waiting for " << argv[4];
      kill(pid, SIGKILL);
      break;
    }
  }
  close(master);
  r.status = wait_status(pid);
  return r;
}

inline bool mounted_at(std::string const &dir) {
  std::string const mounts = slurp("/proc/self/mounts");
  return mounts.find(" " + dir + " fuse") != std::string::npos;
}

// A tarvo-fs mount of a scenario's device in the foreground, its output in log_file; always
// unmounted by the end.
class FuseMount {
 public:
  ~FuseMount() { unmount(); }

  // Mounts the scenario's device at mnt; fails the test when the mount does not come up in
  // time.
  void mount(std::string const &program, std::string const &scenario_file, std::string const &mnt,
             std::string const &log_file, std::vector<std::string> extra = {}) {
    mnt_ = mnt;
    std::vector<std::string> args = {"-f"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(mnt);
    std::vector<std::string> argv = under_vusb(scenario_file, program, args);
    std::vector<char *> cargv = c_argv(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    double const deadline = seconds_now() + 60;
    while (!mounted_at(mnt)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        FAIL() << "tarvo-fs ended before mounting: " << slurp(log_file);
      }
      if (seconds_now() > deadline) FAIL() << "the mount did not come up";
      usleep(20000);
    }
  }

  // Unmounts and waits for tarvo-fs to end; returns its exit status (-1 when it had to be
  // killed, or when nothing was mounted).
  int unmount() {
    if (pid_ == 0) return -1;
    int rc = -1;
    std::string const cmd = "fusermount3 -u '" + mnt_ + "' 2>/dev/null";
    double const deadline = seconds_now() + 60;
    bool asked = false;
    for (;;) {
      if (!asked && mounted_at(mnt_)) asked = system(cmd.c_str()) == 0;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (seconds_now() > deadline) {
        ADD_FAILURE() << "tarvo-fs did not end after the unmount";
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      usleep(20000);
    }
    pid_ = 0;
    if (mounted_at(mnt_)) {
      std::string const lazy = "fusermount3 -uz '" + mnt_ + "' 2>/dev/null";
      if (system(lazy.c_str()) != 0) ADD_FAILURE() << "could not unmount " << mnt_;
    }
    return rc;
  }

  pid_t pid() const { return pid_; }

 private:
  std::string mnt_;
  pid_t pid_ = 0;
};

// Whether this machine can mount FUSE file systems; why not in *why.
inline bool fuse_usable(std::string *why) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = "no /dev/fuse";
    return false;
  }
  if (system("command -v fusermount3 >/dev/null 2>&1") != 0) {
    *why = "no fusermount3";
    return false;
  }
  return true;
}

}  // namespace tool_runner

#endif  // TARVO_TESTS_TOOL_RUNNER_H
