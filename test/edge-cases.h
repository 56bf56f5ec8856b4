// SPDX-License-Identifier: MIT
// A table of single calls, each run on the middle one of three words so that
// a write that spills over or lands on the wrong word shows in a neighbour.
#ifndef ZOR_TEST_EDGE_CASES_H
#define ZOR_TEST_EDGE_CASES_H

#include <zor-psr.h>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>

namespace zor_test {

struct EdgeCase {
    const char* what;
    std::function<ZOR_Int32(ZOR_Int32*)> call;
    ZOR_Int32 before;
    ZOR_Int32 returns;
    ZOR_Int32 leaves;
};

inline void check_edge_cases(std::initializer_list<EdgeCase> cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        alignas(16) ZOR_Int32 words[3] = {-1, c.before, -1};
        EXPECT_EQ(c.call(&words[1]), c.returns);
        EXPECT_EQ(words[1], c.leaves);
        EXPECT_EQ(words[0], -1);
        EXPECT_EQ(words[2], -1);
    }
}

} // namespace zor_test

#endif
