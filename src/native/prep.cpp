#include "prep.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "parallel.hpp"

namespace qx {

namespace {

constexpr std::size_t kRowGrain = 16384;

// Compensated (Neumaier) sum: the column moments stay accurate to a few units in the last
// place whatever the number of rows.
struct Sum {
    double s = 0.0, c = 0.0;
    void add(double x) {
        const double t = s + x;
        if (std::fabs(s) >= std::fabs(x)) {
            c += (s - t) + x;
        } else {
            c += (x - t) + s;
        }
        s = t;
    }
    void add(const Sum& o) {
        add(o.s);
        c += o.c;
    }
    double value() const { return s + c; }
};

struct Moments {
    std::int64_t count = 0;
    Sum sum;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
};

std::uint64_t key_of(double v) {
    if (v == 0.0) v = 0.0;  // -0.0 and 0.0 are one category
    std::uint64_t k;
    std::memcpy(&k, &v, sizeof k);
    return k;
}

double value_of(std::uint64_t k) {
    double v;
    std::memcpy(&v, &k, sizeof v);
    return v;
}

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// Counts of the distinct values of one column (open addressing, grows at half load).
class ValueCounts {
public:
    ValueCounts() { resize(16); }

    void add(double v, std::int64_t c = 1) {
        const std::uint64_t k = key_of(v);
        if (has_last_ && k == last_key_) {
            counts_[last_slot_] += c;
            return;
        }
        std::size_t slot = find(k);
        if (!used_[slot]) {
            if (2 * (size_ + 1) > keys_.size()) {
                resize(keys_.size() * 2);
                slot = find(k);
            }
            used_[slot] = 1;
            keys_[slot] = k;
            counts_[slot] = 0;
            ++size_;
        }
        counts_[slot] += c;
        has_last_ = true;
        last_key_ = k;
        last_slot_ = slot;
    }

    void merge(const ValueCounts& o) {
        for (std::size_t i = 0; i < o.keys_.size(); ++i) {
            if (o.used_[i]) add(value_of(o.keys_[i]), o.counts_[i]);
        }
    }

    // (value, count) pairs in ascending order of value.
    std::vector<std::pair<double, std::int64_t>> sorted() const {
        std::vector<std::pair<double, std::int64_t>> out;
        out.reserve(size_);
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (used_[i]) out.emplace_back(value_of(keys_[i]), counts_[i]);
        }
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        return out;
    }

private:
    std::size_t find(std::uint64_t k) const {
        const std::size_t mask = keys_.size() - 1;
        std::size_t slot = static_cast<std::size_t>(mix(k)) & mask;
        while (used_[slot] && keys_[slot] != k) slot = (slot + 1) & mask;
        return slot;
    }

    void resize(std::size_t capacity) {
        std::vector<std::uint64_t> keys = std::move(keys_);
        std::vector<std::int64_t> counts = std::move(counts_);
        std::vector<std::uint8_t> used = std::move(used_);
        keys_.assign(capacity, 0);
        counts_.assign(capacity, 0);
        used_.assign(capacity, 0);
        size_ = 0;
        has_last_ = false;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (!used[i]) continue;
            const std::size_t slot = find(keys[i]);
            used_[slot] = 1;
            keys_[slot] = keys[i];
            counts_[slot] = counts[i];
            ++size_;
        }
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::int64_t> counts_;
    std::vector<std::uint8_t> used_;
    std::size_t size_ = 0;
    bool has_last_ = false;
    std::uint64_t last_key_ = 0;
    std::size_t last_slot_ = 0;
};

}  // namespace

PrepFit prep_fit(const double* X, std::size_t n, std::size_t m, const std::uint8_t* is_cat) {
    std::vector<std::size_t> num_cols, cat_cols;
    for (std::size_t j = 0; j < m; ++j) (is_cat[j] ? cat_cols : num_cols).push_back(j);
    const std::size_t chunks = chunk_count(n, kRowGrain);

    // Pass 1: count, sum and range of the finite numerical values; distinct categories.
    std::vector<std::vector<Moments>> moments(chunks, std::vector<Moments>(num_cols.size()));
    std::vector<std::vector<ValueCounts>> values(chunks, std::vector<ValueCounts>(cat_cols.size()));
    parallel_chunks(n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        auto& mom = moments[c];
        auto& vals = values[c];
        for (std::size_t i = b; i < e; ++i) {
            const double* row = X + i * m;
            for (std::size_t k = 0; k < num_cols.size(); ++k) {
                const double v = row[num_cols[k]];
                if (!std::isfinite(v)) continue;
                Moments& mk = mom[k];
                ++mk.count;
                mk.sum.add(v);
                if (v < mk.lo) mk.lo = v;
                if (v > mk.hi) mk.hi = v;
            }
            for (std::size_t k = 0; k < cat_cols.size(); ++k) {
                const double v = row[cat_cols[k]];
                if (!std::isnan(v)) vals[k].add(v);
            }
        }
    });

    PrepFit fit;
    fit.center.assign(m, 0.0);
    fit.scale.assign(m, 1.0);
    std::vector<Moments> total(num_cols.size());
    for (std::size_t k = 0; k < num_cols.size(); ++k) {
        for (std::size_t c = 0; c < chunks; ++c) {
            const Moments& mk = moments[c][k];
            total[k].count += mk.count;
            total[k].sum.add(mk.sum);
            total[k].lo = std::min(total[k].lo, mk.lo);
            total[k].hi = std::max(total[k].hi, mk.hi);
        }
        const Moments& t = total[k];
        const std::size_t j = num_cols[k];
        if (t.count == 0) continue;  // no finite value: mean 0, scale 1
        fit.center[j] = t.lo == t.hi ? t.lo : t.sum.value() / static_cast<double>(t.count);
    }

    // Pass 2: squared deviations from the mean of the columns that vary.
    std::vector<std::size_t> spread_cols;  // positions k into num_cols
    for (std::size_t k = 0; k < num_cols.size(); ++k) {
        if (total[k].count > 0 && total[k].lo != total[k].hi) spread_cols.push_back(k);
    }
    if (!spread_cols.empty()) {
        std::vector<std::vector<Sum>> squares(chunks, std::vector<Sum>(spread_cols.size()));
        parallel_chunks(n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
            auto& sq = squares[c];
            for (std::size_t i = b; i < e; ++i) {
                const double* row = X + i * m;
                for (std::size_t s = 0; s < spread_cols.size(); ++s) {
                    const std::size_t j = num_cols[spread_cols[s]];
                    const double v = row[j];
                    if (!std::isfinite(v)) continue;
                    const double d = v - fit.center[j];
                    sq[s].add(d * d);
                }
            }
        });
        for (std::size_t s = 0; s < spread_cols.size(); ++s) {
            Sum ss;
            for (std::size_t c = 0; c < chunks; ++c) ss.add(squares[c][s]);
            const std::size_t k = spread_cols[s];
            const double sd = std::sqrt(ss.value() / static_cast<double>(total[k].count));
            fit.scale[num_cols[k]] = sd > 0.0 ? sd : 1.0;
        }
    }

    // Categories: merge the chunks' counts, sort, take the most frequent code as the fill.
    std::vector<std::vector<std::pair<double, std::int64_t>>> cats(cat_cols.size());
    parallel_for(cat_cols.size(), [&](std::size_t k) {
        ValueCounts& merged = values[0][k];
        for (std::size_t c = 1; c < chunks; ++c) merged.merge(values[c][k]);
        cats[k] = merged.sorted();
    });
    fit.cat_offsets.assign(m + 1, 0);
    std::size_t k = 0;
    for (std::size_t j = 0; j < m; ++j) {
        fit.cat_offsets[j] = static_cast<std::int64_t>(fit.cat_values.size());
        if (!is_cat[j]) continue;
        std::int64_t best = -1;
        std::size_t best_code = 0;
        for (std::size_t code = 0; code < cats[k].size(); ++code) {
            fit.cat_values.push_back(cats[k][code].first);
            if (cats[k][code].second > best) {
                best = cats[k][code].second;
                best_code = code;
            }
        }
        fit.center[j] = static_cast<double>(best_code);
        ++k;
    }
    fit.cat_offsets[m] = static_cast<std::int64_t>(fit.cat_values.size());
    return fit;
}

void prep_transform(const double* X, std::size_t n, std::size_t m, const std::uint8_t* is_cat,
                    const double* center, const double* scale, const double* cat_values,
                    const std::int64_t* cat_offsets, double* out) {
    parallel_chunks(n, chunk_count(n, kRowGrain), [&](std::size_t, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const double* row = X + i * m;
            double* dst = out + i * m;
            for (std::size_t j = 0; j < m; ++j) {
                const double v = row[j];
                if (!is_cat[j]) {
                    dst[j] = std::isfinite(v) ? (v - center[j]) / scale[j] : 0.0;
                    continue;
                }
                if (std::isnan(v)) {
                    dst[j] = center[j];
                    continue;
                }
                const double* first = cat_values + cat_offsets[j];
                const double* last = cat_values + cat_offsets[j + 1];
                const double* at = std::lower_bound(first, last, v);
                dst[j] = (at != last && *at == v) ? static_cast<double>(at - first) : -1.0;
            }
        }
    });
}

}  // namespace qx
