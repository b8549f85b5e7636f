// Numeric encoding of a feature matrix for the data tools: standardised numerical columns
// and ordinal codes of categorical columns.
//
// The matrix is row-major (n rows, m columns).  A numerical column is centred on the mean
// of its finite values and divided by their standard deviation (divisor n); a column
// without a finite value gets mean 0 and scale 1, a constant one (every finite value
// equal) that value and scale 1, and a scale of 0 becomes 1.  A categorical column is coded
// by the position of its value among the sorted distinct non-NaN values seen at fitting
// (-0.0 and 0.0 are one value); its fill code, given to NaN cells, is the most frequent
// code (the smallest one on ties; 0 when the column had no value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

struct PrepFit {
    std::vector<double> center;          // mean (numerical) or fill code (categorical), per column
    std::vector<double> scale;           // standard deviation (numerical) or 1, per column
    std::vector<double> cat_values;      // sorted categories of every categorical column, in column order
    std::vector<std::int64_t> cat_offsets;  // m + 1 offsets into cat_values (empty ranges for numerical columns)
};

// Fits the encoding of X; is_cat holds one flag per column.
PrepFit prep_fit(const double* X, std::size_t n, std::size_t m, const std::uint8_t* is_cat);

// Encodes X (n x m, laid out like the fitted matrix) into out (n x m, row-major).
// Numerical cells: (v - center) / scale, 0 for a non-finite v.  Categorical cells: the
// code of v, -1 for a value not seen at fitting, center (the fill code) for NaN.
void prep_transform(const double* X, std::size_t n, std::size_t m, const std::uint8_t* is_cat,
                    const double* center, const double* scale, const double* cat_values,
                    const std::int64_t* cat_offsets, double* out);

// Flags the rows of X (n x m, row-major) whose cells in the k listed columns are all
// finite: out[i] = 1 for such a row, else 0.
void finite_rows(const double* X, std::size_t n, std::size_t m, const std::int64_t* cols,
                 std::size_t k, std::uint8_t* out);

// One column of a table for gather_columns: `length` values of one element type, `stride`
// elements apart.
enum class ColumnType { f64, f32, i64, i32, i16, i8, u64, u32, u16, u8, boolean };
struct ColumnRef {
    const void* data;
    ColumnType type;
    std::size_t length;
    std::int64_t stride;
};

// out (m x p, row-major float64): out[i * p + j] = column j at row rows[i] (rows null: row
// i), converted to double as NumPy's astype(float64) converts it.  A row outside a column
// throws std::out_of_range before anything is written.
// out[i] = the position of column[rows[i]] among `categories` (the column's type, strictly
// ascending), NaN where it is none of them: NumPy's searchsorted and equality test.  A row
// outside the column throws std::out_of_range before anything is written.
void class_codes(const ColumnRef& column, const ColumnRef& categories, const std::int64_t* rows, std::size_t m,
                 double* out);

void gather_columns(const ColumnRef* columns, std::size_t p, const std::int64_t* rows, std::size_t m,
                    double* out);

}  // namespace qx
