#include "kde.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "parallel.hpp"

namespace qx {

namespace {

constexpr double kCut = 8.0;                  // kernel support in bandwidths
constexpr double kCellsPerBandwidth = 8.0;    // fine cells per bandwidth (at least)
constexpr std::size_t kMaxFine = std::size_t{1} << 20;
constexpr double kInvSqrt2Pi = 0.39894228040143267794;

inline bool usable(const double* x, const double* w, std::size_t i) {
    return std::isfinite(x[i]) && (w == nullptr || std::isfinite(w[i]));
}

void check_grid(const double* grid, std::size_t m) {
    if (m == 0) return;
    for (std::size_t i = 0; i < m; ++i) {
        if (!std::isfinite(grid[i])) throw std::invalid_argument("grid must be finite");
    }
    if (m == 1) return;
    const double span = grid[m - 1] - grid[0];
    if (!(span > 0)) throw std::invalid_argument("grid must be increasing");
    const double dx = span / static_cast<double>(m - 1);
    const double tol = 1e-6 * dx;
    for (std::size_t i = 0; i < m; ++i) {
        const double expect = grid[0] + dx * static_cast<double>(i);
        if (std::fabs(grid[i] - expect) > tol) {
            throw std::invalid_argument("grid must be uniform and increasing");
        }
    }
}

// Direct, truncated sums of the rows [b, e) selected by `pick` into acc (m values).
template <class Pick>
void direct_rows(const double* x, const double* w, std::size_t b, std::size_t e,
                 const double* grid, std::size_t m, double h, Pick pick, double* acc) {
    const double g0 = grid[0];
    const double dx = m > 1 ? (grid[m - 1] - g0) / static_cast<double>(m - 1) : 0.0;
    const double reach = kCut * h;
    for (std::size_t i = b; i < e; ++i) {
        if (!usable(x, w, i) || !pick(x[i])) continue;
        const double wi = w ? w[i] : 1.0;
        if (wi == 0.0) continue;
        std::size_t j0 = 0, j1 = m;  // [j0, j1)
        if (m > 1) {
            const double lo = std::ceil((x[i] - reach - g0) / dx);
            const double hi = std::floor((x[i] + reach - g0) / dx);
            if (hi < 0 || lo > static_cast<double>(m - 1)) continue;
            j0 = static_cast<std::size_t>(std::max(0.0, lo));
            j1 = static_cast<std::size_t>(std::min(static_cast<double>(m - 1), hi)) + 1;
        }
        for (std::size_t j = j0; j < j1; ++j) {
            const double z = (grid[j] - x[i]) / h;
            acc[j] += wi * std::exp(-0.5 * z * z);
        }
    }
}

}  // namespace

void kde_grid(const double* x, std::size_t n, const double* grid, std::size_t m,
              double bandwidth, const double* weights, double* out) {
    if (!(std::isfinite(bandwidth) && bandwidth > 0)) {
        throw std::invalid_argument("bandwidth must be a positive finite number");
    }
    check_grid(grid, m);
    if (weights) {
        for (std::size_t i = 0; i < n; ++i) {
            if (weights[i] < 0) throw std::invalid_argument("weights must be non-negative");
        }
    }
    if (m == 0) return;
    const double h = bandwidth;

    // total weight of the usable rows
    const std::size_t wchunks = chunk_count(n, 1 << 16);
    std::vector<double> wsum(wchunks, 0.0);
    parallel_chunks(n, wchunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        double s = 0.0;
        for (std::size_t i = b; i < e; ++i) {
            if (usable(x, weights, i)) s += weights ? weights[i] : 1.0;
        }
        wsum[c] = s;
    });
    double total = 0.0;
    for (double s : wsum) total += s;
    std::fill(out, out + m, 0.0);
    if (!(total > 0)) {
        std::fill(out, out + m, std::nan(""));
        return;
    }

    const double g0 = grid[0];
    const double glast = grid[m - 1];
    const double dx = m > 1 ? (glast - g0) / static_cast<double>(m - 1) : 0.0;
    std::size_t r = 1;
    bool binned = m > 1;
    if (binned) {
        const double want = std::ceil(dx * kCellsPerBandwidth / h);
        if (want > static_cast<double>(kMaxFine)) {
            binned = false;
        } else {
            r = std::max<std::size_t>(1, static_cast<std::size_t>(want));
            if ((m - 1) * r + 1 > kMaxFine) binned = false;
        }
    }

    // rows summed directly: all of them without binning, else those outside the span
    auto outside = [&](double v) { return !binned || v < g0 || v > glast; };
    const std::size_t dchunks = chunk_count(n, 1 << 14);
    std::vector<std::vector<double>> dacc(dchunks, std::vector<double>());
    parallel_chunks(n, dchunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        dacc[c].assign(m, 0.0);
        direct_rows(x, weights, b, e, grid, m, h, outside, dacc[c].data());
    });
    for (const auto& a : dacc) {
        for (std::size_t j = 0; j < m; ++j) out[j] += a[j];
    }

    if (binned) {
        const std::size_t M = (m - 1) * r + 1;
        const double dxf = dx / static_cast<double>(r);
        const std::size_t bchunks = chunk_count(n, std::max<std::size_t>(1 << 15, M));
        std::vector<std::vector<double>> bins(bchunks);
        parallel_chunks(n, bchunks, [&](std::size_t c, std::size_t b, std::size_t e) {
            std::vector<double>& cb = bins[c];
            cb.assign(M, 0.0);
            for (std::size_t i = b; i < e; ++i) {
                if (!usable(x, weights, i)) continue;
                const double v = x[i];
                if (v < g0 || v > glast) continue;
                const double wi = weights ? weights[i] : 1.0;
                double t = (v - g0) / dxf;
                std::size_t j = static_cast<std::size_t>(t);
                if (j >= M - 1) j = M - 2;
                const double f = t - static_cast<double>(j);
                cb[j] += wi * (1.0 - f);
                cb[j + 1] += wi * f;
            }
        });
        std::vector<double>& c0 = bins[0];
        for (std::size_t c = 1; c < bins.size(); ++c) {
            for (std::size_t j = 0; j < M; ++j) c0[j] += bins[c][j];
        }
        const std::size_t L = std::min<std::size_t>(
            M - 1, static_cast<std::size_t>(std::ceil(kCut * h / dxf)));
        std::vector<double> kern(L + 1);
        for (std::size_t k = 0; k <= L; ++k) {
            const double z = static_cast<double>(k) * dxf / h;
            kern[k] = std::exp(-0.5 * z * z);
        }
        parallel_for(m, [&](std::size_t i) {
            const std::size_t I = i * r;
            const std::size_t lo = I >= L ? I - L : 0;
            const std::size_t hi = std::min(M - 1, I + L);
            double s = 0.0;
            for (std::size_t j = lo; j <= hi; ++j) {
                s += c0[j] * kern[j > I ? j - I : I - j];
            }
            out[i] += s;
        }, std::max<std::size_t>(1, 4096 / (2 * L + 1)));
    }

    const double scale = kInvSqrt2Pi / (h * total);
    for (std::size_t j = 0; j < m; ++j) out[j] *= scale;
}

}  // namespace qx
