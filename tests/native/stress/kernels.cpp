// ThreadSanitizer stress of the grouped-count kernels (groups.cpp, lanes.cpp) on the worker pool.
//
//   kernels   several callers at once run the fairness and confusion kernels on many threads
//             (past the size where a kernel times its paths and may take the one-thread one)
//             while another thread changes the thread limit; every result must be the one the
//             kernel gives on one thread (bit for bit: these kernels' results do not depend on
//             the thread count)
//
// Built with -fsanitize=thread by `make tsan` together with the kernels' sources.  Exits 0
// when every check holds.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "groups.hpp"
#include "checks.hpp"
#include "parallel.hpp"

namespace {

using stress::check;
using stress::failures;

// Compares bit patterns, not values: two NaNs with the same bits match, while 0.0 and -0.0 do not.
// The size test comes first because memcmp reads a.size() doubles from both buffers.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// wp points into the buffers of w, so a copied Inputs would still refer to the weights of the
// object it came from. Keep the original alive and leave w unchanged while wp is in use.
struct Inputs {
    std::size_t n = 0, groups = 0, k = 3;
    std::vector<std::int64_t> codes, pred_i, label_i;
    std::vector<double> pred, label, score;
    std::vector<std::vector<double>> w;
    std::vector<const double*> wp;
};

// The fixed seed and the fixed order of draws give the same data for the same n and groups. groups
// must be at least 1, as codes are drawn from 0 to groups - 1.
Inputs make_inputs(std::size_t n, std::size_t groups) {
    Inputs in;
    in.n = n;
    in.groups = groups;
    std::mt19937_64 rng(51);
    std::uniform_int_distribution<std::int64_t> code(0, static_cast<std::int64_t>(groups) - 1), bit(0, 1);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit;
    for (std::size_t i = 0; i < n; ++i) {
        in.codes.push_back(code(rng));
        in.pred_i.push_back(bit(rng));
        in.label_i.push_back(bit(rng));
        // The floating columns repeat the integer ones, so both code_counts_two overloads get the
        // same zeros and ones.
        in.pred.push_back(static_cast<double>(in.pred_i.back()));
        in.label.push_back(static_cast<double>(in.label_i.back()));
        in.score.push_back(normal(rng));
    }
    in.w.assign(in.k, std::vector<double>(n));
    for (auto& v : in.w) {
        for (auto& x : v) x = unit(rng);
    }
    // Pointers are taken only after every column has its full length, since growing a column could
    // move its buffer.
    for (auto& v : in.w) in.wp.push_back(v.data());
    return in;
}

// Every kernel's outputs, one after the other, as doubles.
std::vector<double> run_all(const Inputs& in) {
    const std::size_t g = in.groups, k = in.k, n = in.n;
    // The length depends only on g and k, so runs on the same inputs line up element by element:
    // 26 * g + 65 values for k = 3, which is 325 for 10 groups.
    std::vector<double> all;
    auto put = [&](const double* p, std::size_t m) { all.insert(all.end(), p, p + m); };
    auto put_ints = [&](const std::int64_t* p, std::size_t m) {
        // Counts convert to double exactly up to 2^53, so comparing bits still compares the
        // counts.
        for (std::size_t i = 0; i < m; ++i) all.push_back(static_cast<double>(p[i]));
    };
    {
        // code_counts_two, float64 and int64 labels, with the scores' spread
        for (int ints = 0; ints < 2; ++ints) {
            // One array holds the scalar counts of both outputs: slots 0 and 1 belong to c, slots
            // 2 and 3 to s.
            std::vector<std::int64_t> rows_c(g), rows_s(g), counts(4, 0);
            std::vector<double> sum_c(g), cells_c(4 * g), sum_s(g), cells_s(4 * g), spread(2);
            qx::CodeCountsOut c{rows_c.data(), sum_c.data(), cells_c.data(), &counts[0], &counts[1]};
            qx::CodeCountsOut s{rows_s.data(), sum_s.data(), cells_s.data(), &counts[2], &counts[3], &spread[0],
                                &spread[1]};
            if (ints) {
                qx::code_counts_two(in.codes.data(), n, g, in.pred_i.data(), in.label_i.data(), in.score.data(), true,
                                    c, s);
            } else {
                qx::code_counts_two(in.codes.data(), n, g, in.pred.data(), in.label.data(), in.score.data(), true, c,
                                    s);
            }
            put_ints(rows_c.data(), g);
            put(sum_c.data(), g);
            put(cells_c.data(), 4 * g);
            put_ints(rows_s.data(), g);
            put(sum_s.data(), g);
            put(spread.data(), 2);
            put_ints(counts.data(), 4);
        }
    }
    {
        std::vector<std::int64_t> rows(g), counts(2, 0);
        std::vector<double> sum(g), cells(4 * g);
        qx::CodeCountsOut o{rows.data(), sum.data(), cells.data(), &counts[0], &counts[1]};
        qx::code_counts(in.codes.data(), n, g, in.pred.data(), in.label.data(), true, o);
        put_ints(rows.data(), g);
        put(sum.data(), g);
        put(cells.data(), 4 * g);
        put_ints(counts.data(), 2);
    }
    {
        std::vector<double> weight(k), sum(k), mean(1), m2(1);
        qx::weighted_sums(in.score.data(), n, in.wp.data(), k, true, {weight.data(), sum.data(), mean.data(), m2.data()});
        put(weight.data(), k);
        put(sum.data(), k);
        put(mean.data(), 1);
        put(m2.data(), 1);
    }
    {
        std::vector<double> tp(k), fp(k), fn(k), tn(k);
        std::vector<std::int64_t> invalid(1), nonfinite(k);
        qx::weighted_confusion(in.label.data(), in.pred.data(), n, in.wp.data(), k,
                               {tp.data(), fp.data(), fn.data(), tn.data(), invalid.data(), nonfinite.data()});
        for (auto* v : {&tp, &fp, &fn, &tn}) put(v->data(), k);
        put_ints(invalid.data(), 1);
        put_ints(nonfinite.data(), k);
    }
    {
        // fairness_sums of a real and an integer column with the cells
        qx::SumsColumn cols[2];
        cols[0].reals = in.score.data();
        cols[0].spread = true;
        cols[1].ints = in.pred_i.data();
        // Both columns share weight and sum: the first k entries are for column 0, the next k for
        // column 1. With k = 3, column 1 starts at index 3. Only column 0 asks for a spread, so
        // the second output passes null for mean and m2.
        std::vector<double> weight(2 * k), sum(2 * k), mean(2), m2(2), tp(k), fp(k), fn(k), tn(k);
        std::vector<std::int64_t> invalid(1), nonfinite(k);
        qx::WeightedSumsOut sums[2] = {{weight.data(), sum.data(), mean.data(), m2.data()},
                                       {weight.data() + k, sum.data() + k, nullptr, nullptr}};
        qx::WeightedConfusionOut cells{tp.data(), fp.data(), fn.data(), tn.data(), invalid.data(), nonfinite.data()};
        qx::fairness_sums(cols, 2, in.label.data(), in.pred.data(), n, in.wp.data(), k, sums, &cells);
        put(weight.data(), 2 * k);
        put(sum.data(), 2 * k);
        put(mean.data(), 1);
        put(m2.data(), 1);
        for (auto* v : {&tp, &fp, &fn, &tn}) put(v->data(), k);
        put_ints(invalid.data(), 1);
    }
    {
        std::vector<double> tp(g, 0.0), fp(g, 0.0), fn(g, 0.0), tn(g, 0.0);
        qx::group_confusion(in.codes.data(), n, in.label.data(), in.pred.data(), in.wp[0],
                            static_cast<std::int64_t>(g), {tp.data(), fp.data(), fn.data(), tn.data()});
        for (auto* v : {&tp, &fp, &fn, &tn}) put(v->data(), g);
    }
    return all;
}

void stress_kernels() {
    const std::size_t n = 3 * qx::PathChoice::kMeasuredItems + 77;
    for (std::size_t groups : {std::size_t{10}, std::size_t{1000}}) {
        const Inputs in = make_inputs(n, groups);
        // The limit must be 1 while the reference is computed; on the second group size it also
        // undoes what the changer left behind.
        qx::set_max_threads(1);
        const std::vector<double> want = run_all(in);
        qx::set_max_threads(8);
        // One caller runs alone at a steady limit first, so a mismatch here does not involve
        // concurrent calls or a changing limit.
        check(same_bits(run_all(in), want), "8 threads: the one-thread results");
        std::vector<std::thread> callers;
        for (unsigned t = 0; t < 3; ++t) {
            // Callers share only the const inputs and the reference, since run_all allocates its
            // own outputs. Three callers of six rounds make 18 comparisons per group size.
            callers.emplace_back([&] {
                for (int r = 0; r < 6; ++r) check(same_bits(run_all(in), want), "a concurrent call: the one-thread results");
            });
        }
        std::thread changer([] {
            for (int r = 0; r < 50; ++r) {
                // The limit cycles through 2 to 8 and never returns to 1; the last round, r = 49,
                // leaves it at 2.
                qx::set_max_threads(2 + r % 7);
                std::this_thread::yield();
            }
        });
        // Both joins must happen within this iteration: the callers hold references to in and
        // want, and destroying a joinable std::thread terminates the program.
        for (auto& c : callers) c.join();
        changer.join();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "kernels") {
        stress_kernels();
    } else {
        std::fprintf(stderr, "usage: %s kernels\n", argv[0]);
        return 2;
    }
    // Read after stress_kernels has joined its threads, so the count is final. Any nonzero count
    // becomes status 1, while a wrong or absent argument has already returned 2.
    const int f = failures.load();
    std::printf("%s: %s\n", what.c_str(), f == 0 ? "ok" : "FAILED");
    return f == 0 ? 0 : 1;
}
