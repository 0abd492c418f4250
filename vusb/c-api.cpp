// The virtual device for programs in other languages (C, Python through ctypes): the universe
// is reset and scenarios are loaded by plain functions; nothing throws out of them.

#include <exception>
#include <string>

#include "vusb.h"

namespace {

thread_local std::string t_error;

template <typename Fn>
int guarded(Fn fn) {
  try {
    fn();
    t_error.clear();
    return 0;
  } catch (std::exception const &e) {
    t_error = e.what();
  } catch (...) {
    t_error = "unknown failure";
  }
  return -1;
}

}  // namespace

extern "C" {

void tarvo_vusb_reset(void) {
  guarded([] { tarvo::vusb::reset(); });
}

int tarvo_vusb_load_scenario(char const *json) {
  if (json == nullptr) return -1;
  return guarded([json] { tarvo::vusb::load_scenario(json); });
}

int tarvo_vusb_load_scenario_file(char const *path) {
  if (path == nullptr) return -1;
  return guarded([path] { tarvo::vusb::load_scenario_file(path); });
}

char const *tarvo_vusb_error(void) {
  return t_error.c_str();
}

}  // extern "C"
