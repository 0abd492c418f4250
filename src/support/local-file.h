// Local files that take their target's place only once they are whole: what a fetch into a path
// writes to, so that a failed fetch never destroys what is there.
//
// A regular file is written into a temporary file beside it that replaces the target on commit.
// A new file is written into a file without a name in the target's directory that gets the
// target's name on commit (where the file system has no unnamed files, into a temporary file by
// name instead); a dangling symbolic link makes the file it points at appear. Targets that are
// not regular files (FIFOs, terminals, the process's own descriptors such as /dev/stdout) are
// written directly and never removed.
//
// Every file goes through local_file_open, then writes to its fd, then exactly one of
// local_file_commit and local_file_abandon. Failures give -1 with errno where the system set one.
#ifndef TARVO_LOCAL_FILE_H
#define TARVO_LOCAL_FILE_H

#include <stdint.h>

namespace tarvo {

// What a session learned about placing files, kept by the caller between files (all false at
// first); may be left out (null), which only costs a system call now and then.
struct PlacementHints {
  // The kernel refused to link an unnamed file by its descriptor and /proc did it: later files
  // go through /proc straight away.
  bool links_by_descriptor_refused;
  // An unnamed file was made, and none was refused: a small file's may then be deferred.
  bool unnamed_files_work;
  bool unnamed_files_refused;
};

// One file on its way to its target. The fields up to deferred_error are for the writer; the rest
// belong to local-file.cpp.
struct LocalFile {
  int fd;              // where the bytes go; -1 while a deferred file is not made yet
  bool whole_file;     // a file of its own, dropped whole on failure: writes may be gathered
  bool deferred;       // made by local_file_make_deferred, not by local_file_open
  int deferred_error;  // what refused the deferred file (errno); its bytes are then dropped

  int kind;
  char const *target;  // the path the file takes on commit
  char *owned_target;  // target, when it was resolved into a text of its own
  char *temporary;     // the temporary file's name
  char *dir;           // the directory of a deferred file
  bool replacing;      // a file is there to be replaced: it is flushed to disk first
  PlacementHints *hints;
};

// Prepares the file that becomes path. small allows a new file to be deferred (made by
// local_file_make_deferred while something else is under way) where unnamed files worked before.
// Nothing at path changes. 0, or -1 when no file can be made there (nothing is left behind).
int local_file_open(LocalFile *file, char const *path, bool small, PlacementHints *hints);
// Makes a deferred file now; on failure deferred_error says why and fd stays -1.
void local_file_make_deferred(LocalFile *file);
// After a deferred file was refused because its file system has no unnamed files: prepares a
// temporary file by name in its place, which takes every byte again (0). -1 for any other reason
// the deferred file failed, or when the temporary file cannot be made; the file is then gone.
int local_file_redo(LocalFile *file);
// The file takes its target's place: linked or renamed there, a replaced file flushed to disk
// first, a direct target closed. 0, or -1 with the file dropped and the target as it was.
int local_file_commit(LocalFile *file);
// Drops the file; the target stays as it was.
void local_file_abandon(LocalFile *file);

}  // namespace tarvo

#endif  // TARVO_LOCAL_FILE_H
