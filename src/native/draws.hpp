// NumPy's legacy generator (the process-wide RandomState, MT19937) replayed.
//
// Its choice of k of n positions without replacement shuffles all n positions (a
// Fisher-Yates pass from the last position down, each swap partner a bounded draw) and keeps
// the first k.  `legacy_choice` makes the same draws from the same state, keeps only the
// positions that end in the first k, and leaves the state as the whole shuffle leaves it:
// the sample and every later draw are NumPy's own, without a shuffle of n positions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

// The generator's state as NumPy's get_state gives it: the 624 key words and the position
// of the next one.
struct MTState {
    static constexpr int kWords = 624;
    std::uint32_t key[kWords];
    int pos;
};

// The largest population legacy_choice takes (the 32-bit draws serve every bound below it).
constexpr std::uint64_t kLegacyChoiceMax = 0xffffffffULL;

// sample[0..k): the positions that the shuffle of 0..n-1 puts first, in their order; the
// state advanced past its draws.  Requires k <= n <= kLegacyChoiceMax.
void legacy_choice(MTState& state, std::uint64_t n, std::uint64_t k, std::int64_t* sample);

}  // namespace qx
