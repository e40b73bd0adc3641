// dpstd::remove_if under each policy against the sequential std::remove_if.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <list>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "dpstd.hpp"

namespace {

constexpr std::size_t block = dpstd::detail::remove_if_block_size;

// Which elements of a range the predicate removes: zeros, as the stable
// sort's compaction removes them.
enum class zeros { none, all, every_other, one_in_a_thousand, only_last_block, block_edges_kept, blocks_between_kept };

struct removal_case {
    const char* name;
    std::size_t size;
    zeros pattern;
};

void PrintTo(const removal_case& c, std::ostream* out) { *out << c.name << ", " << c.size << " elements"; }

std::vector<std::size_t> numbered_with_zeros(const removal_case& c) {
    std::mt19937_64 random(c.size);
    std::vector<std::size_t> elements(c.size);
    for (std::size_t i = 0; i < c.size; ++i) {
        bool zero = false;
        switch (c.pattern) {
        case zeros::none: zero = false; break;
        case zeros::all: zero = true; break;
        case zeros::every_other: zero = i % 2 == 1; break;
        case zeros::one_in_a_thousand: zero = random() % 1000 == 0; break;
        case zeros::only_last_block: zero = i >= (c.size - 1) / block * block && i % 3 != 0; break;
        case zeros::block_edges_kept: zero = i % block != 0 && i % block != block - 1; break;
        // As the run starts lie: a few, with whole blocks that keep nothing between them.
        case zeros::blocks_between_kept: zero = i % (2 * block + 11) != 7; break;
        }
        elements[i] = zero ? 0 : i + 1;
    }
    return elements;
}

bool is_zero(std::size_t element) { return element == 0; }

class DpstdRemoveIf : public ::testing::TestWithParam<removal_case> {};

TEST_P(DpstdRemoveIf, KeepsWhatTheSequentialRemoveIfKeepsInItsOrder) {
    const std::vector<std::size_t> input = numbered_with_zeros(GetParam());
    std::vector<std::size_t> expected = input;
    expected.erase(std::remove_if(expected.begin(), expected.end(), is_zero), expected.end());

    for (const bool sequenced : {false, true}) {
        std::vector<std::size_t> elements = input;
        const auto end = sequenced ? dpstd::remove_if(dpstd::execution::seq, elements.begin(), elements.end(), is_zero)
                                   : dpstd::remove_if(dpstd::execution::par_unseq, elements.begin(), elements.end(),
                                                      is_zero);
        ASSERT_EQ(end - elements.begin(), static_cast<std::ptrdiff_t>(expected.size())) << "sequenced " << sequenced;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), elements.begin())) << "sequenced " << sequenced;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, DpstdRemoveIf,
    ::testing::Values(removal_case{"empty", 0, zeros::all}, removal_case{"one_kept", 1, zeros::none},
                      removal_case{"one_removed", 1, zeros::all},
                      removal_case{"none_removed", 2 * block + 5, zeros::none},
                      removal_case{"all_removed", 2 * block + 5, zeros::all},
                      removal_case{"every_other", 3 * block + 7, zeros::every_other},
                      removal_case{"sparse_zeros", 5 * block - 1, zeros::one_in_a_thousand},
                      removal_case{"only_last_block", 4 * block + 100, zeros::only_last_block},
                      removal_case{"block_edges_kept", 3 * block, zeros::block_edges_kept},
                      removal_case{"blocks_between_kept", 9 * block + 3, zeros::blocks_between_kept}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DpstdRemoveIf, MovesElementsThatCannotBeCopied) {
    std::vector<std::unique_ptr<std::size_t>> elements;
    for (std::size_t i = 0; i < 2 * block + 3; ++i) elements.push_back(std::make_unique<std::size_t>(i));
    const auto end = dpstd::remove_if(dpstd::execution::par_unseq, elements.begin(), elements.end(),
                                      [](const std::unique_ptr<std::size_t>& element) { return *element % 3 != 0; });
    ASSERT_EQ(end - elements.begin(), static_cast<std::ptrdiff_t>((2 * block + 3 + 2) / 3));
    for (std::size_t i = 0; i < static_cast<std::size_t>(end - elements.begin()); ++i) {
        ASSERT_TRUE(elements[i]);
        EXPECT_EQ(*elements[i], 3 * i);
    }
}

TEST(DpstdRemoveIf, RunsSequentiallyOnARangeWithoutRandomAccess) {
    std::list<std::size_t> elements{0, 1, 0, 2, 3, 0};
    const auto end = dpstd::remove_if(dpstd::execution::par_unseq, elements.begin(), elements.end(), is_zero);
    elements.erase(end, elements.end());
    EXPECT_EQ(elements, (std::list<std::size_t>{1, 2, 3}));
}

}  // namespace
