#include "proximity.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "parallel.hpp"

namespace qx::proximity {

namespace {

// ---------------------------------------------------------------------------------------
// Leaf distances
// ---------------------------------------------------------------------------------------

// Byte counters overflow past 255 trees: the trees are counted in segments of this size.
constexpr std::size_t tree_segment = 255;

// Distances from the coded rows of `a` (n x trees) to the reference codes `bt`, stored
// tree by tree (trees x m), so that one tree's codes of a block of references are
// contiguous and the comparisons of one row run over them as a vector loop.
template <class C>
void hamming_coded(Threads threads, const C* a, std::size_t n, const C* bt, std::size_t m, std::size_t trees,
                   double* out) {
    // References per block: the block's codes of all trees stay in the first-level cache.
    std::size_t block = 32768 / std::max<std::size_t>(1, trees * sizeof(C));
    block = std::max<std::size_t>(64, std::min<std::size_t>(4096, block / 32 * 32));
    block = std::min(block, std::max<std::size_t>(m, 1));
    const double scale = static_cast<double>(trees);
    const std::size_t grain = std::max<std::size_t>(1, 16384 / std::max<std::size_t>(1, m));
    parallel_chunks(threads, n, chunk_count(threads, n, grain), [&](std::size_t, std::size_t begin, std::size_t end) {
        std::vector<std::uint8_t> count(block);
        std::vector<std::uint32_t> total(block);
        for (std::size_t j0 = 0; j0 < m; j0 += block) {
            const std::size_t jb = std::min(block, m - j0);
            for (std::size_t i = begin; i < end; ++i) {
                const C* row = a + i * trees;
                std::fill(total.begin(), total.begin() + jb, 0u);
                for (std::size_t t0 = 0; t0 < trees; t0 += tree_segment) {
                    const std::size_t t1 = std::min(trees, t0 + tree_segment);
                    std::uint8_t* c = count.data();
                    std::fill(c, c + jb, std::uint8_t{0});
                    for (std::size_t t = t0; t < t1; ++t) {
                        const C code = row[t];
                        const C* ref = bt + t * m + j0;
                        for (std::size_t jj = 0; jj < jb; ++jj) {
                            c[jj] = static_cast<std::uint8_t>(c[jj] + (ref[jj] != code));
                        }
                    }
                    for (std::size_t jj = 0; jj < jb; ++jj) total[jj] += c[jj];
                }
                double* o = out + i * m + j0;
                for (std::size_t jj = 0; jj < jb; ++jj) o[jj] = static_cast<double>(total[jj]) / scale;
            }
        }
    });
}

template <class C>
void recode_and_measure(Threads threads, const std::int64_t* a, std::size_t n, const std::int64_t* b,
                        std::size_t m, std::size_t trees,
                        const std::vector<std::vector<std::int64_t>>& ids, double* out) {
    std::vector<C> a_codes(n * trees);
    std::vector<C> b_codes(trees * m);
    parallel_for(threads, trees, [&](std::size_t t) {
        const auto& u = ids[t];
        const C unseen = static_cast<C>(u.size());
        for (std::size_t j = 0; j < m; ++j) {
            const auto pos = std::lower_bound(u.begin(), u.end(), b[j * trees + t]);
            b_codes[t * m + j] = static_cast<C>(pos - u.begin());
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t v = a[i * trees + t];
            const auto pos = std::lower_bound(u.begin(), u.end(), v);
            a_codes[i * trees + t] =
                (pos != u.end() && *pos == v) ? static_cast<C>(pos - u.begin()) : unseen;
        }
    });
    hamming_coded(threads, a_codes.data(), n, b_codes.data(), m, trees, out);
}

}  // namespace

void leaf_hamming(const std::int64_t* a, std::size_t n, const std::int64_t* b, std::size_t m,
                  std::size_t trees, double* out) {
    const Threads threads = Threads::current();
    if (trees == 0) throw std::invalid_argument("leaves must hold at least one tree (column)");
    if (n == 0 || m == 0) return;
    // The distinct leaf ids of the references, tree by tree.
    std::vector<std::vector<std::int64_t>> ids(trees);
    parallel_for(threads, trees, [&](std::size_t t) {
        auto& u = ids[t];
        u.resize(m);
        for (std::size_t j = 0; j < m; ++j) u[j] = b[j * trees + t];
        std::sort(u.begin(), u.end());
        u.erase(std::unique(u.begin(), u.end()), u.end());
    });
    std::size_t widest = 0;  // the largest code in use: a tree's count of distinct ids
    for (const auto& u : ids) widest = std::max(widest, u.size());
    if (widest <= std::numeric_limits<std::uint8_t>::max()) {
        recode_and_measure<std::uint8_t>(threads, a, n, b, m, trees, ids, out);
    } else if (widest <= std::numeric_limits<std::uint16_t>::max()) {
        recode_and_measure<std::uint16_t>(threads, a, n, b, m, trees, ids, out);
    } else {
        recode_and_measure<std::uint32_t>(threads, a, n, b, m, trees, ids, out);
    }
}

namespace {

// ---------------------------------------------------------------------------------------
// k-medoids
// ---------------------------------------------------------------------------------------

// The best of a scan over candidates: lowest value, first index on ties.  Chunks are
// merged in chunk order, so a parallel scan chooses what a serial one would.
struct Best {
    double value = std::numeric_limits<double>::infinity();
    std::size_t index = 0;
    std::size_t slot = 0;  // a second index (the medoid of a swap)
    bool found = false;
    void offer(double v, std::size_t i, std::size_t s = 0) {
        if (!found || v < value) {
            value = v;
            index = i;
            slot = s;
            found = true;
        }
    }
};

// Candidates per parallel chunk: the chunk's accumulators stay in the inner caches.
constexpr std::size_t candidate_grain = 256;

// The loops run over the points o (the rows of d) and, inside, over a contiguous range
// of candidates c (the columns), so that one candidate's sums still add the points in
// ascending order while the inner loop runs over contiguous memory.
class Solver {
public:
    Solver(Threads threads, const double* d, std::size_t m, std::size_t k)
        : threads(threads), d_(d), m_(m), k_(k) {
        const std::size_t chunks = chunk_count(threads, m, candidate_grain);
        std::vector<double> part_max(chunks, 0.0);
        std::vector<char> part_finite(chunks, 1);
        parallel_chunks(threads, m, chunks, [&](std::size_t ch, std::size_t b, std::size_t e) {
            double largest = 0.0;
            bool finite = true;
            for (std::size_t i = b * m; i < e * m; ++i) {
                const double v = d[i];
                finite = finite && std::isfinite(v);
                largest = std::max(largest, std::fabs(v));
            }
            part_max[ch] = largest;
            part_finite[ch] = finite;
        });
        double largest = 0.0;
        for (std::size_t ch = 0; ch < chunks; ++ch) {
            if (!part_finite[ch]) {
                throw std::invalid_argument("the distance matrix holds values that are not finite");
            }
            largest = std::max(largest, part_max[ch]);
        }
        // Sums over m points carry rounding errors of about m * eps * largest: a swap
        // must lower the total by more than that to count as an improvement.
        tol_ = 16.0 * DBL_EPSILON * static_cast<double>(m) * largest;
        near_.resize(m);
        dnear_.resize(m);
        dsecond_.resize(m);
        is_medoid_.assign(m, 0);
    }

    double at(std::size_t o, std::size_t c) const { return d_[o * m_ + c]; }

    void build() {
        std::vector<double> score(m_);
        // The first medoid: the smallest total distance to all points.
        over_candidates([&](std::size_t b, std::size_t e) {
            std::fill(score.begin() + b, score.begin() + e, 0.0);
            for (std::size_t o = 0; o < m_; ++o) {
                const double* row = d_ + o * m_;
                for (std::size_t c = b; c < e; ++c) score[c] += row[c];
            }
        });
        add_medoid(first_lowest(score, false));
        std::vector<double> nearest(m_);
        for (std::size_t o = 0; o < m_; ++o) nearest[o] = at(o, medoids_[0]);
        while (medoids_.size() < k_) {
            // Gain of each candidate over the current nearest distances; gains of 0 add
            // nothing, so every point adds one term.
            over_candidates([&](std::size_t b, std::size_t e) {
                std::fill(score.begin() + b, score.begin() + e, 0.0);
                for (std::size_t o = 0; o < m_; ++o) {
                    const double* row = d_ + o * m_;
                    const double dn = nearest[o];
                    for (std::size_t c = b; c < e; ++c) {
                        const double g = dn - row[c];
                        score[c] += g > 0.0 ? g : 0.0;
                    }
                }
            });
            for (double& v : score) v = -v;  // the largest gain is the lowest score
            const std::size_t next = first_lowest(score, true);
            add_medoid(next);
            for (std::size_t o = 0; o < m_; ++o) nearest[o] = std::min(nearest[o], at(o, next));
        }
        assign();
    }

    // Nearest and second-nearest medoid of every point (first medoid on ties).
    void assign() {
        const double inf = std::numeric_limits<double>::infinity();
        parallel_for(threads, 
            m_,
            [&](std::size_t o) {
                double best = inf, second = inf;
                std::size_t slot = 0;
                for (std::size_t i = 0; i < medoids_.size(); ++i) {
                    const double v = at(o, static_cast<std::size_t>(medoids_[i]));
                    if (v < best) {
                        second = best;
                        best = v;
                        slot = i;
                    } else if (v < second) {
                        second = v;
                    }
                }
                near_[o] = slot;
                dnear_[o] = best;
                dsecond_[o] = second;
            },
            1024);
        cost_ = 0.0;
        for (std::size_t o = 0; o < m_; ++o) cost_ += dnear_[o];
    }

    std::size_t pam(std::size_t max_iter) {
        if (k_ < 2) return 0;  // BUILD's single medoid minimises the total already
        std::size_t swaps = 0;
        std::vector<double> removal(k_);
        // delta[j * m + c]: change of the total when medoid j is swapped for candidate c,
        // leaving out `shared[c]`, the gain of the points that move to c whatever j is.
        std::vector<double> delta(k_ * m_), shared(m_);
        std::vector<double> total(m_);
        std::vector<std::size_t> slot(m_);
        while (swaps < max_iter) {
            std::fill(removal.begin(), removal.end(), 0.0);
            for (std::size_t o = 0; o < m_; ++o) removal[near_[o]] += dsecond_[o] - dnear_[o];
            over_candidates([&](std::size_t b, std::size_t e) {
                for (std::size_t j = 0; j < k_; ++j) {
                    std::fill(delta.begin() + j * m_ + b, delta.begin() + j * m_ + e, removal[j]);
                }
                std::fill(shared.begin() + b, shared.begin() + e, 0.0);
                for (std::size_t o = 0; o < m_; ++o) {
                    const double* row = d_ + o * m_;
                    const double dn = dnear_[o];
                    const double ds = dsecond_[o];
                    double* dj = delta.data() + near_[o] * m_;
                    // Terms of 0 change no sum, so every point adds one term per candidate.
                    // (Written as selects of computed values, so that the loop vectorises.)
                    const double switch_gain = dn - ds;
                    for (std::size_t c = b; c < e; ++c) {
                        const double v = row[c];
                        const double to_c = v - dn;     // < 0: o moves to c anyway
                        const double instead = v - ds;  // < 0: c beats o's second medoid
                        const double moved = to_c < 0.0 ? to_c : 0.0;
                        const double second = instead < 0.0 ? instead : 0.0;
                        const double term = to_c < 0.0 ? switch_gain : second;
                        shared[c] += moved;
                        dj[c] += term;
                    }
                }
                for (std::size_t c = b; c < e; ++c) {
                    std::size_t s = 0;
                    for (std::size_t j = 1; j < k_; ++j) {
                        if (delta[j * m_ + c] < delta[s * m_ + c]) s = j;
                    }
                    slot[c] = s;
                    total[c] = delta[s * m_ + c] + shared[c];
                }
            });
            Best best;
            for (std::size_t c = 0; c < m_; ++c) {
                if (!is_medoid_[c]) best.offer(total[c], c, slot[c]);
            }
            if (!best.found || !(best.value < -tol_)) break;
            is_medoid_[static_cast<std::size_t>(medoids_[best.slot])] = 0;
            medoids_[best.slot] = static_cast<std::int64_t>(best.index);
            is_medoid_[best.index] = 1;
            assign();
            ++swaps;
        }
        return swaps;
    }

    std::size_t alternate(std::size_t max_iter) {
        std::size_t rounds = 0;
        std::vector<std::vector<std::size_t>> members(k_);
        std::vector<double> within(m_);
        while (rounds < max_iter) {
            for (auto& mem : members) mem.clear();
            for (std::size_t o = 0; o < m_; ++o) members[near_[o]].push_back(o);
            // Every point's total distance to the members of its own cluster.
            for (const auto& mem : members) {
                parallel_chunks(threads, mem.size(), chunk_count(threads, mem.size(), 64),
                                [&](std::size_t, std::size_t b, std::size_t e) {
                                    for (std::size_t i = b; i < e; ++i) within[mem[i]] = 0.0;
                                    for (std::size_t o : mem) {
                                        const double* row = d_ + o * m_;
                                        for (std::size_t i = b; i < e; ++i) within[mem[i]] += row[mem[i]];
                                    }
                                });
            }
            bool moved = false;
            for (std::size_t j = 0; j < k_; ++j) {
                if (members[j].empty()) continue;
                const std::size_t current = static_cast<std::size_t>(medoids_[j]);
                const double current_cost =
                    near_[current] == j ? within[current] : cluster_cost(current, members[j]);
                std::size_t best = current;
                double best_cost = current_cost;
                for (std::size_t x : members[j]) {
                    if (is_medoid_[x]) continue;  // never two clusters on one point
                    if (within[x] < best_cost) {
                        best_cost = within[x];
                        best = x;
                    }
                }
                if (best != current && best_cost < current_cost - tol_) {
                    is_medoid_[current] = 0;
                    is_medoid_[best] = 1;
                    medoids_[j] = static_cast<std::int64_t>(best);
                    moved = true;
                }
            }
            if (!moved) break;
            assign();
            ++rounds;
        }
        return rounds;
    }

    KMedoids result(std::size_t iterations) const { return {medoids_, iterations, cost_}; }

private:
    template <class Fn>
    void over_candidates(Fn&& fn) {
        parallel_chunks(threads, m_, chunk_count(threads, m_, candidate_grain),
                        [&](std::size_t, std::size_t b, std::size_t e) { fn(b, e); });
    }

    // The first position of the lowest score (among non-medoids when `skip_medoids`).
    std::size_t first_lowest(const std::vector<double>& score, bool skip_medoids) const {
        Best best;
        for (std::size_t c = 0; c < m_; ++c) {
            if (!(skip_medoids && is_medoid_[c])) best.offer(score[c], c);
        }
        return best.index;
    }

    void add_medoid(std::size_t c) {
        medoids_.push_back(static_cast<std::int64_t>(c));
        is_medoid_[c] = 1;
    }

    double cluster_cost(std::size_t x, const std::vector<std::size_t>& members) const {
        double sum = 0.0;
        for (std::size_t o : members) sum += at(o, x);
        return sum;
    }

    const Threads threads;  // the limit of the whole solve
    const double* d_;
    std::size_t m_, k_;
    double tol_ = 0.0;
    double cost_ = 0.0;
    std::vector<std::int64_t> medoids_;
    std::vector<char> is_medoid_;
    std::vector<std::size_t> near_;
    std::vector<double> dnear_, dsecond_;
};

}  // namespace

KMedoids kmedoids(const double* d, std::size_t m, std::size_t k, Method method,
                  std::size_t max_iter) {
    const Threads threads = Threads::current();
    if (k < 1 || k > m) {
        throw std::invalid_argument("n_clusters must be between 1 and the number of points (" +
                                    std::to_string(m) + "), got " + std::to_string(k));
    }
    Solver solver(threads, d, m, k);
    solver.build();
    const std::size_t iterations =
        method == Method::pam ? solver.pam(max_iter) : solver.alternate(max_iter);
    return solver.result(iterations);
}

}  // namespace qx::proximity
