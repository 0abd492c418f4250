// The progress bar of long transfers: bytes, percent, rate and time left for the file under
// way, and a total line when several files go. Drawn on a terminal only; everything else gets
// nothing. Ctrl-C is noticed here too: the library's progress callback cancels the transfer.
#ifndef TARVO_TOOLS_PROGRESS_H
#define TARVO_TOOLS_PROGRESS_H

#include <stdint.h>
#include <stdio.h>

#include <string>

namespace tarvo {
namespace tools {

// Catches SIGINT and SIGTERM: the next progress report cancels the transfer under way.
void install_interrupt_handler();
bool interrupted();

class Progress {
 public:
  // Draws on out only when enabled and out is a terminal.
  Progress(FILE *out, bool enabled);
  ~Progress();

  bool drawing() const { return drawing_; }
  // Announces a batch: the number of files and their bytes in all.
  void begin_batch(uint64_t files, uint64_t bytes);
  // The name is shown as printable() makes it.
  void begin_file(std::string const &name, uint64_t size);
  // Bytes of the current file so far; the library's own total may include container overhead.
  void update(uint64_t done, uint64_t total);
  void end_file(bool ok);
  // Clears the line the bar is on, so that a message can be written there; the next file draws
  // it again.
  void clear_line();
  void finish();

  // A progress callback for the library: data is a Progress. Returns non-zero after Ctrl-C.
  static int callback(uint64_t sent, uint64_t total, void const *data);

 private:
  void draw(bool force);
  int columns() const;
  std::string bar_line(std::string const &label, uint64_t done, uint64_t size, double started,
                       int width) const;

  FILE *out_;
  bool drawing_;
  bool batch_ = false;
  uint64_t batch_files_ = 0, batch_bytes_ = 0, files_done_ = 0, bytes_done_ = 0;
  std::string name_;
  uint64_t size_ = 0, done_ = 0;
  double batch_started_ = 0, file_started_ = 0, last_draw_ = 0;
  bool drawn_ = false;
};

}  // namespace tools
}  // namespace tarvo

#endif  // TARVO_TOOLS_PROGRESS_H
