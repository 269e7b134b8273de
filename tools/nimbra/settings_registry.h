// The registry a run starts from: the keys of the persisted settings, created as the driver's
// installer would (the driver writes values only into keys that exist), and the settings of an
// earlier run, loaded from a .reg file.
#pragma once

#include <string>

namespace nimbra::tool {

// Clears the registry, creates the keys, and loads `path` when it is given and exists. False
// with *error when the file cannot be read or is not a .reg file.
bool PrepareRegistry(const std::string& path, std::string* error);

}  // namespace nimbra::tool
