// The worker supervisor's restart back-off on arbitrary sequences of worker lifetimes. Besides
// running clean under the sanitizers, for every death:
// - the wait is never beyond kMaxRestartDelayMs;
// - a worker that lived kQuickDeathMs or more is replaced at once and resets the count;
// - the first death at once after a reset is replaced at once too;
// - while workers keep dying at once, each wait is at least the one before, and twice it until
//   the ceiling;
// - the result depends only on the lifetimes, so a second slot fed the same ones agrees.
//
// Input: lifetimes of 2 bytes each, little-endian milliseconds (0 to 65535).

#include <cstddef>
#include <cstdint>

#include <hs/processes/supervisor.h>
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint32_t quick_deaths = 0;
    std::uint32_t other_slot = 0;
    std::uint32_t previous_delay = 0;
    bool previous_quick = false;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const std::uint32_t lived = data[i] | (std::uint32_t{data[i + 1]} << 8);
        const std::uint32_t delay = hs::restart_delay_ms(lived, quick_deaths);
        FUZZ_CHECK(delay == hs::restart_delay_ms(lived, other_slot));
        FUZZ_CHECK(delay <= hs::kMaxRestartDelayMs);
        const bool quick = lived < hs::kQuickDeathMs;
        if (!quick) {
            FUZZ_CHECK(delay == 0 && quick_deaths == 0);
        } else if (!previous_quick) {
            FUZZ_CHECK(delay == 0 && quick_deaths == 1);
        } else {
            FUZZ_CHECK(delay >= previous_delay);
            FUZZ_CHECK(delay == hs::kMaxRestartDelayMs || previous_delay == 0 ||
                       delay == 2 * previous_delay);
            FUZZ_CHECK(delay > 0);
        }
        previous_delay = delay;
        previous_quick = quick;
    }
    return 0;
}
