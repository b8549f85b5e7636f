/*
 * Binds the legacy sampling without replacement to Python, with the generator state passed in and
 * out as plain values. The wrapper checks the key, position and sizes, copies the state into a
 * local MTState, lets the kernel advance that copy without the GIL, and returns the sample with
 * the new state. The caller has to store the returned key and position to continue the same
 * stream.
 */
#include <string>

#include "arrays.hpp"
#include "draws.hpp"

namespace qx::py {

namespace {

nb::tuple legacy_choice_py(const AnyArray& key_a, std::int64_t pos, std::int64_t n, std::int64_t k) {
    auto key = view<std::uint32_t>(key_a, "key", 1);
    check_length(key.rows(), MTState::kWords, "key", "the generator's state");
    // 624 itself is valid: it marks a block of state words that is used up, to be regenerated at
    // the next draw.
    if (pos < 0 || pos > MTState::kWords) {
        throw nb::value_error(("pos must be within 0 and 624, got " + std::to_string(pos)).c_str());
    }
    if (n < 0 || static_cast<std::uint64_t>(n) > kLegacyChoiceMax) {
        throw nb::value_error(("n must be within 0 and 2**32 - 1, got " + std::to_string(n)).c_str());
    }
    // Needs n checked first; k equal to n gives a full permutation and k of 0 an empty sample.
    if (k < 0 || k > n) {
        throw nb::value_error(("k must be within 0 and n, got " + std::to_string(k)).c_str());
    }
    // The kernel works on this copy, so the caller's key array stays as it was.
    MTState state;
    std::copy(key.data, key.data + MTState::kWords, state.key);
    state.pos = static_cast<int>(pos);
    auto sample = make_out<std::int64_t>({static_cast<std::size_t>(k)}, false);
    {
        nb::gil_scoped_release release;
        legacy_choice(state, static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(k), sample.data);
    }
    auto after = make_out<std::uint32_t>({static_cast<std::size_t>(MTState::kWords)}, false);
    std::copy(state.key, state.key + MTState::kWords, after.data);
    return nb::make_tuple(sample.array, after.array, state.pos);
}

}  // namespace

void bind_draws(nb::module_& m) {
    m.def("legacy_choice", &legacy_choice_py, nb::arg("key"), nb::arg("pos"), nb::arg("n"), nb::arg("k"),
          "(sample, key, pos): the k positions that NumPy's legacy choice of k of n without replacement "
          "draws from the MT19937 state (key, pos) (the first k of its shuffle of 0..n-1), and the state "
          "it leaves; n below 2**32.");
}

}  // namespace qx::py
