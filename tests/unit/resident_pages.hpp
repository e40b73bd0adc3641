// Which pages of a buffer are in memory, as the kernel reports them.
#ifndef TESSALOOM_TESTS_RESIDENT_PAGES_HPP
#define TESSALOOM_TESTS_RESIDENT_PAGES_HPP

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "generators.hpp"

namespace test_pages {

// The pages that lie wholly inside [records, records + count), and how many
// of them are resident.
struct page_census {
    std::uint64_t whole = 0;
    std::uint64_t resident = 0;
};

inline page_census pages_of(const gen::ITEM* records, std::uint64_t count) {
    constexpr std::uintptr_t page = 4096;
    const auto begin = (reinterpret_cast<std::uintptr_t>(records) + page - 1) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(records + count) & ~(page - 1);
    if (end <= begin) return {};
    std::vector<unsigned char> in_memory((end - begin) / page);
    if (mincore(reinterpret_cast<void*>(begin), end - begin, in_memory.data()) != 0) return {};
    return {in_memory.size(), static_cast<std::uint64_t>(std::count_if(in_memory.begin(), in_memory.end(), [](
                                                                          unsigned char flags) { return (flags & 1) != 0; }))};
}

// The resident memory, in KiB, of the mapping that holds `address`, as
// /proc/self/smaps reports it (the zero pages count nothing); -1 where it
// is not found.
inline long resident_kib_of_mapping(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> begin >> dash >> end && dash == '-') {
            inside = begin <= at && at < end;
        } else if (inside && line.rfind("Rss:", 0) == 0) {
            return std::stol(line.substr(4));
        }
    }
    return -1;
}

}  // namespace test_pages

#endif  // TESSALOOM_TESTS_RESIDENT_PAGES_HPP
