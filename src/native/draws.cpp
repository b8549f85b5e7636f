#include "draws.hpp"

#include <algorithm>
#include <vector>

#include "scratch.hpp"

namespace qx {

namespace {

constexpr int kN = MTState::kWords;
constexpr int kM = 397;
constexpr std::uint32_t kMatrix = 0x9908b0dfU;
constexpr std::uint32_t kUpper = 0x80000000U;
constexpr std::uint32_t kLower = 0x7fffffffU;

inline std::uint32_t twist(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    const std::uint32_t y = (a & kUpper) | (b & kLower);
    return c ^ (y >> 1) ^ ((0U - (y & 1U)) & kMatrix);
}

// The next 624 key words (MT19937's recurrence), the position back at 0.
void regenerate(MTState& s) {
    std::uint32_t* k = s.key;
    int i = 0;
    for (; i < kN - kM; ++i) k[i] = twist(k[i], k[i + 1], k[i + kM]);
    for (; i < kN - 1; ++i) k[i] = twist(k[i], k[i + 1], k[i + kM - kN]);
    k[kN - 1] = twist(k[kN - 1], k[0], k[kM - 1]);
    s.pos = 0;
}

inline std::uint32_t temper(std::uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    return y;
}

// The swap partners of the shuffle's steps i = n-1 down to 1: partner[i] uniform in 0..i, by
// the generator's rejection draw (the next 32-bit output masked to the bits of i, drawn again
// while above i).  The outputs are tempered a key block at a time; the steps take them in
// order, one per try, without a branch on the rejection (a rejected try is overwritten), the
// mask fixed while i keeps its highest bit.
void partners(MTState& s, std::uint64_t n, std::uint32_t* partner) {
    std::uint32_t out[kN];
    std::uint32_t i = static_cast<std::uint32_t>(n - 1);
    while (i >= 1) {
        if (s.pos == kN) regenerate(s);
        const int avail = kN - s.pos;
        for (int c = 0; c < avail; ++c) out[c] = temper(s.key[s.pos + c]);
        int c = 0;
        while (c < avail && i >= 1) {
            const std::uint32_t mask = 0xffffffffU >> __builtin_clz(i);
            const std::uint32_t low = (mask >> 1) + 1;  // i's highest bit
            for (; c < avail && i >= low; ++c) {
                const std::uint32_t v = out[c] & mask;
                partner[i] = v;
                i -= (v <= i);
            }
        }
        s.pos += c;
    }
}

// Positions -> the sample slot whose element stands there, for at most `count` entries
// (open addressing, linear probing, deletion by backward shift).
class Slots {
public:
    explicit Slots(std::size_t count) {
        std::size_t cap = 16;
        while (cap < 2 * count) cap <<= 1;
        keys_.assign(cap, kEmpty);
        ids_.assign(cap, 0);
        mask_ = cap - 1;
        shift_ = 64 - __builtin_ctzll(cap);
    }
    static constexpr std::uint32_t kEmpty = 0xffffffffU;
    static constexpr std::size_t kNone = ~std::size_t{0};

    std::size_t find(std::uint32_t key) const {
        for (std::size_t s = home(key);; s = (s + 1) & mask_) {
            if (keys_[s] == key) return s;
            if (keys_[s] == kEmpty) return kNone;
        }
    }
    void insert(std::uint32_t key, std::uint32_t id) {
        std::size_t s = home(key);
        while (keys_[s] != kEmpty) s = (s + 1) & mask_;
        keys_[s] = key;
        ids_[s] = id;
    }
    // The entry at slot s taken out; the entries after it that may move closer to their
    // home slot move into the hole.
    void erase(std::size_t s) {
        std::size_t hole = s;
        for (std::size_t t = (s + 1) & mask_; keys_[t] != kEmpty; t = (t + 1) & mask_) {
            if (((t - home(keys_[t])) & mask_) >= ((t - hole) & mask_)) {
                keys_[hole] = keys_[t];
                ids_[hole] = ids_[t];
                hole = t;
            }
        }
        keys_[hole] = kEmpty;
    }
    std::uint32_t& id(std::size_t s) { return ids_[s]; }
    template <class Fn>
    void each(Fn&& fn) const {
        for (std::size_t s = 0; s <= mask_; ++s) {
            if (keys_[s] != kEmpty) fn(keys_[s], ids_[s]);
        }
    }

private:
    std::size_t home(std::uint32_t key) const {
        return static_cast<std::size_t>((std::uint64_t{key} * 0x9E3779B97F4A7C15ULL) >> shift_);
    }
    std::vector<std::uint32_t> keys_, ids_;
    std::size_t mask_ = 0;
    int shift_ = 0;
};

// The first k positions once the steps i >= k are made (k * 16 <= n): where the element that
// stands at position p < k then comes from is found by undoing the steps, last step first, for
// the k positions at once.  Undone in that order, step i finds no followed element at position
// i (they stand below k or at the positions of the steps undone before it): it moves the one at
// its partner, if any, to i.  A bit per position tells which positions hold one; a table, which.
std::vector<std::uint32_t> first_after_top_steps(const std::uint32_t* partner, std::uint64_t n, std::uint64_t k) {
    std::vector<std::uint64_t> held((n + 63) / 64, 0);
    Slots where(k);
    for (std::uint64_t p = 0; p < k; ++p) {
        held[p >> 6] |= std::uint64_t{1} << (p & 63);
        where.insert(static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(p));
    }
    for (std::uint64_t i = k; i < n; ++i) {
        const std::uint32_t b = partner[i];
        const std::uint64_t bit = std::uint64_t{1} << (b & 63);
        if (!(held[b >> 6] & bit)) continue;
        held[b >> 6] &= ~bit;
        held[i >> 6] |= std::uint64_t{1} << (i & 63);
        const std::size_t s = where.find(b);
        const std::uint32_t id = where.id(s);
        where.erase(s);
        where.insert(static_cast<std::uint32_t>(i), id);
    }
    std::vector<std::uint32_t> at(k);
    where.each([&](std::uint32_t position, std::uint32_t id) { at[id] = position; });
    return at;
}

}  // namespace

void legacy_choice(MTState& state, std::uint64_t n, std::uint64_t k, std::int64_t* sample) {
    if (n < 2) {  // no step draws
        for (std::uint64_t p = 0; p < k; ++p) sample[p] = static_cast<std::int64_t>(p);
        return;
    }
    ScratchBlock block(n * sizeof(std::uint32_t));
    std::uint32_t* partner = block.as<std::uint32_t>();
    partners(state, n, partner);
    if (k == 0) return;
    // A small sample follows its k positions through the steps above k; a large one is the
    // shuffle itself.  The steps below `top` are made as the shuffle makes them.
    std::vector<std::uint32_t> at;
    std::uint64_t top = n;
    if (k <= n / 16) {
        at = first_after_top_steps(partner, n, k);
        top = k;
    } else {
        at.resize(n);
        for (std::uint64_t p = 0; p < n; ++p) at[p] = static_cast<std::uint32_t>(p);
    }
    for (std::uint64_t i = top - 1; i >= 1; --i) std::swap(at[i], at[partner[i]]);
    for (std::uint64_t p = 0; p < k; ++p) sample[p] = at[p];
}

}  // namespace qx
