#pragma once

namespace torvalen::test {

// True when the test program runs in a mount namespace of its own (root), as its main makes it.
extern bool inOwnMountNamespace;

}  // namespace torvalen::test
