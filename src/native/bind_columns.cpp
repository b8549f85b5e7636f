// Statistics of many columns at once, each column a task of the pool.
//
// Distinct values, as pandas' nunique() counts them: a data set types its columns from their number of distinct values when it is made, and
// keeps the counts in its tags.  pandas counts a column at a time on one thread through a
// hash table; here every column is a task of the pool, counted with an open-addressing set
// of the values' bit patterns.  NaN is no value (not counted) and -0.0 is 0.0, as pandas
// has them.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <nanobind/stl/vector.h>

#include "arrays.hpp"
#include "parallel.hpp"

namespace qx::py {

namespace {

inline std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The number of distinct keys of many (a column of mostly distinct values): the keys'
// hashes (mix is one to one, so distinct keys have distinct hashes) are cut by their top
// bits into parts of a few thousand, and each part is counted in a table that stays in
// the cache, instead of one table far larger than it read at random.
template <class Key, class Has>
std::int64_t count_distinct_wide(std::size_t n, Key key, Has has) {
    constexpr int kBits = 8;
    constexpr std::size_t kParts = std::size_t{1} << kBits;
    std::vector<std::size_t> start(kParts + 1, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (has(i)) ++start[(mix(key(i)) >> (64 - kBits)) + 1];
    for (std::size_t q = 0; q < kParts; ++q) start[q + 1] += start[q];
    std::vector<std::uint64_t> hashes(start[kParts]);
    std::vector<std::size_t> at(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        if (!has(i)) continue;
        const std::uint64_t h = mix(key(i));
        hashes[at[h >> (64 - kBits)]++] = h;
    }
    std::size_t widest = 1;
    for (std::size_t q = 0; q < kParts; ++q) widest = std::max(widest, start[q + 1] - start[q]);
    std::size_t size = 16;
    while (size < 2 * widest) size *= 2;
    // hash 0 marks a free entry; a key of hash 0 is counted aside
    std::vector<std::uint64_t> table(size);
    std::int64_t count = 0;
    bool seen_zero = false;
    for (std::size_t q = 0; q < kParts; ++q) {
        const std::size_t b = start[q], e = start[q + 1];
        std::size_t mask = 16;
        while (mask < 2 * (e - b)) mask *= 2;
        mask -= 1;
        std::fill(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(mask + 1), 0);
        for (std::size_t i = b; i < e; ++i) {
            const std::uint64_t h = hashes[i];
            if (h == 0) {
                seen_zero = true;
                continue;
            }
            std::size_t pos = h & mask;
            while (table[pos] != 0 && table[pos] != h) pos = (pos + 1) & mask;
            if (table[pos] == 0) {
                table[pos] = h;
                ++count;
            }
        }
    }
    return count + (seen_zero ? 1 : 0);
}

// The number of distinct keys, the keys read by key(i) for i < n (has(i) false: skipped).
// With `few`, the distinct keys go there when there are at most `limit` of them.
template <class Key, class Has>
std::int64_t count_distinct(std::size_t n, Key key, Has has, std::size_t limit = 0,
                            std::vector<std::uint64_t>* few = nullptr) {
    // A key equal to `empty` marks a free entry; that key itself is counted aside.
    constexpr std::uint64_t empty = 0x7ff8dead0000beefULL;
    // past this many distinct values the column is counted again by count_distinct_wide
    constexpr std::size_t kWide = std::size_t{1} << 15;
    bool seen_empty = false;
    std::size_t mask = 1023;
    std::vector<std::uint64_t> table(mask + 1, empty);
    std::size_t used = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!has(i)) continue;
        const std::uint64_t k = key(i);
        if (k == empty) {
            seen_empty = true;
            continue;
        }
        std::size_t at = mix(k) & mask;
        while (table[at] != empty && table[at] != k) at = (at + 1) & mask;
        if (table[at] == k) continue;
        table[at] = k;
        if (++used > kWide && n - i > kWide) return count_distinct_wide(n, key, has);
        if (used * 2 > mask) {  // grow at half full
            std::vector<std::uint64_t> old(std::move(table));
            mask = mask * 2 + 1;
            table.assign(mask + 1, empty);
            for (const std::uint64_t v : old) {
                if (v == empty) continue;
                std::size_t p = mix(v) & mask;
                while (table[p] != empty) p = (p + 1) & mask;
                table[p] = v;
            }
        }
    }
    const std::size_t count = used + (seen_empty ? 1 : 0);
    if (few && count <= limit) {
        for (const std::uint64_t v : table)
            if (v != empty) few->push_back(v);
        if (seen_empty) few->push_back(empty);
    }
    return static_cast<std::int64_t>(count);
}

struct Column {
    const char* data = nullptr;
    std::size_t n = 0;
    std::int64_t stride = 0;  // bytes
    bool is_float = true;
};

// The distinct values of the column; with `whole`, whether they are at most `limit` and
// all finite whole numbers (an integer column's always are).
std::int64_t distinct_of(const Column& c, std::size_t limit = 0, bool* whole = nullptr) {
    std::vector<std::uint64_t> few;
    std::vector<std::uint64_t>* keep = whole ? &few : nullptr;
    std::int64_t count;
    if (c.is_float) {
        auto value = [&](std::size_t i) {
            double v;
            std::memcpy(&v, c.data + static_cast<std::int64_t>(i) * c.stride, sizeof v);
            return v;
        };
        count = count_distinct(
            c.n,
            [&](std::size_t i) {
                const double v = value(i) + 0.0;  // -0.0 becomes 0.0
                std::uint64_t bits;
                std::memcpy(&bits, &v, sizeof bits);
                return bits;
            },
            [&](std::size_t i) { return !std::isnan(value(i)); }, limit, keep);
    } else {
        count = count_distinct(
            c.n,
            [&](std::size_t i) {
                std::uint64_t bits;
                std::memcpy(&bits, c.data + static_cast<std::int64_t>(i) * c.stride, sizeof bits);
                return bits;
            },
            [](std::size_t) { return true; }, limit, keep);
    }
    if (whole) {
        *whole = static_cast<std::size_t>(count) <= limit;
        if (*whole && c.is_float) {
            for (const std::uint64_t bits : few) {
                double v;
                std::memcpy(&v, &bits, sizeof v);
                if (!std::isfinite(v) || std::floor(v) != v) *whole = false;
            }
        }
    }
    return count;
}

std::vector<Column> count_columns(const std::vector<AnyArray>& columns) {
    std::vector<Column> cols;
    cols.reserve(columns.size());
    for (std::size_t j = 0; j < columns.size(); ++j) {
        const AnyArray& a = columns[j];
        const bool is_float = a.dtype() == nb::dtype<double>();
        if ((!is_float && a.dtype() != nb::dtype<std::int64_t>()) || a.ndim() != 1) {
            throw nb::type_error(("columns[" + std::to_string(j) + "]: expected a 1-D float64 or int64 array, got " +
                                  describe(a)).c_str());
        }
        // (read bytewise in place: an array not aligned for its type is read as it is)
        Column c;
        c.data = static_cast<const char*>(a.data());
        c.n = a.shape(0);
        c.stride = a.stride(0) * 8;
        c.is_float = is_float;
        cols.push_back(c);
    }
    return cols;
}

nb::ndarray<nb::numpy, std::int64_t> distinct_counts_py(const std::vector<AnyArray>& columns) {
    const std::vector<Column> cols = count_columns(columns);
    auto out = make_out<std::int64_t>({cols.size()}, false);
    {
        nb::gil_scoped_release release;
        const Threads threads = Threads::current();
        parallel_tasks(threads, cols.size(), [&](std::size_t, std::size_t j) { out.data[j] = distinct_of(cols[j]); });
    }
    return out.array;
}

// The distinct values of the rows of each slice of the column, side by side: a value's key
// is its bits with -0.0 as 0.0 (NaN is no value), kept with the bits of its first row in the
// slice, in row order.  A slice stops once it holds more than `cap`, and then every slice
// stops: false.
struct SliceValues {
    std::vector<std::uint64_t> keys, bits;
};

static bool few_values_by_slice(const Column& c, std::size_t cap, std::vector<SliceValues>& found) {
    std::atomic<bool> over{false};
    nb::gil_scoped_release release;
    const Threads threads = Threads::current();
    const std::size_t chunks = chunk_count(threads, c.n, std::size_t{1} << 16);
    found.resize(chunks);
    parallel_chunks(threads, c.n, chunks, [&](std::size_t k, std::size_t b, std::size_t e) {
        SliceValues& mine = found[k];
        for (std::size_t i = b; i < e; ++i) {
            std::uint64_t bits;
            std::memcpy(&bits, c.data + static_cast<std::int64_t>(i) * c.stride, sizeof bits);
            std::uint64_t key = bits;
            if (c.is_float) {
                double v;
                std::memcpy(&v, &bits, sizeof v);
                if (std::isnan(v)) continue;
                v += 0.0;  // -0.0 becomes 0.0
                std::memcpy(&key, &v, sizeof key);
            }
            if (std::find(mine.keys.begin(), mine.keys.end(), key) != mine.keys.end()) continue;
            mine.keys.push_back(key);
            mine.bits.push_back(bits);
            if (mine.keys.size() > cap || over.load(std::memory_order_relaxed)) {
                over.store(true, std::memory_order_relaxed);
                return;
            }
        }
    });
    return !over.load();
}

// The distinct values of the column when there are at most `limit` of them, else limit + 1.
std::int64_t distinct_at_most_py(const AnyArray& column, std::int64_t limit) {
    if (limit < 0 || limit > 1024) throw nb::value_error("limit must be between 0 and 1024");
    const Column c = count_columns({column})[0];
    const std::size_t cap = static_cast<std::size_t>(limit);
    std::vector<SliceValues> found;
    if (!few_values_by_slice(c, cap, found)) return limit + 1;
    std::vector<std::uint64_t> all;
    for (const SliceValues& part : found) all.insert(all.end(), part.keys.begin(), part.keys.end());
    std::sort(all.begin(), all.end());
    const std::size_t count = static_cast<std::size_t>(std::unique(all.begin(), all.end()) - all.begin());
    return static_cast<std::int64_t>(std::min(count, cap + 1));
}

// The distinct values of a column of few of them, in the order of their first rows (each as
// its first row holds it: -0.0 and 0.0 are one value, kept as the first of them came; NaN is
// no value), as pandas' Series.dropna().unique() gives them; None when the column holds more
// than `limit`.  The slices' lists are joined in row order.
nb::object distinct_values_py(const AnyArray& column, std::int64_t limit) {
    if (limit < 0 || limit > 1024) throw nb::value_error("limit must be between 0 and 1024");
    const Column c = count_columns({column})[0];
    const std::size_t cap = static_cast<std::size_t>(limit);
    std::vector<SliceValues> found;
    if (!few_values_by_slice(c, cap, found)) return nb::none();
    std::vector<std::uint64_t> keys, bits;
    for (const SliceValues& part : found) {
        for (std::size_t t = 0; t < part.keys.size(); ++t) {
            if (std::find(keys.begin(), keys.end(), part.keys[t]) != keys.end()) continue;
            keys.push_back(part.keys[t]);
            bits.push_back(part.bits[t]);
        }
    }
    if (keys.size() > cap) return nb::none();
    if (c.is_float) {
        auto out = make_out<double>({bits.size()}, false);
        if (!bits.empty()) std::memcpy(out.data, bits.data(), bits.size() * sizeof(double));
        return nb::cast(out.array);
    }
    auto out = make_out<std::int64_t>({bits.size()}, false);
    if (!bits.empty()) std::memcpy(out.data, bits.data(), bits.size() * sizeof(std::int64_t));
    return nb::cast(out.array);
}

nb::tuple distinct_counts_whole_py(const std::vector<AnyArray>& columns, std::int64_t limit) {
    if (limit < 0 || limit > 1024) throw nb::value_error("limit must be between 0 and 1024");
    const std::vector<Column> cols = count_columns(columns);
    auto out = make_out<std::int64_t>({cols.size()}, false);
    auto whole = make_out<std::uint8_t>({cols.size()}, false);
    auto missing = make_out<std::int64_t>({cols.size()}, false);
    {
        nb::gil_scoped_release release;
        const Threads threads = Threads::current();
        parallel_tasks(threads, cols.size(), [&](std::size_t, std::size_t j) {
            bool w = false;
            out.data[j] = distinct_of(cols[j], static_cast<std::size_t>(limit), &w);
            whole.data[j] = w ? 1 : 0;
            std::int64_t nan = 0;
            if (cols[j].is_float) {
                for (std::size_t i = 0; i < cols[j].n; ++i) {
                    double v;
                    std::memcpy(&v, cols[j].data + static_cast<std::int64_t>(i) * cols[j].stride, sizeof v);
                    nan += std::isnan(v) ? 1 : 0;
                }
            }
            missing.data[j] = nan;
        });
    }
    return nb::make_tuple(out.array, whole.array, missing.array);
}

// Variances with NumPy's numbers: the mean and then the mean squared deviation, each a
// running sum in row order (what NumPy computes for a column of a C-ordered matrix of two
// or more columns; the build keeps a * b + c unfused).
nb::ndarray<nb::numpy, double> running_variances_py(const std::vector<AnyArray>& columns) {
    const ViewList<double> cols(columns, "columns", 1);
    auto out = make_out<double>({cols.size()}, false);
    {
        nb::gil_scoped_release release;
        const Threads threads = Threads::current();
        parallel_tasks(threads, cols.size(), [&](std::size_t, std::size_t j) {
            const double* v = cols[j].data;
            const std::size_t n = cols[j].rows();
            if (n == 0) {
                out.data[j] = 0.0;
                return;
            }
            double sum = 0.0;
            for (std::size_t i = 0; i < n; ++i) sum += v[i];
            const double mean = sum / static_cast<double>(n);
            double squares = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double d = v[i] - mean;
                squares += d * d;
            }
            out.data[j] = squares / static_cast<double>(n);
        });
    }
    return out.array;
}

// The transpose of the rows of several tables, one below the other: a part is a list of
// 2-D float64 arrays (any strides) of the same rows, side by side; every part has the same
// number of columns in all.  out[c, r] is column c of the r-th row over all the parts, so
// each output row is one column of the stacked table, contiguous (pandas' block of a frame).
nb::ndarray<nb::numpy, double> transposed_block_py(const std::vector<std::vector<AnyArray>>& parts) {
    struct Piece {
        const char* data;
        std::int64_t row_stride, col_stride;  // bytes
        std::size_t cols, first_col;
    };
    struct Part {
        std::vector<Piece> pieces;
        std::size_t rows = 0, first_row = 0;
    };
    std::vector<Part> table;
    std::size_t width = 0, total = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        Part part;
        std::size_t cols = 0;
        for (std::size_t k = 0; k < parts[i].size(); ++k) {
            const AnyArray& a = parts[i][k];
            if (a.dtype() != nb::dtype<double>() || a.ndim() != 2) {
                throw nb::type_error(("parts: expected 2-D float64 arrays, got " + describe(a)).c_str());
            }
            // (read bytewise in place, aligned for their type or not)
            if (k == 0) part.rows = a.shape(0);
            check_length(a.shape(0), part.rows, "parts", "the part's first array");
            part.pieces.push_back({static_cast<const char*>(a.data()), a.stride(0) * 8, a.stride(1) * 8, a.shape(1),
                                   cols});
            cols += a.shape(1);
        }
        if (i == 0) width = cols;
        check_length(cols, width, "the columns of parts", "the first part's");
        part.first_row = total;
        total = checked_sum(total, part.rows, "rows");
        table.push_back(std::move(part));
    }
    auto out = make_out<double>({width, total}, false);
    {
        nb::gil_scoped_release release;
        // a task: a few thousand rows of one part, read while they stay in the cache
        constexpr std::size_t chunk = 2048;
        std::vector<std::pair<std::size_t, std::size_t>> tasks;  // (part, first row)
        for (std::size_t i = 0; i < table.size(); ++i)
            for (std::size_t r = 0; r < table[i].rows; r += chunk) tasks.emplace_back(i, r);
        const Threads threads = Threads::current();
        parallel_tasks(threads, tasks.size(), [&](std::size_t, std::size_t t) {
            const Part& part = table[tasks[t].first];
            const std::size_t begin = tasks[t].second, end = std::min(part.rows, begin + chunk);
            for (const Piece& p : part.pieces) {
                for (std::size_t c = 0; c < p.cols; ++c) {
                    double* dst = out.data + (p.first_col + c) * total + part.first_row;
                    const char* src = p.data + static_cast<std::int64_t>(c) * p.col_stride;
                    for (std::size_t r = begin; r < end; ++r) {
                        std::memcpy(dst + r, src + static_cast<std::int64_t>(r) * p.row_stride, sizeof(double));
                    }
                }
            }
        });
    }
    return out.array;
}

}  // namespace

void bind_columns(nb::module_& m) {
    m.def("transposed_block", &transposed_block_py, nb::arg("parts"),
          "np.vstack([np.hstack(part) for part in parts]).T as a fresh C-ordered array: each part a "
          "list of 2-D float64 arrays (any strides) of the same rows, the parts of the same width; "
          "blocks of rows transposed side by side.");
    m.def("running_variances", &running_variances_py, nb::arg("columns"),
          "The variance of each 1-D C-contiguous float64 array (0 for an empty one), its sums "
          "running in row order: NumPy's var(axis=0) of a C-ordered matrix of two or more "
          "columns, to the last bit; the arrays side by side.");
    m.def("distinct_counts", &distinct_counts_py, nb::arg("columns"),
          "The number of distinct values of each 1-D float64 or int64 array (any stride), NaN not "
          "counted and -0.0 equal to 0.0: pandas' Series.nunique() of each, the arrays counted "
          "side by side.");
    m.def("distinct_at_most", &distinct_at_most_py, nb::arg("column"), nb::arg("limit"),
          "distinct_counts([column])[0] when it is at most limit (0..1024), else limit + 1, the "
          "rows read only until more than limit values are seen.");
    m.def("distinct_values", &distinct_values_py, nb::arg("column"), nb::arg("limit"),
          "The distinct values of a 1-D float64 or int64 column (NaN not counted, -0.0 and 0.0 one "
          "value) in the order of their first rows, each as its first row holds it: pandas' "
          "Series.dropna().unique(); None when there are more than limit (0..1024).");
    m.def("distinct_counts_whole", &distinct_counts_whole_py, nb::arg("columns"), nb::arg("limit"),
          "(distinct_counts(columns), whole, missing): whole[j] (uint8) is 1 when column j has at most limit (0..1024) "
          "distinct values and all of them are finite whole numbers (NaN not counted; an int64 "
          "column's always are), missing: the NaN of each column.");
}

}  // namespace qx::py
