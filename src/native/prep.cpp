#include "prep.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "parallel.hpp"

namespace qx {

namespace {

constexpr std::size_t kRowGrain = 16384;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();  // |v| <= kMax: v is finite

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

// Counts of the distinct values of one column.  Whole numbers near the first value seen
// (small integer levels, the usual categories) are counted in a dense window; every other
// value in a hash table (open addressing, grows at half load).
class ValueCounts {
public:
    ValueCounts() { resize(16); }

    void add(double v, std::int64_t c = 1) {
        if (dense_on_) {
            const double t = v - base_;
            if (t >= 0.0 && t < static_cast<double>(kDense) && t == std::floor(t)) {
                dense_[static_cast<std::size_t>(t)] += c;
                return;
            }
        } else if (!dense_tried_) {
            dense_tried_ = true;
            if (v == std::floor(v) && std::fabs(v) < 4503599627370496.0) {  // 2^52
                dense_on_ = true;
                base_ = v - static_cast<double>(kDense / 2);
                dense_.assign(kDense, 0);
                add(v, c);
                return;
            }
        }
        add_hashed(v, c);
    }

    // Calls fn(value, count) for every value counted.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (std::size_t t = 0; t < dense_.size(); ++t) {
            if (dense_[t]) fn(base_ + static_cast<double>(t), dense_[t]);
        }
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (used_[i]) fn(value_of(keys_[i]), counts_[i]);
        }
    }

    void merge(const ValueCounts& o) {
        o.for_each([this](double v, std::int64_t c) { add(v, c); });
    }

    // (value, count) pairs in ascending order of value.
    std::vector<std::pair<double, std::int64_t>> sorted() const {
        std::vector<std::pair<double, std::int64_t>> out;
        for_each([&out](double v, std::int64_t c) { out.emplace_back(v, c); });
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        return out;
    }

private:
    static constexpr std::size_t kDense = 4096;

    void add_hashed(double v, std::int64_t c) {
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
    bool dense_tried_ = false, dense_on_ = false;
    double base_ = 0.0;
    std::vector<std::int64_t> dense_;
};

// The loops over one row's cells are kept out of line: compiled on their own, with the
// row and the per-column accumulators as separate arrays, they vectorise.
#if defined(__GNUC__)
#define QX_ROW_LOOP __attribute__((noinline))
#else
#define QX_ROW_LOOP
#endif

// Per-column accumulators of one chunk of rows, kept as arrays over all m columns so that
// the loops over a row's cells vectorise (the categorical columns' entries go unused).
struct ColumnSums {
    std::vector<double> count, sum, comp, lo, hi;
    explicit ColumnSums(std::size_t m)
        : count(m, 0.0), sum(m, 0.0), comp(m, 0.0), lo(m, kInf), hi(m, -kInf) {}
};

// What the sum t = s + x lost to rounding (Neumaier's term), with selects rather than
// branches so that the loops using it vectorise.
inline double rounding_error(double s, double x, double t) {
    const bool s_big = std::fabs(s) >= std::fabs(x);
    const double big = s_big ? s : x, small = s_big ? x : s;
    return (big - t) + small;
}

// Adds x to the compensated (Neumaier) sum s, c.
inline void neumaier(double& s, double& c, double x) {
    const double t = s + x;
    c += rounding_error(s, x, t);
    s = t;
}

// One row's cells into the count, compensated sum and range of the finite values.
QX_ROW_LOOP void moments_row(const double* __restrict row, std::size_t m, double* __restrict count,
                             double* __restrict sum, double* __restrict comp, double* __restrict lo,
                             double* __restrict hi) {
    for (std::size_t j = 0; j < m; ++j) {
        const double v = row[j];
        const bool finite = std::fabs(v) <= kMax;
        const double x = finite ? v : 0.0;
        count[j] += finite ? 1.0 : 0.0;
        const double s = sum[j], t = s + x;
        comp[j] += rounding_error(s, x, t);
        sum[j] = t;
        const double low = finite ? v : kInf, high = finite ? v : -kInf;
        lo[j] = low < lo[j] ? low : lo[j];
        hi[j] = high > hi[j] ? high : hi[j];
    }
}

// One row's squared deviations of the finite values from the mean, summed the same way.
QX_ROW_LOOP void squares_row(const double* __restrict row, std::size_t m, const double* __restrict mean,
                             double* __restrict sum, double* __restrict comp) {
    for (std::size_t j = 0; j < m; ++j) {
        const double v = row[j];
        const double d = (std::fabs(v) <= kMax ? v : mean[j]) - mean[j];  // 0 when not finite
        const double x = d * d;
        const double s = sum[j], t = s + x;
        comp[j] += rounding_error(s, x, t);
        sum[j] = t;
    }
}

// Pass 1 over the rows [b, e).
void moments_pass(const double* X, std::size_t m, std::size_t b, std::size_t e, ColumnSums& acc) {
    for (std::size_t i = b; i < e; ++i) {
        moments_row(X + i * m, m, acc.count.data(), acc.sum.data(), acc.comp.data(), acc.lo.data(), acc.hi.data());
    }
}

// Pass 2 over the rows [b, e): compensated sums of the squared deviations from the mean.
void squares_pass(const double* X, std::size_t m, std::size_t b, std::size_t e, const double* mean,
                  ColumnSums& acc) {
    for (std::size_t i = b; i < e; ++i) squares_row(X + i * m, m, mean, acc.sum.data(), acc.comp.data());
}

// The position of v among the k sorted categories, -1 when absent.  The search halves the
// range without branching on the data, so random codes cost no mispredictions.
inline double code_of(const double* cats, std::size_t k, double v) {
    if (k == 0) return -1.0;
    const double* base = cats;
    std::size_t len = k;
    while (len > 1) {
        const std::size_t half = len / 2;
        base = base[half - 1] < v ? base + half : base;
        len -= half;
    }
    const std::size_t pos = static_cast<std::size_t>(base - cats) + (*base < v ? 1 : 0);
    return pos < k && cats[pos] == v ? static_cast<double>(pos) : -1.0;
}

}  // namespace

PrepFit prep_fit(const double* X, std::size_t n, std::size_t m, const std::uint8_t* is_cat) {
    const Threads threads = Threads::current();
    std::vector<std::size_t> cat_cols;
    for (std::size_t j = 0; j < m; ++j) {
        if (is_cat[j]) cat_cols.push_back(j);
    }
    const std::size_t chunks = chunk_count(threads, n, kRowGrain);

    // Pass 1: count, sum and range of the finite values; distinct categories.
    std::vector<ColumnSums> moments(chunks, ColumnSums(m));
    std::vector<std::vector<ValueCounts>> values(chunks, std::vector<ValueCounts>(cat_cols.size()));
    parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        moments_pass(X, m, b, e, moments[c]);
        auto& vals = values[c];
        for (std::size_t i = b; i < e; ++i) {
            const double* row = X + i * m;
            for (std::size_t k = 0; k < cat_cols.size(); ++k) {
                const double v = row[cat_cols[k]];
                if (!std::isnan(v)) vals[k].add(v);
            }
        }
    });

    PrepFit fit;
    fit.center.assign(m, 0.0);
    fit.scale.assign(m, 1.0);
    std::vector<double> count(m, 0.0);
    bool spread = false;  // some numerical column holds two different finite values
    std::vector<double> mean(m, 0.0);
    for (std::size_t j = 0; j < m; ++j) {
        if (is_cat[j]) continue;
        double s = 0.0, comp = 0.0, lo = kInf, hi = -kInf;
        for (std::size_t c = 0; c < chunks; ++c) {
            count[j] += moments[c].count[j];
            neumaier(s, comp, moments[c].sum[j]);
            comp += moments[c].comp[j];
            lo = std::min(lo, moments[c].lo[j]);
            hi = std::max(hi, moments[c].hi[j]);
        }
        if (count[j] == 0.0) continue;  // no finite value: mean 0, scale 1
        if (lo == hi) {
            fit.center[j] = lo;  // constant: encodes as 0 with scale 1
            count[j] = 0.0;      // no deviations to sum
            continue;
        }
        fit.center[j] = mean[j] = (s + comp) / count[j];
        spread = true;
    }

    // Pass 2: squared deviations from the mean of the columns that vary.
    if (spread) {
        std::vector<ColumnSums> squares(chunks, ColumnSums(m));
        parallel_chunks(threads, n, chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
            squares_pass(X, m, b, e, mean.data(), squares[c]);
        });
        for (std::size_t j = 0; j < m; ++j) {
            if (is_cat[j] || count[j] == 0.0) continue;
            double s = 0.0, comp = 0.0;
            for (std::size_t c = 0; c < chunks; ++c) {
                neumaier(s, comp, squares[c].sum[j]);
                comp += squares[c].comp[j];
            }
            const double sd = std::sqrt((s + comp) / count[j]);
            fit.scale[j] = sd > 0.0 ? sd : 1.0;
        }
    }

    // Categories: merge the chunks' counts, sort, take the most frequent code as the fill.
    std::vector<std::vector<std::pair<double, std::int64_t>>> cats(cat_cols.size());
    parallel_for(threads, cat_cols.size(), [&](std::size_t k) {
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

namespace {

QX_ROW_LOOP void standardise_row(const double* __restrict row, std::size_t m,
                                 const double* __restrict center, const double* __restrict scale,
                                 double* __restrict dst) {
    for (std::size_t j = 0; j < m; ++j) {
        const double v = row[j];
        // A cell that is not finite takes the centre, so that it encodes as 0.
        dst[j] = ((std::fabs(v) <= kMax ? v : center[j]) - center[j]) / scale[j];
    }
}

// Codes of one categorical column.  Categories that are whole numbers over a short span
// (the common case: codes 0..k-1, small integer levels) are looked up in a table; others
// by the search above.
struct CodeTable {
    const double* cats = nullptr;
    std::size_t k = 0;
    double first = 0.0;
    std::vector<double> table;  // code of first + t, or -1; empty when not used

    CodeTable(const double* c, std::size_t n) : cats(c), k(n) {
        constexpr double kSpan = 4096.0;
        if (k == 0 || !(cats[k - 1] - cats[0] < kSpan)) return;
        for (std::size_t i = 0; i < k; ++i) {
            if (cats[i] != std::floor(cats[i])) return;
        }
        first = cats[0];
        table.assign(static_cast<std::size_t>(cats[k - 1] - first) + 1, -1.0);
        for (std::size_t i = 0; i < k; ++i) {
            table[static_cast<std::size_t>(cats[i] - first)] = static_cast<double>(i);
        }
    }

    double code(double v) const {
        if (table.empty()) return code_of(cats, k, v);
        const double t = v - first;
        if (t >= 0.0 && t < static_cast<double>(table.size()) && t == std::floor(t)) {
            return table[static_cast<std::size_t>(t)];
        }
        return -1.0;
    }
};

}  // namespace

void prep_transform(const double* X, std::size_t n, std::size_t m, const std::uint8_t* is_cat,
                    const double* center, const double* scale, const double* cat_values,
                    const std::int64_t* cat_offsets, double* out) {
    const Threads threads = Threads::current();
    std::vector<std::size_t> cat_cols;
    std::vector<CodeTable> tables;
    for (std::size_t j = 0; j < m; ++j) {
        if (!is_cat[j]) continue;
        cat_cols.push_back(j);
        tables.emplace_back(cat_values + cat_offsets[j],
                            static_cast<std::size_t>(cat_offsets[j + 1] - cat_offsets[j]));
    }
    parallel_chunks(threads, n, chunk_count(threads, n, kRowGrain), [&](std::size_t, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const double* __restrict row = X + i * m;
            double* __restrict dst = out + i * m;
            // Every cell as a numerical one; categorical cells are redone below.
            standardise_row(row, m, center, scale, dst);
            for (std::size_t c = 0; c < cat_cols.size(); ++c) {
                const std::size_t j = cat_cols[c];
                const double v = row[j];
                dst[j] = std::isnan(v) ? center[j] : tables[c].code(v);
            }
        }
    });
}

void finite_rows(const double* X, std::size_t n, std::size_t m, const std::int64_t* cols,
                 std::size_t k, std::uint8_t* out) {
    const Threads threads = Threads::current();
    parallel_chunks(threads, n, chunk_count(threads, n, kRowGrain), [&](std::size_t, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const double* row = X + i * m;
            std::uint8_t ok = 1;
            for (std::size_t c = 0; c < k; ++c) ok &= std::isfinite(row[cols[c]]) ? 1 : 0;
            out[i] = ok;
        }
    });
}

namespace {

template <class T>
void gather_one(const ColumnRef& c, std::size_t p, std::size_t j, const std::int64_t* rows,
                std::size_t b, std::size_t e, double* out) {
    // bytewise loads: a column need not be aligned for its type (the same instructions)
    const char* data = static_cast<const char*>(c.data);
    const std::int64_t stride = c.stride * static_cast<std::int64_t>(sizeof(T));
    auto at = [&](std::int64_t k) {
        T v;
        std::memcpy(&v, data + k * stride, sizeof(T));
        return static_cast<double>(v);
    };
    if (rows) {
        for (std::size_t i = b; i < e; ++i) out[i * p + j] = at(rows[i]);
    } else {
        for (std::size_t i = b; i < e; ++i) out[i * p + j] = at(static_cast<std::int64_t>(i));
    }
}

}  // namespace

namespace {

template <class T>
void codes_of(const ColumnRef& c, const ColumnRef& cats, const std::int64_t* rows, std::size_t m, double* out) {
    const char* data = static_cast<const char*>(c.data);
    const std::int64_t stride = c.stride * static_cast<std::int64_t>(sizeof(T));
    std::vector<T> sorted(cats.length);
    for (std::size_t k = 0; k < cats.length; ++k) {
        std::memcpy(&sorted[k], static_cast<const char*>(cats.data) + static_cast<std::int64_t>(k) * cats.stride *
                                    static_cast<std::int64_t>(sizeof(T)), sizeof(T));
    }
    const Threads threads = Threads::current();
    parallel_chunks(threads, m, chunk_count(threads, m, kRowGrain), [&](std::size_t, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            T v;
            std::memcpy(&v, data + rows[i] * stride, sizeof(T));
            const auto at = std::lower_bound(sorted.begin(), sorted.end(), v);
            out[i] = (at != sorted.end() && *at == v) ? static_cast<double>(at - sorted.begin())
                                                      : std::numeric_limits<double>::quiet_NaN();
        }
    });
}

}  // namespace

void class_codes(const ColumnRef& column, const ColumnRef& categories, const std::int64_t* rows_in, std::size_t m,
                 double* out) {
    // a private copy of the positions: what is checked is what is read
    std::vector<std::int64_t> rows(rows_in, rows_in + m);
    for (std::size_t i = 0; i < m; ++i) {
        if (rows[i] < 0 || static_cast<std::size_t>(rows[i]) >= column.length) {
            throw std::out_of_range("row " + std::to_string(rows[i]) + " is out of bounds for " +
                                    std::to_string(column.length) + " row(s)");
        }
    }
    switch (column.type) {
        case ColumnType::f64: codes_of<double>(column, categories, rows.data(), m, out); break;
        case ColumnType::f32: codes_of<float>(column, categories, rows.data(), m, out); break;
        case ColumnType::i64: codes_of<std::int64_t>(column, categories, rows.data(), m, out); break;
        case ColumnType::i32: codes_of<std::int32_t>(column, categories, rows.data(), m, out); break;
        case ColumnType::i16: codes_of<std::int16_t>(column, categories, rows.data(), m, out); break;
        case ColumnType::i8: codes_of<std::int8_t>(column, categories, rows.data(), m, out); break;
        case ColumnType::u64: codes_of<std::uint64_t>(column, categories, rows.data(), m, out); break;
        case ColumnType::u32: codes_of<std::uint32_t>(column, categories, rows.data(), m, out); break;
        case ColumnType::u16: codes_of<std::uint16_t>(column, categories, rows.data(), m, out); break;
        case ColumnType::u8: codes_of<std::uint8_t>(column, categories, rows.data(), m, out); break;
        case ColumnType::boolean:
            throw std::invalid_argument("class codes of booleans: expected a column of numbers");
    }
}

void gather_columns(const ColumnRef* columns, std::size_t p, const std::int64_t* rows_in, std::size_t m,
                    double* out) {
    const Threads threads = Threads::current();
    // A private copy of the positions: what is checked is what is read (another thread may
    // write the caller's array meanwhile).
    std::vector<std::int64_t> own;
    if (rows_in && p > 0) own.assign(rows_in, rows_in + m);
    const std::int64_t* rows = rows_in ? own.data() : nullptr;
    if (rows && p > 0) {
        const std::size_t length = columns[0].length;  // every column's (checked at the boundary)
        for (std::size_t i = 0; i < m; ++i) {
            if (rows[i] < 0 || static_cast<std::size_t>(rows[i]) >= length) {
                throw std::out_of_range("row " + std::to_string(rows[i]) + " is out of bounds for " +
                                        std::to_string(length) + " row(s)");
            }
        }
    }
    // Blocks of rows small enough that their part of the output stays in the cache while
    // every column writes its cell of each row.
    constexpr std::size_t kBlock = 512;
    const std::size_t blocks = (m + kBlock - 1) / kBlock;
    parallel_for(threads, blocks, [&](std::size_t blk) {
        const std::size_t b = blk * kBlock, e = std::min(m, b + kBlock);
        for (std::size_t j = 0; j < p; ++j) {
            const ColumnRef& c = columns[j];
            switch (c.type) {
                case ColumnType::f64: gather_one<double>(c, p, j, rows, b, e, out); break;
                case ColumnType::f32: gather_one<float>(c, p, j, rows, b, e, out); break;
                case ColumnType::i64: gather_one<std::int64_t>(c, p, j, rows, b, e, out); break;
                case ColumnType::i32: gather_one<std::int32_t>(c, p, j, rows, b, e, out); break;
                case ColumnType::i16: gather_one<std::int16_t>(c, p, j, rows, b, e, out); break;
                case ColumnType::i8: gather_one<std::int8_t>(c, p, j, rows, b, e, out); break;
                case ColumnType::u64: gather_one<std::uint64_t>(c, p, j, rows, b, e, out); break;
                case ColumnType::u32: gather_one<std::uint32_t>(c, p, j, rows, b, e, out); break;
                case ColumnType::u16: gather_one<std::uint16_t>(c, p, j, rows, b, e, out); break;
                case ColumnType::u8: gather_one<std::uint8_t>(c, p, j, rows, b, e, out); break;
                case ColumnType::boolean: gather_one<bool>(c, p, j, rows, b, e, out); break;
            }
        }
    }, 8);
}

}  // namespace qx
