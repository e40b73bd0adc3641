// The oneTBB remove_if, and dpstd::remove_if under each policy, against the
// sequential std::remove_if.  The oneTBB remove_if is tested whether or not
// oneDPL is installed: it is what dpstd::remove_if runs where it is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <tbb/task_group.h>

#include "dpstd.hpp"
#include "failing_task_request.hpp"
#include "parallel_remove_if.hpp"

namespace {

constexpr std::size_t block = tbb_remove_if::block_size;

// Which elements of a range the predicate removes: zeros, as the stable
// sort's compaction removes them.
enum class zeros {
    none,
    all,
    every_other,
    one_in_a_thousand,
    only_last_block,
    block_edges_kept,
    blocks_between_kept,
    few_kept_in_every_block,
    one_block_kept
};

struct removal_case {
    const char* name;
    std::size_t size;
    zeros pattern;
};

void PrintTo(const removal_case& c, std::ostream* out) { *out << c.name << ", " << c.size << " elements"; }

std::vector<std::size_t> numbered_with_zeros(std::size_t size, zeros pattern) {
    std::mt19937_64 random(size);
    std::vector<std::size_t> elements(size);
    for (std::size_t i = 0; i < size; ++i) {
        bool zero = false;
        switch (pattern) {
        case zeros::none: zero = false; break;
        case zeros::all: zero = true; break;
        case zeros::every_other: zero = i % 2 == 1; break;
        case zeros::one_in_a_thousand: zero = random() % 1000 == 0; break;
        case zeros::only_last_block: zero = i >= (size - 1) / block * block && i % 3 != 0; break;
        case zeros::block_edges_kept: zero = i % block != 0 && i % block != block - 1; break;
        // As the run starts lie: a few, with whole blocks that keep nothing between them.
        case zeros::blocks_between_kept: zero = i % (2 * block + 11) != 7; break;
        // Fewer kept than a block holds, spread over every block.
        case zeros::few_kept_in_every_block: zero = i % 97 != 3; break;
        // Exactly a block's worth kept, straddling two blocks.
        case zeros::one_block_kept: zero = i < block / 2 || i >= block / 2 + block; break;
        }
        elements[i] = zero ? 0 : i + 1;
    }
    return elements;
}

bool is_zero(std::size_t element) { return element == 0; }

// The same, as a predicate that cannot throw: the compaction may then work
// in place where it keeps few elements.
bool is_zero_nothrow(std::size_t element) noexcept { return element == 0; }

std::vector<std::size_t> compacted(std::vector<std::size_t> elements) {
    elements.erase(std::remove_if(elements.begin(), elements.end(), is_zero), elements.end());
    return elements;
}

// Whether part holds elements of whole, in whole's order, each element of
// whole at most once.
bool is_subsequence(const std::vector<std::size_t>& part, const std::vector<std::size_t>& whole) {
    auto next = whole.begin();
    for (const std::size_t element : part) {
        next = std::find(next, whole.end(), element);
        if (next == whole.end()) return false;
        ++next;
    }
    return true;
}

// Runs remove_if on elements and checks that it left expected at the front.
template <typename RemoveIf>
void expect_compaction(std::vector<std::size_t> elements, const std::vector<std::size_t>& expected,
                       RemoveIf remove_if, const char* how) {
    const auto end = remove_if(elements.begin(), elements.end());
    ASSERT_EQ(end - elements.begin(), static_cast<std::ptrdiff_t>(expected.size())) << how;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), elements.begin())) << how;
}

class DpstdRemoveIf : public ::testing::TestWithParam<removal_case> {};

TEST_P(DpstdRemoveIf, KeepsWhatTheSequentialRemoveIfKeepsInItsOrder) {
    const std::vector<std::size_t> input = numbered_with_zeros(GetParam().size, GetParam().pattern);
    const std::vector<std::size_t> expected = compacted(input);
    using It = std::vector<std::size_t>::iterator;
    namespace ex = dpstd::execution;
    expect_compaction(input, expected, [](It f, It l) { return tbb_remove_if::parallel_remove_if(f, l, is_zero); },
                      "oneTBB");
    expect_compaction(
        input, expected, [](It f, It l) { return tbb_remove_if::parallel_remove_if(f, l, is_zero_nothrow); },
        "oneTBB, a predicate that cannot throw");
    expect_compaction(input, expected, [](It f, It l) { return dpstd::remove_if(ex::seq, f, l, is_zero); }, "seq");
    expect_compaction(input, expected, [](It f, It l) { return dpstd::remove_if(ex::unseq, f, l, is_zero); }, "unseq");
    expect_compaction(input, expected, [](It f, It l) { return dpstd::remove_if(ex::par, f, l, is_zero); }, "par");
    expect_compaction(input, expected, [](It f, It l) { return dpstd::remove_if(ex::par_unseq, f, l, is_zero); },
                      "par_unseq");
}

// The count of kept elements as each instruction set the processor has
// compiles it, from the range's start and from the element after it, as
// the stable sort's compaction counts its entries.
TEST_P(DpstdRemoveIf, CountsWhatItKeepsOnEveryInstructionSetHere) {
    const std::vector<std::size_t> input = numbered_with_zeros(GetParam().size, GetParam().pattern);
    auto removes = [](std::size_t element) noexcept { return element == 0; };
    for (const std::size_t skipped : {std::size_t{0}, std::size_t{1}}) {
        const auto begin = input.begin() + static_cast<std::ptrdiff_t>(std::min(skipped, input.size()));
        const auto expected =
            static_cast<std::size_t>(std::count_if(begin, input.end(), [](std::size_t e) { return e != 0; }));
        EXPECT_EQ(tbb_remove_if::detail::kept_in(begin, input.end(), removes), expected)
            << "baseline, from " << skipped;
#if defined(TESSALOOM_PLATFORM_AVX2)
        if (tessaloom_platform::processor_has_avx2()) {
            EXPECT_EQ(tbb_remove_if::detail::kept_in_avx2(begin, input.end(), removes), expected)
                << "AVX2, from " << skipped;
        }
#endif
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
                      removal_case{"blocks_between_kept", 9 * block + 3, zeros::blocks_between_kept},
                      removal_case{"few_kept_in_every_block", 20 * block + 9, zeros::few_kept_in_every_block},
                      removal_case{"one_block_kept", 3 * block, zeros::one_block_kept}),
    [](const auto& info) { return std::string(info.param.name); });

// As the stable sort's compaction sees its range: a few kept entries
// between long stretches of zeros, over many blocks.
std::vector<std::size_t> run_starts() { return numbered_with_zeros(24 * block + 5, zeros::blocks_between_kept); }

TEST(OneTbbRemoveIf, CompactsWholeInsideATaskGroupThatWasCancelled) {
    // A sibling task that throws cancels the group: loops bound to it
    // would return early, as if done.
    const std::vector<std::size_t> input = run_starts();
    std::vector<std::size_t> elements = input;
    std::vector<std::size_t>::iterator end;
    tbb::task_group group;
    group.run([&] {
        group.cancel();
        end = tbb_remove_if::parallel_remove_if(elements.begin(), elements.end(), is_zero);
    });
    group.wait();
    const std::vector<std::size_t> expected = compacted(input);
    ASSERT_EQ(end - elements.begin(), static_cast<std::ptrdiff_t>(expected.size()));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), elements.begin()));
}

// Fails every task request of one compaction in turn: each must give the
// exact compaction, or throw with the range as it was.
template <typename Predicate>
void expect_every_failed_task_gives_the_compaction_or_leaves_the_range(Predicate pred, const char* how) {
    const std::vector<std::size_t> input = run_starts();
    const std::vector<std::size_t> expected = compacted(input);
    std::uint64_t requests = 0;
    {
        std::vector<std::size_t> elements = input;
        const test_tasks::failing_task_request none(0);
        tbb_remove_if::parallel_remove_if(elements.begin(), elements.end(), pred);
        requests = test_tasks::failing_task_request::made();
    }
    ASSERT_GT(requests, 3u) << how;
    for (std::uint64_t k = 1; k <= requests; ++k) {
        std::vector<std::size_t> elements = input;
        try {
            const test_tasks::failing_task_request failure(k);
            const auto end = tbb_remove_if::parallel_remove_if(elements.begin(), elements.end(), pred);
            ASSERT_EQ(end - elements.begin(), static_cast<std::ptrdiff_t>(expected.size())) << how << ", request " << k;
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), elements.begin())) << how << ", request " << k;
        } catch (const std::bad_alloc&) {
            EXPECT_EQ(elements, input) << how << ", request " << k << " failed and the range changed";
        }
    }
}

TEST(OneTbbRemoveIf, EveryFailedTaskGivesTheCompactionOrLeavesTheRange) {
    expect_every_failed_task_gives_the_compaction_or_leaves_the_range(is_zero, "through the buffer");
    expect_every_failed_task_gives_the_compaction_or_leaves_the_range(is_zero_nothrow, "in place");
}

TEST(OneTbbRemoveIf, APredicateThatChangesItsAnswerOverrunsNoSlice) {
    // Once it has seen every element, the predicate keeps them all: the
    // blocks then find more to keep than their slices hold.
    const std::vector<std::size_t> input = run_starts();
    std::vector<std::size_t> elements = input;
    std::atomic<std::size_t> calls{0};
    const std::size_t size = input.size();
    const auto end = tbb_remove_if::parallel_remove_if(elements.begin(), elements.end(), [&](std::size_t element) {
        return calls.fetch_add(1) < size && element == 0;
    });
    EXPECT_EQ(end, elements.end());
    EXPECT_EQ(elements, input);
}

TEST(OneTbbRemoveIf, APredicateThatChangesItsAnswerInPlaceLosesNoKeptElement) {
    // In place, the moves follow what each block kept as it compacted: the
    // front is then the input's elements in their order, each at most
    // once, and every element the first answers kept among them.
    const std::vector<std::size_t> input = run_starts();
    std::vector<std::size_t> elements = input;
    std::atomic<std::size_t> calls{0};
    const std::size_t size = input.size();
    const auto end = tbb_remove_if::parallel_remove_if(elements.begin(), elements.end(),
                                                       [&](std::size_t element) noexcept {
                                                           return calls.fetch_add(1) < size && element == 0;
                                                       });
    const std::vector<std::size_t> front(elements.begin(), end);
    EXPECT_TRUE(is_subsequence(front, input));
    EXPECT_TRUE(is_subsequence(compacted(input), front));
}

// Copies as bytes but has no default constructor.
struct tagged {
    explicit tagged(std::size_t v) : value(v) {}
    std::size_t value;
};

TEST(DpstdRemoveIf, CompactsElementsWithoutADefaultConstructor) {
    std::vector<tagged> elements;
    for (std::size_t i = 0; i < 3 * block + 1; ++i) elements.emplace_back(i % 5 == 0 ? i : 0);
    const auto end = dpstd::remove_if(dpstd::execution::par_unseq, elements.begin(), elements.end(),
                                      [](const tagged& element) { return element.value == 0; });
    ASSERT_EQ(end - elements.begin(), static_cast<std::ptrdiff_t>((3 * block + 1 + 4) / 5 - 1));
    for (std::size_t i = 0; i < static_cast<std::size_t>(end - elements.begin()); ++i) {
        EXPECT_EQ(elements[i].value, 5 * (i + 1));
    }
}

TEST(DpstdRemoveIf, UnsequencedRunsOnTheCallingThreadAlone) {
    std::vector<std::size_t> elements = run_starts();
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    dpstd::remove_if(dpstd::execution::unseq, elements.begin(), elements.end(), [&](std::size_t element) {
        if (std::this_thread::get_id() != caller) elsewhere.store(true);
        return element == 0;
    });
    EXPECT_FALSE(elsewhere.load());
}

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
