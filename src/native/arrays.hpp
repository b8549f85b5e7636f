// Checks at the Python boundary: every kernel receives plain, contiguous C++ spans.
//
// Arrays come in as untyped nanobind ndarrays so that a wrong dtype, rank or layout
// gets a clear Python error naming the argument, instead of nanobind's generic
// "incompatible function arguments".  Accepted arrays are used in place (no copy).
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "parallel.hpp"
#include "scratch.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <mutex>
#include <unordered_map>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qx::py {

namespace nb = nanobind;

// Read-only arrays (pandas column views, frozen arrays) are accepted: kernels only read
// their inputs, and outputs are always fresh arrays from make_out.
using AnyArray = nb::ndarray<nb::numpy, nb::ro, nb::device::cpu>;

template <class T>
const char* dtype_name();
template <> inline const char* dtype_name<double>() { return "float64"; }
template <> inline const char* dtype_name<float>() { return "float32"; }
template <> inline const char* dtype_name<std::int64_t>() { return "int64"; }
template <> inline const char* dtype_name<std::int32_t>() { return "int32"; }
template <> inline const char* dtype_name<std::uint8_t>() { return "uint8"; }
template <> inline const char* dtype_name<std::uint32_t>() { return "uint32"; }
template <> inline const char* dtype_name<std::int8_t>() { return "int8"; }
template <> inline const char* dtype_name<std::int16_t>() { return "int16"; }

inline std::string describe(const AnyArray& a) {
    const nb::dlpack::dtype d = a.dtype();
    const char* kind = d.code == (uint8_t)nb::dlpack::dtype_code::Int     ? "int"
                       : d.code == (uint8_t)nb::dlpack::dtype_code::UInt  ? "uint"
                       : d.code == (uint8_t)nb::dlpack::dtype_code::Float ? "float"
                       : d.code == (uint8_t)nb::dlpack::dtype_code::Bool  ? "bool"
                                                                          : "other";
    return std::string(kind) + std::to_string(d.bits) + " with " + std::to_string(a.ndim()) +
           " dimension(s)";
}

inline bool c_contiguous(const AnyArray& a) {
    // An array without elements has no layout (NumPy gives it zero strides).
    if (a.size() == 0) return true;
    std::int64_t expected = 1;
    for (std::size_t i = a.ndim(); i-- > 0;) {
        if (a.shape(i) > 1 && a.stride(i) != expected) return false;
        expected *= static_cast<std::int64_t>(a.shape(i));
    }
    return true;
}

// NumPy allows arrays whose data is not aligned for their type (np.frombuffer at an odd
// offset, fields of packed records); the kernels read typed values, so such an array is
// copied (bytewise, in C order) to fresh memory first.  `data` is what to read, `strides`
// (in elements) go with it, `owner` keeps the copy when one was made.
struct Aligned {
    const void* data = nullptr;
    std::vector<std::int64_t> strides;
    std::shared_ptr<void> owner;
};

inline Aligned aligned(const AnyArray& a) {
    const std::size_t item = std::max<std::size_t>(1, (a.dtype().bits + 7) / 8);
    Aligned out;
    out.data = a.data();
    for (std::size_t i = 0; i < a.ndim(); ++i) out.strides.push_back(a.stride(i));
    if (reinterpret_cast<std::uintptr_t>(a.data()) % item == 0 || a.size() == 0) return out;
    void* copy = std::malloc(a.size() * item);
    if (!copy) throw std::bad_alloc();
    out.owner = std::shared_ptr<void>(copy, [](void* p) { std::free(p); });
    const char* src = static_cast<const char*>(a.data());
    char* dst = static_cast<char*>(copy);
    // every element in C order, its byte offset from the strides
    const std::size_t nd = a.ndim();
    std::vector<std::size_t> at(nd, 0);
    for (std::size_t k = 0, total = a.size(); k < total; ++k) {
        std::int64_t off = 0;
        for (std::size_t i = 0; i < nd; ++i) off += static_cast<std::int64_t>(at[i]) * a.stride(i);
        std::memcpy(dst + k * item, src + off * static_cast<std::int64_t>(item), item);
        for (std::size_t i = nd; i-- > 0;) {
            if (++at[i] < a.shape(i)) break;
            at[i] = 0;
        }
    }
    std::int64_t s = 1;
    for (std::size_t i = nd; i-- > 0;) {
        out.strides[i] = s;
        s *= static_cast<std::int64_t>(a.shape(i));
    }
    out.data = copy;
    return out;
}

// A checked view of an ndarray argument.
template <class T>
struct View {
    const T* data = nullptr;
    std::vector<std::size_t> shape;
    std::shared_ptr<void> owner;  // an aligned copy of a misaligned array
    std::size_t size() const {
        std::size_t s = 1;
        for (auto d : shape) s *= d;
        return s;
    }
    std::size_t rows() const { return shape.empty() ? 0 : shape[0]; }
    std::size_t cols() const { return shape.size() < 2 ? 1 : shape[1]; }
};

template <class T>
View<T> view(const AnyArray& a, const char* name, std::size_t ndim) {
    if (a.dtype() != nb::dtype<T>() || a.ndim() != ndim) {
        throw nb::type_error((std::string(name) + ": expected a " + std::to_string(ndim) + "-D " +
                              dtype_name<T>() + " array, got " + describe(a))
                                 .c_str());
    }
    if (!c_contiguous(a)) {
        throw nb::value_error((std::string(name) + ": expected a C-contiguous array").c_str());
    }
    View<T> v;
    Aligned al = aligned(a);
    v.data = static_cast<const T*>(al.data);
    v.owner = std::move(al.owner);
    for (std::size_t i = 0; i < ndim; ++i) v.shape.push_back(a.shape(i));
    return v;
}

// A private copy of an index (or code) array, for what is checked and then read again: the
// caller's array may be written by another thread meanwhile (NumPy writes without the GIL),
// and an index checked in one read must be the index used in the next.
template <class T>
View<T> private_copy(View<T> v) {
    // never an empty buffer: a null data pointer means "none given" to some callers
    auto copy = std::make_shared<std::vector<T>>(std::max<std::size_t>(1, v.size()));
    std::copy(v.data, v.data + v.size(), copy->begin());
    v.data = copy->data();
    v.owner = std::move(copy);
    return v;
}

template <class T>
std::optional<View<T>> optional_view(const std::optional<AnyArray>& a, const char* name,
                                     std::size_t ndim) {
    if (!a) return std::nullopt;
    return view<T>(*a, name, ndim);
}

inline void check_length(std::size_t got, std::size_t want, const char* name, const char* ref) {
    if (got != want) {
        throw nb::value_error((std::string(name) + " has length " + std::to_string(got) + " but " +
                               ref + " has length " + std::to_string(want))
                                  .c_str());
    }
}

// The checked views of the arrays of a list argument, each holding its aligned copy when the
// array is misaligned: the kernel reads pointers() (or a view's data), so the list must live
// for the whole call, the kernel's run included.  Every binding that takes a list of arrays
// keeps its views here, never a bare data pointer of a view that goes out of scope.
template <class T>
class ViewList {
public:
    ViewList() = default;
    // Views of every array of `arrays` (T, `ndim` dimensions), each of `rows` rows when given.
    ViewList(const std::vector<AnyArray>& arrays, const char* name, std::size_t ndim,
             std::optional<std::size_t> rows = std::nullopt, const char* ref = nullptr) {
        views_.reserve(arrays.size());
        data_.reserve(arrays.size());
        for (const AnyArray& a : arrays) {
            const View<T>& v = add(a, name, ndim);
            if (rows) check_length(v.rows(), *rows, name, ref);
        }
    }
    ViewList(const ViewList&) = delete;
    ViewList& operator=(const ViewList&) = delete;
    ViewList(ViewList&&) = default;
    ViewList& operator=(ViewList&&) = default;

    // A view of one more array, kept with the others.
    const View<T>& add(const AnyArray& a, const char* name, std::size_t ndim) {
        return add(view<T>(a, name, ndim));
    }
    const View<T>& add(View<T> v) {
        data_.push_back(v.data);
        views_.push_back(std::make_unique<View<T>>(std::move(v)));
        return *views_.back();
    }

    std::size_t size() const { return views_.size(); }
    const View<T>& operator[](std::size_t j) const { return *views_[j]; }
    // the data of every view, in order (what a kernel taking T* const* reads)
    const T* const* pointers() const { return data_.data(); }
    const std::vector<const T*>& data() const { return data_; }

private:
    std::vector<std::unique_ptr<View<T>>> views_;  // (a reference from add stays valid)
    std::vector<const T*> data_;
};

// Sizes computed from the caller's numbers, checked: a product or sum past the address
// space is an error, never a wrapped (small) buffer.
inline std::size_t checked_sum(std::size_t a, std::size_t b, const char* what) {
    if (b > SIZE_MAX / 2 - std::min(a, SIZE_MAX / 2)) {
        throw nb::value_error((std::string(what) + " are too many").c_str());
    }
    return a + b;
}

inline std::size_t checked_bytes(std::initializer_list<std::size_t> shape, std::size_t item) {
    std::size_t n = item;
    for (auto d : shape) {
        if (d != 0 && n > (SIZE_MAX / 2) / d) {
            std::string dims;
            for (auto e : shape) dims += (dims.empty() ? "" : ", ") + std::to_string(e);
            throw nb::value_error(("array is too big: shape (" + dims + ") of " + std::to_string(item) +
                                   "-byte items exceeds the address space")
                                      .c_str());
        }
        n *= d;
    }
    return n;
}

// A fresh NumPy array that owns its buffer: zero-filled, or (`zeroed` false) left for the
// kernel to fill in full, which then first touches its pages on the threads that fill it.
template <class T>
struct Out {
    T* data;
    nb::ndarray<nb::numpy, T> array;
};

// The capacities of the cached blocks that outputs own, for their release.
inline std::mutex& outputs_mutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
inline std::unordered_map<void*, std::size_t>& output_blocks() {
    static auto* blocks = new std::unordered_map<void*, std::size_t>();
    return *blocks;
}
inline void remember_output(void* p, std::size_t capacity) {
    std::lock_guard<std::mutex> lock(outputs_mutex());
    output_blocks()[p] = capacity;
}
inline void release_output(void* p) noexcept {
    std::size_t capacity = 0;
    {
        std::lock_guard<std::mutex> lock(outputs_mutex());
        auto it = output_blocks().find(p);
        if (it != output_blocks().end()) {
            capacity = it->second;
            output_blocks().erase(it);
        }
    }
    if (capacity) {
        return_block(p, capacity);
    } else {
        std::free(p);
    }
}

template <class T>
Out<T> make_out(std::initializer_list<std::size_t> shape, bool zeroed = true) {
    static_assert(std::is_trivially_copyable<T>::value, "outputs are arrays of plain numbers");
    const std::size_t n = std::max<std::size_t>(1, checked_bytes(shape, sizeof(T)) / sizeof(T));
    T* buf = nullptr;
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kCachedBytes && bytes <= kKeptBytes) {
        // A large buffer from the block cache (its pages faulted in by an earlier output
        // already) or fresh, on huge pages where they pay (scratch.hpp); it goes back to the
        // cache when the array is freed.  A larger one would not be kept: it takes plain
        // pages, since asking the system for hundreds of huge pages at once can stall for
        // as long as it takes to free them (compaction), far longer than faulting in the
        // plain ones.
        std::size_t capacity = 0;
        buf = static_cast<T*>(cached_block(bytes, capacity));
        if (buf) {
            if (zeroed) std::memset(static_cast<void*>(buf), 0, bytes);
            nb::capsule owner(buf, [](void* p) noexcept { release_output(p); });
            remember_output(buf, capacity);
            std::vector<std::size_t> dims(shape);
            return {buf, nb::ndarray<nb::numpy, T>(buf, dims.size(), dims.data(), owner)};
        }
    }
    // calloc: a zeroed buffer of fresh pages is touched only where written
    if (!buf) buf = static_cast<T*>(zeroed ? std::calloc(n, sizeof(T)) : std::malloc(n * sizeof(T)));
    if (!buf) throw std::bad_alloc();
    nb::capsule owner(buf, [](void* p) noexcept { std::free(p); });
    std::vector<std::size_t> dims(shape);
    return {buf, nb::ndarray<nb::numpy, T>(buf, dims.size(), dims.data(), owner)};
}

// Runs `fn` (one kernel call over `items` items, the GIL released) under the kernel's measured
// choice of its one-thread or many-thread path (PathChoice): on one thread where that has been
// measured faster on this machine, its time recorded.
template <class Fn>
void measured(PathChoice& choice, std::size_t items, Fn&& fn) {
    MeasuredCall call(choice, items);
    fn();
    call.done();
}

// A fresh 1-D NumPy array holding a copy of `values`.
template <class T>
nb::ndarray<nb::numpy, T> to_array(const std::vector<T>& values) {
    auto out = make_out<T>({values.size()});
    std::copy(values.begin(), values.end(), out.data);
    return out.array;
}

}  // namespace qx::py
