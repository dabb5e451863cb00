// The Adler-32 checksum of zlib streams, as zlib's adler32() computes it,
// several times faster: the tool takes it over every byte that inventor
// writes, to find where the stream ended (stream_end.h).
#ifndef QVXINFLATE_ADLER32_H
#define QVXINFLATE_ADLER32_H

#include <cstddef>
#include <cstdint>

namespace qvxinflate {

// The Adler-32 of an empty run, where a checksum starts.
constexpr std::uint32_t kAdler32Start = 1;

// The checksum adler, of the bytes before, carried on over bytes[0, size).
std::uint32_t adler32Of(std::uint32_t adler, const unsigned char* bytes, std::size_t size);

} // namespace qvxinflate

#endif
