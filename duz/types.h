// Basic types of the kit: handles into record pools, addresses, fixed-width integers.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint64_t ADDRINT;
typedef int64_t ADDRDELTA;
typedef uint32_t USIZE;
typedef UINT32 THREADID;

// A handle: a signed 32-bit index into the record pool of kind K. 0 is the invalid handle and
// the nil link of every list; no pool hands out 0.
template <int K>
class INDEX {
  public:
    constexpr INDEX() : q_(0) {}
    constexpr explicit INDEX(INT32 q) : q_(q) {}
    constexpr INT32 index() const { return q_; }
    constexpr INT32 q() const { return q_; }
    static constexpr INDEX Invalid() { return INDEX(0); }
    constexpr bool is_valid() const { return q_ != 0; }
    constexpr bool operator==(const INDEX&) const = default;
    constexpr auto operator<=>(const INDEX&) const = default;

  private:
    INT32 q_;
};

template <int K>
struct std::hash<INDEX<K>> {
    size_t operator()(INDEX<K> h) const noexcept { return std::hash<INT32>()(h.index()); }
};

typedef INDEX<0> APP;
typedef INDEX<1> IMG;
typedef INDEX<2> SEC;
typedef INDEX<3> RTN;
typedef INDEX<4> BBL;
typedef INDEX<6> INS;
typedef INDEX<9> SYM;
typedef INDEX<10> EXT;

// An original address, as the ELF file gives it (unsigned 64-bit).
template <int K>
struct ADDR {
    UINT64 value;
};
