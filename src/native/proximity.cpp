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
void hamming_coded(const C* a, std::size_t n, const C* bt, std::size_t m, std::size_t trees,
                   double* out) {
    // References per block: the block's codes of all trees stay in the first-level cache.
    std::size_t block = 32768 / std::max<std::size_t>(1, trees * sizeof(C));
    block = std::max<std::size_t>(64, std::min<std::size_t>(4096, block / 32 * 32));
    block = std::min(block, std::max<std::size_t>(m, 1));
    const double scale = static_cast<double>(trees);
    const std::size_t grain = std::max<std::size_t>(1, 16384 / std::max<std::size_t>(1, m));
    parallel_chunks(n, chunk_count(n, grain), [&](std::size_t, std::size_t begin, std::size_t end) {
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
void recode_and_measure(const std::int64_t* a, std::size_t n, const std::int64_t* b,
                        std::size_t m, std::size_t trees,
                        const std::vector<std::vector<std::int64_t>>& ids, double* out) {
    std::vector<C> a_codes(n * trees);
    std::vector<C> b_codes(trees * m);
    parallel_for(trees, [&](std::size_t t) {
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
    hamming_coded(a_codes.data(), n, b_codes.data(), m, trees, out);
}

}  // namespace

void leaf_hamming(const std::int64_t* a, std::size_t n, const std::int64_t* b, std::size_t m,
                  std::size_t trees, double* out) {
    if (trees == 0) throw std::invalid_argument("leaves must hold at least one tree (column)");
    if (n == 0 || m == 0) return;
    // The distinct leaf ids of the references, tree by tree.
    std::vector<std::vector<std::int64_t>> ids(trees);
    parallel_for(trees, [&](std::size_t t) {
        auto& u = ids[t];
        u.resize(m);
        for (std::size_t j = 0; j < m; ++j) u[j] = b[j * trees + t];
        std::sort(u.begin(), u.end());
        u.erase(std::unique(u.begin(), u.end()), u.end());
    });
    std::size_t widest = 0;  // the largest code in use: a tree's count of distinct ids
    for (const auto& u : ids) widest = std::max(widest, u.size());
    if (widest <= std::numeric_limits<std::uint8_t>::max()) {
        recode_and_measure<std::uint8_t>(a, n, b, m, trees, ids, out);
    } else if (widest <= std::numeric_limits<std::uint16_t>::max()) {
        recode_and_measure<std::uint16_t>(a, n, b, m, trees, ids, out);
    } else {
        recode_and_measure<std::uint32_t>(a, n, b, m, trees, ids, out);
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

template <class Fn>
Best parallel_best(std::size_t m, Fn&& fn) {
    const std::size_t chunks = chunk_count(m, 64);
    std::vector<Best> partial(chunks);
    parallel_chunks(m, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) fn(i, partial[c]);
    });
    Best best;
    for (const auto& p : partial) {
        if (p.found) best.offer(p.value, p.index, p.slot);
    }
    return best;
}

class Solver {
public:
    Solver(const double* d, std::size_t m, std::size_t k) : m_(m), k_(k), dt_(m * m) {
        // Column c of d (the distances of every point to c) is row c of dt_.
        double largest = 0.0;
        bool finite = true;
        const std::size_t tile = 64;
        const std::size_t tiles = (m + tile - 1) / tile;
        std::vector<double> tile_max(tiles, 0.0);
        std::vector<char> tile_finite(tiles, 1);
        parallel_for(tiles, [&](std::size_t tc) {
            const std::size_t c0 = tc * tile, c1 = std::min(m, c0 + tile);
            for (std::size_t o0 = 0; o0 < m; o0 += tile) {
                const std::size_t o1 = std::min(m, o0 + tile);
                for (std::size_t o = o0; o < o1; ++o) {
                    for (std::size_t c = c0; c < c1; ++c) {
                        const double v = d[o * m + c];
                        if (!std::isfinite(v)) tile_finite[tc] = 0;
                        tile_max[tc] = std::max(tile_max[tc], std::fabs(v));
                        dt_[c * m + o] = v;
                    }
                }
            }
        });
        for (std::size_t t = 0; t < tiles; ++t) {
            largest = std::max(largest, tile_max[t]);
            finite = finite && tile_finite[t];
        }
        if (!finite) throw std::invalid_argument("the distance matrix holds values that are not finite");
        // Sums over m points carry rounding errors of about m * eps * largest: a swap
        // must lower the total by more than that to count as an improvement.
        tol_ = 16.0 * DBL_EPSILON * static_cast<double>(m) * largest;
        near_.resize(m);
        dnear_.resize(m);
        dsecond_.resize(m);
        is_medoid_.assign(m, 0);
    }

    const double* column(std::size_t c) const { return dt_.data() + c * m_; }

    void build() {
        std::vector<double> nearest(m_);
        Best first = parallel_best(m_, [&](std::size_t c, Best& best) {
            const double* col = column(c);
            double sum = 0.0;
            for (std::size_t o = 0; o < m_; ++o) sum += col[o];
            best.offer(sum, c);
        });
        add_medoid(first.index);
        std::copy(column(first.index), column(first.index) + m_, nearest.begin());
        while (medoids_.size() < k_) {
            // Largest gain first: scan for the lowest negative gain.
            Best next = parallel_best(m_, [&](std::size_t c, Best& best) {
                if (is_medoid_[c]) return;
                const double* col = column(c);
                double gain = 0.0;
                for (std::size_t o = 0; o < m_; ++o) {
                    const double g = nearest[o] - col[o];
                    if (g > 0.0) gain += g;
                }
                best.offer(-gain, c);
            });
            add_medoid(next.index);
            const double* col = column(next.index);
            for (std::size_t o = 0; o < m_; ++o) nearest[o] = std::min(nearest[o], col[o]);
        }
        assign();
    }

    // Nearest and second-nearest medoid of every point (first medoid on ties).
    void assign() {
        const double inf = std::numeric_limits<double>::infinity();
        parallel_for(
            m_,
            [&](std::size_t o) {
                double best = inf, second = inf;
                std::size_t at = 0;
                for (std::size_t i = 0; i < medoids_.size(); ++i) {
                    const double v = column(static_cast<std::size_t>(medoids_[i]))[o];
                    if (v < best) {
                        second = best;
                        best = v;
                        at = i;
                    } else if (v < second) {
                        second = v;
                    }
                }
                near_[o] = at;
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
        while (swaps < max_iter) {
            std::fill(removal.begin(), removal.end(), 0.0);
            for (std::size_t o = 0; o < m_; ++o) removal[near_[o]] += dsecond_[o] - dnear_[o];
            Best best = parallel_best(m_, [&](std::size_t c, Best& out) {
                if (is_medoid_[c]) return;
                thread_local std::vector<double> delta;
                delta.assign(removal.begin(), removal.end());
                const double* col = column(c);
                double shared = 0.0;
                for (std::size_t o = 0; o < m_; ++o) {
                    const double v = col[o];
                    const double dn = dnear_[o];
                    if (v < dn) {
                        shared += v - dn;
                        delta[near_[o]] += dn - dsecond_[o];
                    } else if (v < dsecond_[o]) {
                        delta[near_[o]] += v - dsecond_[o];
                    }
                }
                std::size_t slot = 0;
                for (std::size_t i = 1; i < k_; ++i) {
                    if (delta[i] < delta[slot]) slot = i;
                }
                out.offer(delta[slot] + shared, c, slot);
            });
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
            parallel_for(
                m_, [&](std::size_t x) { within[x] = cluster_cost(x, members[near_[x]]); }, 16);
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
    void add_medoid(std::size_t c) {
        medoids_.push_back(static_cast<std::int64_t>(c));
        is_medoid_[c] = 1;
    }

    double cluster_cost(std::size_t x, const std::vector<std::size_t>& members) const {
        const double* col = column(x);
        double sum = 0.0;
        for (std::size_t o : members) sum += col[o];
        return sum;
    }

    std::size_t m_, k_;
    std::vector<double> dt_;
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
    if (k < 1 || k > m) {
        throw std::invalid_argument("n_clusters must be between 1 and the number of points (" +
                                    std::to_string(m) + "), got " + std::to_string(k));
    }
    Solver solver(d, m, k);
    solver.build();
    const std::size_t iterations =
        method == Method::pam ? solver.pam(max_iter) : solver.alternate(max_iter);
    return solver.result(iterations);
}

}  // namespace qx::proximity
