// Naming of the SYCL host device.
#include <CL/sycl.hpp>

#include <fstream>
#include <string>

namespace cl {
namespace sycl {
namespace detail {
namespace {

// The processor's marketing name as the kernel reports it in /proc/cpuinfo
// ("model name" on x86, "Model" or "Processor" on some other architectures);
// empty when the system does not say.
std::string processor_name() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string field = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        if (field != "model name" && field != "Model" && field != "Processor") continue;
        const auto start = line.find_first_not_of(" \t", colon + 1);
        if (start != std::string::npos) return line.substr(start);
    }
    return {};
}

}  // namespace

const std::string& host_device_name() {
    static const std::string name = [] {
        const std::string processor = processor_name();
        return processor.empty() ? std::string("SYCL host device")
                                 : "SYCL host device (" + processor + ")";
    }();
    return name;
}

}  // namespace detail
}  // namespace sycl
}  // namespace cl
