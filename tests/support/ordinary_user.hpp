// Running a piece of a test with the permissions of an ordinary user.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

namespace test_user {

// Runs `body` with the permissions of an ordinary user: as root the effective
// user id is switched for every thread (glibc applies it process-wide), so
// mode bits stop reads as they would for a normal server.
template <class F>
void as_ordinary_user(F body) {
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::seteuid(65534), 0);
    }
    body();
    if (root) {
        ASSERT_EQ(::seteuid(0), 0);
    }
}

}  // namespace test_user
