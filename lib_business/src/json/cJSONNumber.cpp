// Reading the numbers of the JSON tree: a number's text becomes an integer item (every integer
// that fits in 64 bits exactly) or a double item (the nearest double, by a fast path over a table
// of powers of five, else the general conversion).
#include "cJSONNumber.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "cJSONInternal.h"

namespace cjson_internal {

namespace {

// 5^q for q in [kMinPow5, kMaxPow5] as a 128-bit number T with its top bit set and a binary
// exponent e, so that 5^q is T * 2^e: exactly for 0 <= q <= 55, else T is rounded down.
constexpr int kMinPow5 = -342;
constexpr int kMaxPow5 = 308;

struct Pow5 {
    uint64_t hi, lo;
    int exp2;
};

class Pow5Table {
public:
    Pow5Table() {
        // Exact powers of five as little-endian 64-bit limbs (5^342 needs 795 bits).
        std::vector<uint64_t> power{1};
        for (int k = 0; k <= -kMinPow5; ++k) {
            if (k) multiplyBy5(power);
            int bits = bitLength(power);
            if (k <= kMaxPow5) entries_[k - kMinPow5] = top128(power, bits);
            if (k) entries_[-k - kMinPow5] = reciprocal(power, bits);
        }
    }
    const Pow5& operator[](int q) const { return entries_[q - kMinPow5]; }

private:
    static void multiplyBy5(std::vector<uint64_t>& n) {
        unsigned __int128 carry = 0;
        for (uint64_t& limb : n) {
            unsigned __int128 v = static_cast<unsigned __int128>(limb) * 5 + carry;
            limb = static_cast<uint64_t>(v);
            carry = v >> 64;
        }
        if (carry) n.push_back(static_cast<uint64_t>(carry));
    }
    static int bitLength(const std::vector<uint64_t>& n) {
        return static_cast<int>(64 * n.size()) - __builtin_clzll(n.back());
    }
    static bool bit(const std::vector<uint64_t>& n, int i) {
        return i >= 0 && (n[static_cast<size_t>(i / 64)] >> (i % 64)) & 1;
    }
    // The top 128 bits of n (rounded down): n = T * 2^(bits - 128).
    static Pow5 top128(const std::vector<uint64_t>& n, int bits) {
        Pow5 e{0, 0, bits - 128};
        for (int i = 0; i < 128; ++i) {
            uint64_t b = bit(n, bits - 1 - i) ? 1 : 0;
            if (i < 64) {
                e.hi |= b << (63 - i);
            } else {
                e.lo |= b << (127 - i);
            }
        }
        return e;
    }
    // floor(2^(bits + 127) / n) by long division: 1/n = T * 2^-(bits + 127), rounded down.
    static Pow5 reciprocal(const std::vector<uint64_t>& n, int bits) {
        std::vector<uint64_t> rem(n.size() + 1, 0);
        rem[static_cast<size_t>((bits - 1) / 64)] = uint64_t{1} << ((bits - 1) % 64);  // 2^(bits-1) < n
        Pow5 e{0, 0, -(bits + 127)};
        for (int i = 0; i < 128; ++i) {
            uint64_t top = 0;
            for (uint64_t& limb : rem) {  // rem *= 2
                uint64_t next = limb >> 63;
                limb = (limb << 1) | top;
                top = next;
            }
            if (!less(rem, n)) {
                subtract(rem, n);
                if (i < 64) {
                    e.hi |= uint64_t{1} << (63 - i);
                } else {
                    e.lo |= uint64_t{1} << (127 - i);
                }
            }
        }
        return e;
    }
    static bool less(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
        for (size_t i = a.size(); i-- > 0;) {
            uint64_t bi = i < b.size() ? b[i] : 0;
            if (a[i] != bi) return a[i] < bi;
        }
        return false;
    }
    static void subtract(std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
        uint64_t borrow = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            uint64_t bi = i < b.size() ? b[i] : 0;
            uint64_t d = a[i] - bi - borrow;
            borrow = (a[i] < bi || (a[i] == bi && borrow)) ? 1 : 0;
            a[i] = d;
        }
    }

    Pow5 entries_[kMaxPow5 - kMinPow5 + 1];
};

const Pow5Table& pow5Table() {
    static const Pow5Table table;
    return table;
}

// w * 10^q (w > 0, at most 19 digits) rounded to the nearest double, from a 128-bit
// approximation of 5^q. False when the approximation cannot decide the rounding (a value within
// the approximation's error of a halfway point) or the value is subnormal: the caller then uses
// the general conversion.
bool nearestDouble(uint64_t w, int64_t q, bool negative, double& out) {
    static const double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (w <= (uint64_t{1} << 53) && q >= -22 && q <= 22) {
        // Both operands are exact doubles, so the one rounding of the operation is the nearest.
        double d = static_cast<double>(w);
        d = q < 0 ? d / kExact[-q] : d * kExact[q];
        out = negative ? -d : d;
        return true;
    }
    if (q < kMinPow5 || q > kMaxPow5) return false;
    const Pow5& t = pow5Table()[static_cast<int>(q)];
    int lz = __builtin_clzll(w);
    uint64_t wn = w << lz;
    // The 192-bit product P = wn * T in three limbs.
    unsigned __int128 low = static_cast<unsigned __int128>(wn) * t.lo;
    unsigned __int128 high = static_cast<unsigned __int128>(wn) * t.hi;
    unsigned __int128 mid = (low >> 64) + static_cast<uint64_t>(high);
    uint64_t p0 = static_cast<uint64_t>(low);
    uint64_t p1 = static_cast<uint64_t>(mid);
    uint64_t p2 = static_cast<uint64_t>(high >> 64) + static_cast<uint64_t>(mid >> 64);
    int upper = static_cast<int>(p2 >> 63);  // P's top bit is bit 190 + upper
    int shift = upper + 10;                  // p2 >> shift keeps 53 bits
    uint64_t mantissa = p2 >> shift;
    bool roundBit = (p2 >> (shift - 1)) & 1;
    uint64_t stickyMask = (uint64_t{1} << (shift - 1)) - 1;
    uint64_t sticky = p2 & stickyMask;
    bool up;
    if (q >= 0 && q <= 55) {
        // P is exact: round half to even.
        bool rest = sticky || p1 || p0;
        up = roundBit && (rest || (mantissa & 1));
    } else {
        // The exact product is P plus less than 2^64: unless that can carry into the rounding
        // bit, the bits below it are not all zero and the rounding bit decides.
        if (sticky == stickyMask && p1 == UINT64_MAX) return false;
        up = roundBit;
    }
    int64_t exponent = 190 + upper + t.exp2 + q - lz;  // of the leading bit
    mantissa += up ? 1 : 0;
    if (mantissa == (uint64_t{1} << 53)) {
        mantissa >>= 1;
        ++exponent;
    }
    if (exponent < -1022) return false;
    if (exponent > 1023) {
        out = negative ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    uint64_t bits = (static_cast<uint64_t>(exponent + 1023) << 52) | (mantissa & ((uint64_t{1} << 52) - 1));
    if (negative) bits |= uint64_t{1} << 63;
    memcpy(&out, &bits, sizeof out);
    return true;
}

// The general conversion, for long mantissas and the edges of the range. The digits are never
// gathered in a double: that loses precision, and a long mantissa or a large exponent would
// overflow it.
double textToDouble(const char* start, const char* end, bool negative, int64_t order) {
    double d = 0;
    auto res = std::from_chars(start, end, d);
    if (res.ec == std::errc::result_out_of_range) {
        // Beyond the double range: infinite when large, zero when small (never NaN).
        d = order > 0 ? HUGE_VAL : 0.0;
        if (negative) d = -d;
    } else if (res.ec != std::errc()) {
        d = negative ? -0.0 : 0.0;
    }
    return d;
}

}  // namespace

const char* parseNumber(cJSON* item, const char* p) {
    const char* start = p;
    bool negative = *p == '-';
    if (negative) ++p;
    if (*p == '0') ++p;
    // Integer digits: up to 19 always fit in 64 bits; longer runs are checked below.
    const char* intDigits = p;
    uint64_t exact = 0;
    if (*p >= '1' && *p <= '9') {
        do {
            exact = exact * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        } while (isDigit(*p));
    }
    size_t intCount = static_cast<size_t>(p - intDigits);
    bool fits = intCount <= 19;
    if (intCount == 20) {
        // Redo the twenty digits with an overflow check.
        uint64_t v = 0;
        fits = true;
        for (const char* q = intDigits; q != p && fits; ++q) {
            unsigned d = static_cast<unsigned>(*q - '0');
            if (v > (UINT64_MAX - d) / 10) {
                fits = false;
            } else {
                v = v * 10 + d;
            }
        }
    }
    bool fraction = false;
    // The significant digits (at most 19) and how many fraction digits they take in.
    uint64_t w = exact;
    int significant = static_cast<int>(intCount);
    bool truncated = intCount > 19;
    int64_t fractionTaken = 0;
    int64_t leadingFractionZeros = 0;
    if (*p == '.' && isDigit(p[1])) {
        fraction = true;
        ++p;
        if (!w) {
            const char* f = p;
            while (*p == '0') ++p;
            leadingFractionZeros = p - f;
            fractionTaken = leadingFractionZeros;
        }
        for (; isDigit(*p); ++p) {
            unsigned d = static_cast<unsigned>(*p - '0');
            if (significant < 19) {
                w = w * 10 + d;
                ++significant;
                ++fractionTaken;
            } else if (d) {
                truncated = true;
            }
        }
    }
    int64_t exponent = 0;
    // After a point without digits p stands on the point, so no exponent is read.
    if (*p == 'e' || *p == 'E') {
        ++p;
        bool exponentNegative = false;
        if (*p == '+') {
            ++p;
        } else if (*p == '-') {
            exponentNegative = true;
            ++p;
        }
        while (isDigit(*p)) {
            // Saturates far beyond any text's number of digits: such an exponent gives infinity or
            // zero whatever the mantissa.
            if (exponent < 1000000000000000) exponent = exponent * 10 + (*p - '0');
            ++p;
        }
        if (exponentNegative) exponent = -exponent;
    }
    item->sign = negative ? -1 : 1;
    if (!fraction && exponent == 0) {
        item->type = cJSON_Int;
        if (fits && (!negative || exact <= (uint64_t{1} << 63))) {
            // Every integer that fits in 64 bits is kept exactly.
            item->intValue = static_cast<int64_t>(negative ? uint64_t{0} - exact : exact);
            item->doubleValue = negative ? -static_cast<double>(exact) : static_cast<double>(exact);
        } else {
            // Beyond 64 bits the value clamps to the nearest end, so a larger text never reads
            // as a smaller value.
            item->intValue = negative ? INT64_MIN : static_cast<int64_t>(UINT64_MAX);
            item->doubleValue = textToDouble(start, p, negative, static_cast<int64_t>(intCount));
        }
        return p;
    }
    double d;
    if (!truncated && !w) {
        // A zero mantissa (or none, as in "-e5") is zero whatever the exponent.
        d = negative ? -0.0 : 0.0;
    } else if (truncated || !nearestDouble(w, exponent - fractionTaken, negative, d)) {
        // Decimal order of magnitude, only to tell overflow from underflow.
        int64_t order = (intCount ? static_cast<int64_t>(intCount) : -leadingFractionZeros) + exponent;
        d = textToDouble(start, p, negative, order);
    }
    item->type = cJSON_Double;
    item->doubleValue = d;
    item->intValue = clampToInt64(d);
    return p;
}

}  // namespace cjson_internal
