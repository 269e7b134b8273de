// Writes the seed corpus of fuzz_config_descriptors: the simulated camera's configuration
// descriptor set as it is and in a few variants (fewer alternate settings, other packet sizes
// and attributes, more interfaces, a cut end, a descriptor of length 0).
#include <cstdio>
#include <string>
#include <vector>

#include "host/camsim/camera_config.h"
#include "host/camsim/descriptors.h"

using nimbra::camsim::CameraConfig;

namespace {

bool Write(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_descriptor_corpus DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    CameraConfig plain;
    CameraConfig few;
    few.isoPacketSizes = {0, 1023, 512};
    CameraConfig attributes;
    attributes.isoAttributes = {1, 1, 1, 1, 1, 1, 1, 1, 5};
    CameraConfig interfaces;
    interfaces.interfaceCount = 3;
    const auto camera = nimbra::camsim::BuildConfigurationDescriptor(plain);
    auto cut = camera;
    cut.resize(cut.size() / 2);
    auto zeroLength = camera;
    if (zeroLength.size() > 25) zeroLength[18] = 0;  // the first endpoint's bLength
    bool ok = Write(dir + "/camera", camera) && Write(dir + "/cut", cut) && Write(dir + "/zero-length", zeroLength) &&
              Write(dir + "/few", nimbra::camsim::BuildConfigurationDescriptor(few)) &&
              Write(dir + "/attributes", nimbra::camsim::BuildConfigurationDescriptor(attributes)) &&
              Write(dir + "/interfaces", nimbra::camsim::BuildConfigurationDescriptor(interfaces));
    if (!ok) {
        std::fprintf(stderr, "make_descriptor_corpus: cannot write to %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
