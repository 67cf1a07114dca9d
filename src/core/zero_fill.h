// Small records of a fixed size zeroed with vector stores written out. The
// compiler turns memset, and a loop of such stores, into a string store, whose
// start-up costs more than the stores themselves and whose bytes the loads
// right after it cannot take from the store buffer.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace quorvelin {

namespace zerofill {
template <size_t... At>
inline void storeVectors(uint8_t* bytes, std::index_sequence<At...>) {
    const __m128i zero = _mm_setzero_si128();
    (_mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 16 * At), zero), ...);
}
}  // namespace zerofill

template <size_t Bytes>
inline void zeroFill(void* record) {
    static_assert(Bytes % 8 == 0, "cleared in 16- and 8-byte stores");
    auto* bytes = static_cast<uint8_t*>(record);
    zerofill::storeVectors(bytes, std::make_index_sequence<Bytes / 16>{});
    if constexpr (Bytes % 16 != 0) _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + Bytes - 8), _mm_setzero_si128());
}

}  // namespace quorvelin
