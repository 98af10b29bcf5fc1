// Hand-built PNG files for the reader's tests: chunks with their CRCs, and zlib bombs whose rows are
// all zero, deflated in pieces at level 9 (the most a deflate stream expands).
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace png_files {

inline void Chunk(std::vector<unsigned char>* f, const char* type, const std::vector<unsigned char>& body) {
    const unsigned n = static_cast<unsigned>(body.size());
    const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                  static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    f->insert(f->end(), len, len + 4);
    std::vector<unsigned char> tb(type, type + 4);
    tb.insert(tb.end(), body.begin(), body.end());
    f->insert(f->end(), tb.begin(), tb.end());
    const uLong crc = crc32(0, tb.data(), static_cast<uInt>(tb.size()));
    for (int s = 24; s >= 0; s -= 8) f->push_back(static_cast<unsigned char>(crc >> s));
}

inline std::vector<unsigned char> Be32(unsigned v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

// A zlib stream of n zero bytes at level 9, made in pieces: the most a deflate stream expands.
inline std::vector<unsigned char> ZeroStream(size_t n) {
    z_stream z;
    memset(&z, 0, sizeof z);
    deflateInit(&z, 9);
    const std::vector<unsigned char> zeros(1 << 16, 0);
    std::vector<unsigned char> out;
    unsigned char buf[1 << 16];
    for (int flush = Z_NO_FLUSH; flush != Z_FINISH;) {
        const size_t piece = std::min(n, zeros.size());
        n -= piece;
        flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = const_cast<unsigned char*>(zeros.data());
        z.avail_in = static_cast<uInt>(piece);
        do {
            z.next_out = buf;
            z.avail_out = sizeof buf;
            deflate(&z, flush);
            out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// Signature, IHDR, the given chunks, one IDAT holding idat, IEND.
inline std::vector<unsigned char> RawPng(unsigned w, unsigned h, int depth, int colour,
                                         const std::vector<std::pair<const char*, std::vector<unsigned char>>>& chunks,
                                         const std::vector<unsigned char>& idat) {
    std::vector<unsigned char> f = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<unsigned char> ihdr = Be32(w);
    const std::vector<unsigned char> hh = Be32(h);
    ihdr.insert(ihdr.end(), hh.begin(), hh.end());
    ihdr.insert(ihdr.end(), {static_cast<unsigned char>(depth), static_cast<unsigned char>(colour), 0, 0, 0});
    Chunk(&f, "IHDR", ihdr);
    for (const auto& c : chunks) Chunk(&f, c.first, c.second);
    Chunk(&f, "IDAT", idat);
    Chunk(&f, "IEND", {});
    return f;
}

// A zlib bomb: w x h whose rows are all zero, each with its filter byte.
inline std::vector<unsigned char> BombPng(
    unsigned w, unsigned h, int depth, int colour,
    const std::vector<std::pair<const char*, std::vector<unsigned char>>>& chunks = {}) {
    const size_t row = (static_cast<size_t>(w) * depth * (colour == 6 ? 4 : colour == 2 ? 3 : 1) + 7) / 8 + 1;
    return RawPng(w, h, depth, colour, chunks, ZeroStream(row * h));
}

}  // namespace png_files
