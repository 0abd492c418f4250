// Paths of the device walked one folder at a time by name, as the programs for people walk them,
// for the benchmarks of whole jobs.
#ifndef TARVO_BENCH_PATHS_H
#define TARVO_BENCH_PATHS_H

#include <stdlib.h>

#include <string>

#include "tarvo.h"

namespace tarvo::bench {

// The object at path ("/a/b", on the device's first storage), found by the names on the way
// (no folder is read whole for it); 0 when it is not there or a name is not the name of one
// object.
inline uint32_t find_by_names(TARVO_mtpdevice_t *device, std::string const &path) {
  uint32_t const storage = device->storage != nullptr ? device->storage->id : 0;
  uint32_t at = 0;
  for (size_t i = 1; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    uint32_t *ids = nullptr;
    uint32_t count = 0;
    int const rc = TARVO_Find_Children_By_Name(device, storage, at, path.substr(i, j - i).c_str(),
                                               &ids, &count);
    at = rc == 0 && count == 1 ? ids[0] : 0;
    free(ids);
    if (at == 0) return 0;
    i = j + 1;
  }
  return at;
}

}  // namespace tarvo::bench

#endif  // TARVO_BENCH_PATHS_H
