#include "velta_base/sigpipe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace velta::sigpipe_test {
namespace {

// Without the block the write below would end the test process.
TEST(WithoutSigpipe, AWriteToAPipeWithNoReaderIsEpipeAndLeavesNothingPending) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const ssize_t n = without_sigpipe([&] { return ::write(fds[1], "x", 1); });
    const int error = errno;
    ::close(fds[1]);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(error, EPIPE);
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
}  // namespace velta::sigpipe_test
