// The registry keys of the persisted settings and the settings file of a run.
#include "tools/nimbra/settings_registry.h"

#include <filesystem>

#include "host/kernel/host_kernel.h"

namespace nimbra::tool {

// Clearing first drops whatever an earlier call left in the registry. The two keys are created
// before any file is read, so they exist even when no file loads.
bool PrepareRegistry(const std::string& path, std::string* error)
{
    host::ClearRegistry();
    host::CreateRegistryKey(u"\\Registry\\MACHINE\\SOFTWARE\\Korvane\\Nimbra\\SETTING\\Video");
    host::CreateRegistryKey(u"\\Registry\\MACHINE\\SOFTWARE\\Korvane\\Nimbra\\SETTING\\Custom");
    std::error_code status;
    // An empty or absent path is no error: the run starts from the bare keys.
    if (path.empty() || !std::filesystem::exists(path, status)) return true;
    if (!std::filesystem::is_regular_file(path, status)) {
        *error = "cannot read " + path + ": not a file";
        return false;
    }
    std::string why;
    if (!host::LoadRegistryFile(path, &why)) {
        *error = "cannot load " + path + ": " + why;
        return false;
    }
    return true;
}

}  // namespace nimbra::tool
