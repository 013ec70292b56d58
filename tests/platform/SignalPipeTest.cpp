#include "platform/SignalPipe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

using torvalen::platform::SignalPipe;

namespace {

TEST(SignalPipe, ARepeatedInterruptEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SignalPipe pipe;
            pipe.catchFlag(SIGINT);
            pipe.endProcessOnRepeat(SIGINT);
            ::raise(SIGINT);  // the stop request, waiting for the event loop
            ::raise(SIGINT);  // ends the process
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
    // Without the repeat rule the second one is just another stop request.
    EXPECT_EXIT(
        {
            SignalPipe pipe;
            pipe.catchFlag(SIGINT);
            ::raise(SIGINT);
            ::raise(SIGINT);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
