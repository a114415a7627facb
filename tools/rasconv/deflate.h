// A deflate coder for filtered PNG rows, in pieces that join into one stream.
//
// Each piece is coded on its own (so pieces can be coded side by side on
// several threads) yet reaches back into the 32 KiB before it, and ends on a
// byte boundary with an empty stored block: the pieces, laid end to end and
// closed by kDeflateEnd, are one deflate stream, the same bytes however many
// threads made them.
#ifndef RASCONV_DEFLATE_H
#define RASCONV_DEFLATE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace rasconv {

// How hard the matcher looks: 0 stores the bytes, 1 takes the first match a
// small hash gives (runs and repeated rows), 2 the first a larger hash of 6
// bytes gives (every position hashed), 3 to 5 follow hash chains with lazy
// matching (the longer matches drawings need).
constexpr int kDeflateEffortMin = 0;
constexpr int kDeflateEffortMax = 5;

// Codes data[0, size) as deflate blocks, none of them final, appended to
// *out. The `history` bytes before data (at most 32768; they must be
// readable) are the stream's bytes just before the piece, which matches may
// reach into. The piece ends with an empty stored block.
void deflatePiece(const uint8_t* data, size_t size, size_t history, int effort, std::vector<uint8_t>* out);

// The most bytes deflatePiece appends for a piece of size bytes.
size_t deflatePieceBound(size_t size);

// An empty final block: the bytes that close a stream of pieces.
constexpr uint8_t kDeflateEnd[2] = {0x03, 0x00};

}  // namespace rasconv

#endif  // RASCONV_DEFLATE_H
