#include "stacking.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "parallel.hpp"

namespace qx::stacking {
namespace {

// Stacked rows per task: large enough that a task is worth a thread, small enough to
// spread a few copies over every worker.
constexpr std::size_t kGrain = 2048;

void check_columns(const std::int64_t* columns, std::size_t count, std::size_t p) {
    for (std::size_t i = 0; i < count; ++i) {
        if (columns[i] < 0 || static_cast<std::size_t>(columns[i]) >= p) {
            throw std::out_of_range("column index " + std::to_string(columns[i]) +
                                    " is out of range for " + std::to_string(p) + " column(s)");
        }
    }
}

// The positions a kernel checks and then reads again are private copies (another thread may
// write the caller's arrays while the kernel runs).

// Fills stacked rows [b, e): copies the rows of X, then lets `fill(c, q, i0, i1, dst)`
// write replacement q of copy c for rows i0..i1 of that copy, dst pointing at the
// column's entry in the first of those stacked rows.
template <class Fill>
void fill_rows(Threads threads, const double* X, std::size_t n, std::size_t p, const std::int64_t* columns,
               std::size_t k, std::size_t m, double* out, Fill&& fill) {
    const std::size_t total = k * n;
    if (total == 0 || p == 0) return;
    parallel_chunks(threads, total, chunk_count(threads, total, kGrain), [&](std::size_t, std::size_t b, std::size_t e) {
        std::size_t r = b;
        while (r < e) {
            const std::size_t c = r / n;
            const std::size_t i0 = r - c * n;
            const std::size_t i1 = std::min(n, i0 + (e - r));
            double* dst = out + r * p;
            std::memcpy(dst, X + i0 * p, (i1 - i0) * p * sizeof(double));
            for (std::size_t q = 0; q < m; ++q) {
                const std::size_t col = static_cast<std::size_t>(columns[c * m + q]);
                fill(c, q, i0, i1, dst + col);
            }
            r += i1 - i0;
        }
    });
}

}  // namespace

void stack_set(const double* X, std::size_t n, std::size_t p, const std::int64_t* columns_in,
               std::size_t k, std::size_t m, const double* values, bool per_row, double* out) {
    const Threads threads = Threads::current();
    const std::vector<std::int64_t> own_columns(columns_in, columns_in + k * m);
    const std::int64_t* columns = own_columns.data();
    check_columns(columns, k * m, p);
    fill_rows(threads, X, n, p, columns, k, m, out,
              [&](std::size_t c, std::size_t q, std::size_t i0, std::size_t i1, double* dst) {
                  if (per_row) {
                      const double* src = values + (c * m + q) * n;
                      for (std::size_t i = i0; i < i1; ++i, dst += p) *dst = src[i];
                  } else {
                      const double v = values[c * m + q];
                      for (std::size_t i = i0; i < i1; ++i, dst += p) *dst = v;
                  }
              });
}

void stack_gather(const double* X, std::size_t n, std::size_t p, const std::int64_t* columns_in,
                  std::size_t k, std::size_t m, const std::int64_t* rows_in, double* out) {
    const Threads threads = Threads::current();
    const std::vector<std::int64_t> own_columns(columns_in, columns_in + k * m);
    const std::vector<std::int64_t> own_rows(rows_in, rows_in + k * m * n);
    const std::int64_t* columns = own_columns.data();
    const std::int64_t* rows = own_rows.data();
    check_columns(columns, k * m, p);
    for (std::size_t i = 0, count = k * m * n; i < count; ++i) {
        if (rows[i] < 0 || static_cast<std::size_t>(rows[i]) >= n) {
            throw std::out_of_range("row index " + std::to_string(rows[i]) + " is out of range for " +
                                    std::to_string(n) + " row(s)");
        }
    }
    fill_rows(threads, X, n, p, columns, k, m, out,
              [&](std::size_t c, std::size_t q, std::size_t i0, std::size_t i1, double* dst) {
                  const std::size_t col = static_cast<std::size_t>(columns[c * m + q]);
                  const std::int64_t* src = rows + (c * m + q) * n;
                  for (std::size_t i = i0; i < i1; ++i, dst += p) {
                      *dst = X[static_cast<std::size_t>(src[i]) * p + col];
                  }
              });
}

}  // namespace qx::stacking
