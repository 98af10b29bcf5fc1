// Hand-built JPEG-2000 files for the reader's budget tests: code streams of a main header and empty
// tile-parts (OpenJPEG decodes them to flat images at full cost), and JP2 boxes with palettes.
#pragma once

#include <cstdint>
#include <vector>

namespace jp2_files {

inline const std::vector<unsigned char> kJp2Magic = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
inline const std::vector<unsigned char> kJpcMagic = {0xFF, 0x4F, 0xFF, 0x51};

// A code stream of main header (SOC, SIZ, COD, QCD) and one empty tile-part per tile, 8-bit unsigned,
// components after the first sampled every `sub` pixels: OpenJPEG decodes it to a flat image.
inline std::vector<unsigned char> SizStream(uint32_t w, uint32_t h, uint32_t tile_w, uint32_t tile_h, unsigned comps,
                                            unsigned char sub = 1, unsigned levels = 5, unsigned tiles = 1) {
    std::vector<unsigned char> s = {0xFF, 0x4F, 0xFF, 0x51};
    auto be16 = [&s](unsigned v) {
        s.push_back(static_cast<unsigned char>(v >> 8));
        s.push_back(static_cast<unsigned char>(v));
    };
    auto be32 = [&](uint32_t v) {
        be16(v >> 16);
        be16(v & 0xFFFF);
    };
    be16(38 + 3 * comps);
    be16(0);
    for (uint32_t v : {w, h, 0u, 0u, tile_w, tile_h, 0u, 0u}) be32(v);
    be16(comps);
    for (unsigned k = 0; k < comps; ++k) {
        const unsigned char d = k ? sub : 1;
        s.insert(s.end(), {7, d, d});
    }
    const unsigned char cod[] = {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, static_cast<unsigned char>(levels), 4, 4, 0, 1};
    s.insert(s.end(), cod, cod + sizeof cod);  // 5/3 reversible
    const unsigned char qcd[] = {0xFF, 0x5C, 0,    19,   0x40, 0x48, 0x48, 0x48, 0x48, 0x48, 0x48,
                                 0x48, 0x48, 0x48, 0x48, 0x48, 0x48, 0x48, 0x48, 0x48, 0x48};
    s.insert(s.end(), qcd, qcd + sizeof qcd);
    const unsigned packets = comps * (levels + 1);  // one empty packet header byte each
    for (unsigned t = 0; t < tiles; ++t) {
        be16(0xFF90);
        be16(10);
        be16(t);
        be32(14 + packets);
        be16(1);
        be16(0xFF93);
        s.resize(s.size() + packets, 0);
    }
    be16(0xFFD9);
    return s;
}

// The same code stream with its main COD replaced, or (in_tile) a second COD in the first tile-part
// header: the given layers, code-blocks of 2^cb x 2^cb and, when precinct is not 0, precincts of that
// byte (log2 height << 4 | log2 width) at all six resolutions.
inline std::vector<unsigned char> WithCoding(std::vector<unsigned char> s, unsigned layers, unsigned char cb,
                                             unsigned char precinct, bool in_tile = false) {
    std::vector<unsigned char> cod = {0xFF,
                                      0x52,
                                      0,
                                      0,
                                      static_cast<unsigned char>(precinct ? 1 : 0),
                                      0,
                                      static_cast<unsigned char>(layers >> 8),
                                      static_cast<unsigned char>(layers),
                                      0,
                                      5,
                                      static_cast<unsigned char>(cb - 2),
                                      static_cast<unsigned char>(cb - 2),
                                      0,
                                      1};
    if (precinct) cod.insert(cod.end(), 6, precinct);
    cod[3] = static_cast<unsigned char>(cod.size() - 2);
    size_t at = 0;
    while (!(s[at] == 0xFF && s[at + 1] == (in_tile ? 0x93 : 0x52))) ++at;
    if (in_tile) {
        s.insert(s.begin() + static_cast<long>(at), cod.begin(), cod.end());
        // the tile-part's length grows by the segment
        size_t sot = at;
        while (!(s[sot] == 0xFF && s[sot + 1] == 0x90)) --sot;
        const uint32_t psot =
            ((uint32_t(s[sot + 6]) << 24) | (uint32_t(s[sot + 7]) << 16) | (uint32_t(s[sot + 8]) << 8) | s[sot + 9]) +
            static_cast<uint32_t>(cod.size());
        for (int k = 0; k < 4; ++k) s[sot + 6 + k] = static_cast<unsigned char>(psot >> (24 - 8 * k));
    } else {
        s.erase(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at) + 14);
        s.insert(s.begin() + static_cast<long>(at), cod.begin(), cod.end());
    }
    return s;
}

inline void PutBe(std::vector<unsigned char>* v, uint32_t x, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) v->push_back(static_cast<unsigned char>(x >> (8 * k)));
}

inline std::vector<unsigned char> JpBox(const char* type, const std::vector<unsigned char>& body) {
    std::vector<unsigned char> b;
    PutBe(&b, static_cast<uint32_t>(body.size() + 8), 4);
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The same code stream in the boxes of a JP2 file, with more boxes in its header after ihdr and colr.
inline std::vector<unsigned char> InJp2Boxes(const std::vector<unsigned char>& cs, uint32_t w, uint32_t h,
                                             const std::vector<unsigned char>& more = {}, unsigned comps = 1) {
    std::vector<unsigned char> ihdr, colr = {1, 0, 0};
    PutBe(&ihdr, h, 4);
    PutBe(&ihdr, w, 4);
    PutBe(&ihdr, comps, 2);
    ihdr.insert(ihdr.end(), {7, 7, 0, 0});
    PutBe(&colr, comps >= 3 || !more.empty() ? 16 : 17, 4);  // sRGB or grey
    std::vector<unsigned char> jp2h = JpBox("ihdr", ihdr), c = JpBox("colr", colr);
    jp2h.insert(jp2h.end(), c.begin(), c.end());
    jp2h.insert(jp2h.end(), more.begin(), more.end());
    std::vector<unsigned char> f = kJp2Magic;
    for (const auto& b :
         {JpBox("ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '}), JpBox("jp2h", jp2h), JpBox("jp2c", cs)})
        f.insert(f.end(), b.begin(), b.end());
    return f;
}

// A palette of 8-bit columns (entry k of column i: (k * 37 + i * 101) mod 256) and the cmap that maps
// column i to channel i, all from component 0 unless `last_from` names another for the last column.
inline uint8_t PaletteValue(unsigned k, unsigned i) { return static_cast<uint8_t>((k * 37 + i * 101) % 256); }

inline std::vector<unsigned char> PaletteBoxes(unsigned columns, unsigned entries, bool with_cmap = true,
                                               unsigned char last_from = 0) {
    std::vector<unsigned char> pclr, cmap;
    PutBe(&pclr, entries, 2);
    pclr.push_back(static_cast<unsigned char>(columns));
    pclr.insert(pclr.end(), columns, 7);
    for (unsigned k = 0; k < entries; ++k)
        for (unsigned i = 0; i < columns; ++i) pclr.push_back(PaletteValue(k, i));
    for (unsigned i = 0; i < columns; ++i)
        cmap.insert(cmap.end(), {0, static_cast<unsigned char>(i + 1 == columns ? last_from : 0), 1,
                                 static_cast<unsigned char>(i)});
    std::vector<unsigned char> b = JpBox("pclr", pclr);
    if (with_cmap) {
        const std::vector<unsigned char> m = JpBox("cmap", cmap);
        b.insert(b.end(), m.begin(), m.end());
    }
    return b;
}

}  // namespace jp2_files
