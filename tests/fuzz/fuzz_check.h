#pragma once

#include <cstdio>
#include <cstdlib>

// A property a fuzz target checks on every input. A failure prints the property and aborts, which
// libFuzzer reports as a crash and saves the input that caused it.
#define FUZZ_CHECK(condition)                                                               \
    do {                                                                                    \
        if (!(condition)) {                                                                 \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                   \
        }                                                                                   \
    } while (false)
