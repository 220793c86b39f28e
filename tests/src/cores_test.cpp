/*
 * Checks how a quota and period text in the form of the cgroup v2 cpu.max file becomes a whole
 * number of cores, and how the thread's CPU affinity limits the usable count.
 */
#include "cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>

#include "one_cpu.hpp"

namespace velta::cores_test {
namespace {

TEST(CoresOfCpuMax, Table) {
    struct Row {
        const char* text;
        std::optional<unsigned> cores;
    };
    // Quota over period is rounded up: 150000 over 100000 gives 2, and 1 over 100000 still gives
    // 1. Zero, negative, missing or extra fields give nullopt, not an error.
    const Row rows[] = {
        {"max 100000", std::nullopt},
        {"max 100000\n", std::nullopt},
        {"200000 100000", 2u},
        {"200000 100000\n", 2u},
        {"150000 100000", 2u},
        {"50000 100000", 1u},
        {"1 100000", 1u},
        {"800000 100000", 8u},
        {"0 100000", std::nullopt},
        {"100000 0", std::nullopt},
        {"", std::nullopt},
        {"100000", std::nullopt},
        {"-1 100000", std::nullopt},
        {"abc 100000", std::nullopt},
        {"100000 100000 1", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(cores_of_cpu_max(row.text), row.cores);
    }
}

// A thread allowed on one CPU sees one usable core, whatever the machine has.
TEST(UsableCores, FollowsTheCpuAffinity) {
    EXPECT_EQ(test_cpu::on_one_cpu([] { return usable_cores(); }), std::optional<unsigned>(1u));
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_GE(usable_cores(), 1u);
    EXPECT_LE(usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));
}

}  // namespace
}  // namespace velta::cores_test
