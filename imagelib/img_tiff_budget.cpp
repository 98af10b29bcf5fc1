// The decision of what a TIFF decode costs, before libtiff sizes anything.
#include "img_tiff_budget.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "img_buffer.h"
#include "img_jpeg_scan.h"
#include "qv_decode_budget.h"

namespace imgcodec {

namespace {

// The strips or tiles the directory lists, of every plane.
uint32_t UnitCount(TIFF* tif) { return TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif); }

// What the RGBA reader represents: up to 4 colour samples and a few extra ones, at most 16 bits each.
// Together with the pixel budget this bounds the bytes libtiff decodes for one image (16 a pixel).
constexpr uint16_t kMaxSamplesPerPixel = 8;
constexpr uint16_t kMaxBitsPerSample = 16;
// The strips or tiles of one plane may cover at most twice the pixel limit: every tiling with
// tiles of up to 1024 a side fits, tiles that overhang the image by nearly their whole size (and
// so decode up to four times its pixels) do not.
constexpr uint64_t kMaxUnitAreaFactor = 2;

// Reads the stream's bytes [offset, offset + n) through the client procs; libtiff seeks before each
// read of its own, so the position it is left at does not matter.
bool TiffReadAt(TIFF* tif, uint64_t offset, unsigned char* buf, size_t n) {
    const thandle_t h = TIFFClientdata(tif);
    if (TIFFGetSeekProc(tif)(h, offset, SEEK_SET) != offset) return false;
    return TIFFGetReadProc(tif)(h, buf, static_cast<tmsize_t>(n)) == static_cast<tmsize_t>(n);
}

// libjpeg's own tables beside its row buffers and coefficients (libtiff counts the same).
constexpr uint64_t kJpegStateBytes = 1 << 20;
// Bytes read first from a JPEG strip or tile: its tables and frame header, and the first scan's.
constexpr size_t kJpegHeadBytes = 4096;

// The strips' or tiles' data libtiff reads may total this many times the file (units may share data)...
constexpr uint64_t kMaxReadFileFactor = 4;
// ...or the raster's bytes, whichever is more: a few hundredths of a second of copying.
uint64_t MaxReadBytes(uint64_t file_size) {
    return std::max(kMaxReadFileFactor * file_size, qv::decode_raster_byte_limit());
}
// LZMA and WebP start a decoder for each strip or tile at some 15-30 us (liblzma maps and unmaps its
// dictionary): each unit holds a stream of at least these bytes of its own (xz's stream header and
// footer, block header and index of a block with data; WebP's RIFF, chunk and lossless headers), so
// units that share their data cannot multiply that work beyond what the file holds.
constexpr uint64_t kMinXzBytes = 48;
constexpr uint64_t kMinWebpBytes = 26;
// The prefix codes libwebp reads and builds for the Huffman groups of all WebP units together, at
// the budget's pixels (1.5 to 1.7 us each, some 0.3 s in all).
constexpr uint64_t kWebpCodesAtTheBudget = 200000;
// Bytes read first from a WebP strip or tile: a lossy one's RIFF and frame header.
constexpr size_t kWebpHeadBytes = 32;
// What libwebp allocates for each Huffman group it keeps: the group's tables (4-byte entries, as
// many as its colour cache's alphabet may need; five one-symbol codes already fill 1,280 of them)
// and the group's record.
constexpr uint64_t kWebpFixedTableEntries = 630 * 3 + 410;
constexpr uint16_t kWebpGreenTableEntries[12] = {654, 656, 658, 662, 670, 686, 718, 782, 910, 1166, 1678, 2704};
constexpr uint64_t kWebpGroupRecordBytes = 568;
// Above this many groups, or more than the image's pixels, libwebp keeps only the groups the
// meta-Huffman image uses and reads the others' codes without storing them.
constexpr uint32_t kWebpGroupsKeptWhole = 1000;
// What LERC holds beside its decoded copy of a unit (the mask, and its own buffers), in tenths of a
// byte a pixel of the unit: measured up to 4096 x 4096, 1 to 1.3 with alpha and none without.
constexpr uint64_t kLercPixelTenths = 18;

// What libwebp does with one WebP strip or tile before it decodes a pixel: a lossless (VP8L) stream
// declares Huffman groups in its meta-Huffman image, and libwebp reads and builds the five codes of
// every group up to the largest index the image names, whatever the unit's size. The streams are
// read as libwebp reads them (RFC 9649); their transforms' images and the meta-Huffman image are
// decoded for their symbols only: every pixel is a literal or a copy of an earlier one, so the
// largest group is the largest literal's.
class WebpBits {
public:
    WebpBits(const unsigned char* p, size_t n) : p_(p), n_(n) {}
    // the next k bits (up to 24) without taking them; zeros past the data
    uint32_t Peek(int k) {
        if (held_ < k) Fill();
        return static_cast<uint32_t>(window_ & ((uint64_t{1} << k) - 1));
    }
    // after Peek(k) or more
    void Skip(int k) {
        if (k > held_) {
            ended_ = true;
            held_ = 0;
            window_ = 0;
            return;
        }
        window_ >>= k;
        held_ -= k;
    }
    uint32_t Read(int k) {
        const uint32_t v = Peek(k);
        Skip(k);
        return ended_ ? 0 : v;
    }
    bool ended() const { return ended_; }
    uint64_t left() const { return static_cast<uint64_t>(held_) + 8 * uint64_t{n_ - at_}; }

private:
    void Fill() {
        while (held_ <= 56 && at_ < n_) {
            window_ |= uint64_t{p_[at_++]} << held_;
            held_ += 8;
        }
    }
    const unsigned char* p_;
    size_t n_;
    size_t at_ = 0;
    uint64_t window_ = 0;
    int held_ = 0;
    bool ended_ = false;
};

// A canonical prefix code as VP8L reads it: symbols by code length, their codes read a bit at a time.
class WebpCode {
public:
    // The code of the symbols given with their lengths (1 to 15), in the symbols' order; false for
    // lengths that make no complete code (libwebp fails on them).
    bool Build(const std::vector<std::pair<uint16_t, uint8_t>>& lengths) {
        std::fill(count_, count_ + 16, 0);
        for (const auto& sl : lengths) ++count_[sl.second];
        single_ = lengths.size() == 1 ? lengths[0].first + 1 : 0;
        if (single_ != 0) return true;
        int64_t open = 1;
        for (int l = 1; l < 16; ++l) {
            open = 2 * open - count_[l];
            if (open < 0) return false;
        }
        if (open != 0) return false;
        int next[16] = {};
        for (int l = 1; l < 15; ++l) next[l + 1] = next[l] + count_[l];
        symbols_.resize(lengths.size());
        for (const auto& sl : lengths) symbols_[static_cast<size_t>(next[sl.second]++)] = sl.first;
        return true;
    }
    // -1 past the data
    int Read(WebpBits* bits) const {
        if (single_ != 0) return single_ - 1;
        const uint32_t next = bits->Peek(15);
        int code = 0, first = 0, index = 0;
        for (int l = 1; l < 16; ++l) {
            code |= static_cast<int>(next >> (l - 1) & 1);
            if (code - first < count_[l]) {
                bits->Skip(l);
                return bits->ended() ? -1 : symbols_[static_cast<size_t>(index + code - first)];
            }
            index += count_[l];
            first = (first + count_[l]) << 1;
            code <<= 1;
        }
        return -1;
    }

private:
    int count_[16] = {};
    std::vector<uint16_t> symbols_;
    int single_ = 0;
};

// libwebp's code lengths of the code-length code come in this order.
constexpr int kWebpCodeLengthOrder[19] = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The codes and lists one reading of WebP streams reuses from one code and image to the next.
struct WebpScratch {
    WebpCode green, red, blue, alpha, distance, length_code;
    // symbols of non-zero length, in order
    std::vector<std::pair<uint16_t, uint8_t>> lengths, length_symbols;
};

// One prefix code of `alphabet` symbols, read as libwebp reads it; false where libwebp fails.
bool ReadWebpCode(WebpBits* bits, int alphabet, WebpCode* code, WebpScratch* scratch) {
    std::vector<std::pair<uint16_t, uint8_t>>& lengths = scratch->lengths;
    lengths.clear();
    if (bits->Read(1) != 0) {
        // one or two symbols
        const int symbols = static_cast<int>(bits->Read(1)) + 1;
        const int first = static_cast<int>(bits->Read(bits->Read(1) != 0 ? 8 : 1));
        if (first >= alphabet) return false;
        lengths.push_back({static_cast<uint16_t>(first), 1});
        if (symbols == 2) {
            const int second = static_cast<int>(bits->Read(8));
            if (second >= alphabet) return false;
            if (second == first) lengths.clear();
            lengths.push_back({static_cast<uint16_t>(second), 1});
            if (second < first) std::swap(lengths[0], lengths[1]);
        }
        return !bits->ended() && code->Build(lengths);
    }
    uint8_t length_lengths[19] = {};
    const int n = static_cast<int>(bits->Read(4)) + 4;
    for (int i = 0; i < n; ++i) length_lengths[kWebpCodeLengthOrder[i]] = static_cast<uint8_t>(bits->Read(3));
    std::vector<std::pair<uint16_t, uint8_t>>& length_symbols = scratch->length_symbols;
    length_symbols.clear();
    for (uint16_t l = 0; l < 19; ++l)
        if (length_lengths[l] != 0) length_symbols.push_back({l, length_lengths[l]});
    WebpCode& length_code = scratch->length_code;
    if (bits->ended() || !length_code.Build(length_symbols)) return false;
    int max_symbol = alphabet;
    if (bits->Read(1) != 0) {
        max_symbol = 2 + static_cast<int>(bits->Read(2 + 2 * static_cast<int>(bits->Read(3))));
        if (max_symbol > alphabet) return false;
    }
    int symbol = 0;
    uint8_t previous = 8;
    while (symbol < alphabet && max_symbol-- > 0) {
        const int l = length_code.Read(bits);
        if (l < 0) return false;
        if (l < 16) {
            if (l != 0) {
                lengths.push_back({static_cast<uint16_t>(symbol), static_cast<uint8_t>(l)});
                previous = static_cast<uint8_t>(l);
            }
            ++symbol;
            continue;
        }
        const int slot = l - 16;
        const int repeat = static_cast<int>(bits->Read(slot == 0 ? 2 : slot == 1 ? 3 : 7)) + (slot == 2 ? 11 : 3);
        if (symbol + repeat > alphabet) return false;
        if (l == 16)
            for (int k = 0; k < repeat; ++k) lengths.push_back({static_cast<uint16_t>(symbol + k), previous});
        symbol += repeat;
    }
    return !bits->ended() && code->Build(lengths);
}

constexpr int kWebpLengthCodes = 24;
constexpr int kWebpDistanceCodes = 40;
constexpr int kWebpMaxCacheBits = 11;
constexpr uint32_t kWebpMaxGroups = 1 << 16;

uint32_t WebpBlocks(uint32_t size, int bits) { return (size + (1u << bits) - 1) >> bits; }

// The value of a length or distance prefix code, reading its extra bits.
uint32_t WebpPrefixValue(WebpBits* bits, int prefix) {
    if (prefix < 4) return static_cast<uint32_t>(prefix) + 1;
    const int extra = (prefix - 2) >> 1;
    return ((2u + (prefix & 1)) << extra) + bits->Read(extra) + 1;
}

// An image stream of xsize x ysize as libwebp reads it, with its transforms when `level0` (the
// image itself); *groups becomes the Huffman groups it declares (at the top level) or, for an
// image within it, the largest literal's group + 1. False where libwebp fails.
bool ReadWebpImage(WebpBits* bits, uint32_t xsize, uint32_t ysize, bool level0, uint32_t* groups, WebpScratch* scratch,
                   uint64_t* table_bytes = nullptr) {
    if (level0) {
        unsigned seen = 0;
        while (bits->Read(1) != 0) {
            const unsigned type = bits->Read(2);
            if (bits->ended() || (seen & 1u << type) != 0) return false;
            seen |= 1u << type;
            uint32_t ignored = 0;
            if (type == 0 || type == 1) {
                const int b = static_cast<int>(bits->Read(3)) + 2;
                if (!ReadWebpImage(bits, WebpBlocks(xsize, b), WebpBlocks(ysize, b), false, &ignored, scratch))
                    return false;
            } else if (type == 3) {
                const uint32_t colours = bits->Read(8) + 1;
                if (!ReadWebpImage(bits, colours, 1, false, &ignored, scratch)) return false;
                xsize = WebpBlocks(xsize, colours > 16 ? 0 : colours > 4 ? 1 : colours > 2 ? 2 : 3);
            }
        }
    }
    int cache_bits = 0;
    if (bits->Read(1) != 0) {
        cache_bits = static_cast<int>(bits->Read(4));
        if (cache_bits < 1 || cache_bits > kWebpMaxCacheBits) return false;
    }
    if (level0) {
        *groups = 1;
        uint64_t kept = 1;
        if (bits->Read(1) != 0) {
            const int b = static_cast<int>(bits->Read(3)) + 2;
            const uint64_t meta = uint64_t{WebpBlocks(xsize, b)} * WebpBlocks(ysize, b);
            if (!ReadWebpImage(bits, WebpBlocks(xsize, b), WebpBlocks(ysize, b), false, groups, scratch)) return false;
            kept = *groups > kWebpGroupsKeptWhole || *groups > uint64_t{xsize} * ysize
                       ? std::min<uint64_t>(*groups, meta)
                       : *groups;
        }
        if (table_bytes != nullptr)
            *table_bytes =
                kept * (4 * (kWebpFixedTableEntries + kWebpGreenTableEntries[cache_bits]) + kWebpGroupRecordBytes);
        return !bits->ended();
    }
    // an image within the image: one group of codes, then its pixels
    const int green = 256 + kWebpLengthCodes + (cache_bits > 0 ? 1 << cache_bits : 0);
    WebpCode &g = scratch->green, &r = scratch->red, &b = scratch->blue, &a = scratch->alpha, &d = scratch->distance;
    if (!ReadWebpCode(bits, green, &g, scratch) || !ReadWebpCode(bits, 256, &r, scratch) ||
        !ReadWebpCode(bits, 256, &b, scratch) || !ReadWebpCode(bits, 256, &a, scratch) ||
        !ReadWebpCode(bits, kWebpDistanceCodes, &d, scratch))
        return false;
    const uint64_t total = uint64_t{xsize} * ysize;
    uint32_t largest = 0;
    for (uint64_t pos = 0; pos < total;) {
        const int s = g.Read(bits);
        if (s < 0) return false;
        if (s < 256) {
            const int red = r.Read(bits);
            if (red < 0 || b.Read(bits) < 0 || a.Read(bits) < 0) return false;
            largest = std::max(largest, static_cast<uint32_t>(red) << 8 | static_cast<uint32_t>(s));
            ++pos;
        } else if (s < 256 + kWebpLengthCodes) {
            const uint32_t length = WebpPrefixValue(bits, s - 256);
            const int dist = d.Read(bits);
            if (dist < 0) return false;
            WebpPrefixValue(bits, dist);
            // a copy reaches back at least one pixel and stays within the image
            if (pos == 0 || length > total - pos) return false;
            pos += length;
        } else {
            if (pos == 0) return false;
            ++pos;
        }
        if (bits->ended()) return false;
    }
    *groups = largest + 1;
    return true;
}

// What one WebP strip or tile of unit_w x unit_h holds for libwebp (RIFF with a VP8 or VP8L image
// and an ALPH chunk of lossless alpha, or a bare VP8L stream): whether its picture is the unit's
// size, which libwebp needs to decode into libtiff's buffer, and the Huffman groups it declares,
// none for lossy data. A lossless stream that ends or that this reading cannot follow counts every
// group its remaining bits could hold (five codes of at least 4 bits each).
struct WebpUnit {
    bool sized = true;
    uint64_t groups = 0;
    // what libwebp allocates for the groups it keeps while it decodes the unit
    uint64_t table_bytes = 0;
};

WebpUnit ReadWebpUnit(const unsigned char* p, size_t n, uint32_t unit_w, uint32_t unit_h, WebpScratch* scratch) {
    WebpUnit unit;
    auto lossless = [&](size_t at, size_t size, bool header) {
        WebpBits bits(p + at, size);
        if (header) {
            // signature, then width and height less one, alpha and a version of 0
            if (bits.Read(8) != 0x2F) return;
            const uint32_t w = bits.Read(14) + 1, h = bits.Read(14) + 1;
            bits.Read(1);
            if (bits.ended() || bits.Read(3) != 0) return;
            if (w != unit_w || h != unit_h) {
                unit.sized = false;
                return;
            }
        }
        uint32_t groups = 0;
        uint64_t table_bytes = 0;
        if (!ReadWebpImage(&bits, unit_w, unit_h, true, &groups, scratch, &table_bytes)) {
            unit.groups += bits.left() / 20 + 1;
            return;
        }
        unit.groups += std::min(groups, kWebpMaxGroups);
        // the image's and its alpha's tables are not held at once
        unit.table_bytes = std::max(unit.table_bytes, table_bytes);
    };
    auto le = [&](size_t at, int bytes) {
        uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[at + static_cast<size_t>(i)];
        return v;
    };
    // a key frame's tag, start code, then 14 bits each of width and height
    auto lossy = [&](size_t at, size_t size) {
        if (size >= 10 && memcmp(p + at + 3, "\x9d\x01\x2a", 3) == 0)
            unit.sized = (le(at + 6, 2) & 0x3FFF) == unit_w && (le(at + 8, 2) & 0x3FFF) == unit_h;
    };
    if (n >= 1 && p[0] == 0x2F) {
        lossless(0, n, true);
        return unit;
    }
    if (n >= 10 && memcmp(p + 3, "\x9d\x01\x2a", 3) == 0) {
        lossy(0, n);
        return unit;
    }
    if (n < 12 || memcmp(p, "RIFF", 4) != 0 || memcmp(p + 8, "WEBP", 4) != 0) return unit;
    for (size_t at = 12; at + 8 <= n && unit.sized;) {
        const uint64_t size = le(at + 4, 4);
        const size_t body = at + 8, len = static_cast<size_t>(std::min<uint64_t>(size, n - body));
        if (memcmp(p + at, "VP8L", 4) == 0) {
            lossless(body, len, true);
            break;
        }
        if (memcmp(p + at, "VP8 ", 4) == 0) {
            lossy(body, len);
            break;
        }
        if (memcmp(p + at, "VP8X", 4) == 0 && len >= 10)
            unit.sized = le(body + 4, 3) + 1 == unit_w && le(body + 7, 3) + 1 == unit_h;
        // alpha coded losslessly: an image stream without the header, of the canvas' size
        if (memcmp(p + at, "ALPH", 4) == 0 && len > 1 && (p[body] & 3) == 1) lossless(body + 1, len - 1, false);
        at = body + static_cast<size_t>(std::min<uint64_t>(size + (size & 1), n - body));
    }
    return unit;
}

// The strips' or tiles' data within what libtiff may read of the file in all; each unit's bytes
// are counted as far as the file holds them, for uncompressed data no more than its decoded size
// (as much as libtiff reads of it). libtiff fails on a unit of no bytes, on compressed data that
// runs past the file and on uncompressed data that the count or the file cut short, among the first
// `read_units`, which the RGBA reader reads; *largest is the most bytes one of these holds.
TiffRule ReadsFit(TIFF* tif, uint64_t file_size, uint64_t unit_bytes, bool uncompressed, uint64_t read_units,
                  uint64_t* largest) {
    const bool tiled = TIFFIsTiled(tif);
    const uint32_t units = UnitCount(tif);
    const uint64_t limit = MaxReadBytes(file_size);
    uint32_t h = 0, rows = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    const uint32_t strips_per_plane = rows == 0 ? 1 : h / rows + (h % rows != 0);
    uint64_t total = 0;
    *largest = 0;
    for (uint32_t u = 0; u < units; ++u) {
        const uint64_t offset = TIFFGetStrileOffset(tif, u), count = TIFFGetStrileByteCount(tif, u);
        if (u < read_units) {
            const uint64_t held = offset > file_size ? 0 : std::min(count, file_size - offset);
            if (count == 0 || (!uncompressed && held < count)) return TiffRule::kUnitData;
            // a strip's decoded bytes: the last one's rows are what is left of the image
            const uint32_t s = u % strips_per_plane;
            const uint64_t need =
                tiled || s + 1 < strips_per_plane ? unit_bytes : TIFFVStripSize64(tif, std::min(rows, h - s * rows));
            if (uncompressed && held < need) return TiffRule::kUnitData;
            *largest = std::max(*largest, held);
        }
        uint64_t n = std::min(count, file_size);
        if (uncompressed) n = std::min(n, unit_bytes);
        total += n;
        if (total > limit) return TiffRule::kReadTotal;
    }
    return TiffRule::kNone;
}

// Every JPEG strip or tile read from its own markers: no frame wider than its unit or taller than
// `unit_h` (the rows of a strip, the tile's length), the most one unit keeps while libjpeg decodes
// it in *held, and the scans' blocks of all units within the budget's work.
TiffRule JpegUnitsFit(TIFF* tif, uint64_t file_size, uint32_t unit_w, uint32_t unit_h, uint64_t* held) {
    const uint32_t units = UnitCount(tif);
    const uint64_t max_blocks = JpegScanBlockLimit();
    std::vector<unsigned char> buf;
    uint64_t blocks = 0;
    *held = 0;
    for (uint32_t k = 0; k < units; ++k) {
        const uint64_t offset = TIFFGetStrileOffset(tif, k);
        if (offset >= file_size) return TiffRule::kJpegStream;
        const size_t count = static_cast<size_t>(std::min(TIFFGetStrileByteCount(tif, k), file_size - offset));
        JpegUnit u;
        size_t n = std::min(count, kJpegHeadBytes);
        buf.resize(n);
        if (!TiffReadAt(tif, offset, buf.data(), n)) return TiffRule::kJpegStream;
        JpegParse r = ParseJpegUnit(buf.data(), n, n == count, &u);
        if (r == JpegParse::kMore) {
            // a scan after the first of a multi-scan frame: the whole unit
            u = JpegUnit();
            n = count;
            buf.resize(n);
            if (!TiffReadAt(tif, offset, buf.data(), n)) return TiffRule::kJpegStream;
            r = ParseJpegUnit(buf.data(), n, true, &u);
        }
        if (r != JpegParse::kOk) return TiffRule::kJpegStream;
        // libtiff lets a last strip's frame run past the image, libjpeg then decodes all of it
        if (u.width > unit_w || u.height > unit_h) return TiffRule::kJpegFrame;
        blocks += u.scan_blocks;
        if (blocks > max_blocks) return TiffRule::kJpegScans;
        *held = std::max(*held, kJpegStateBytes + u.row_bytes + (u.multi_scan ? u.coefficient_bytes : 0));
    }
    return TiffRule::kNone;
}

// JPEGTables as libjpeg reads them for libtiff, which fails unless they end before a scan.
bool JpegTablesOnly(TIFF* tif) {
    uint32_t n = 0;
    void* tables = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_JPEGTABLES, &n, &tables) || n == 0) return true;
    const unsigned char* p = static_cast<const unsigned char*>(tables);
    if (n < 2 || p[0] != 0xFF || p[1] != 0xD8) return false;
    size_t i = 2;
    while (i + 1 < n) {
        const unsigned char m = p[i + 1];
        if (p[i] != 0xFF || m == 0xFF) {  // libjpeg skips bytes before a marker
            ++i;
            continue;
        }
        if (m == 0xDA || m == 0xD8) return false;
        if (m == 0xD9) return true;
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            i += 2;
            continue;
        }
        if (i + 4 > n) break;
        i += 2 + (static_cast<size_t>(p[i + 2]) << 8 | p[i + 3]);
    }
    return true;
}

// Whether libtiff's old-style JPEG reader takes a stream's frame of columns x rows: no fewer rows
// than the image, as many columns as a strip or no fewer than the image's or a tile's, no more
// than a tile's.
bool OldJpegFrameFits(TIFF* tif, uint32_t columns, uint32_t rows) {
    uint32_t w = 0, h = 0, unit_w = 0, unit_h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    uint64_t rows_total = h;
    if (TIFFIsTiled(tif) && TIFFGetField(tif, TIFFTAG_TILEWIDTH, &unit_w) &&
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit_h) && unit_h != 0) {
        rows_total = (uint64_t{h} + unit_h - 1) / unit_h * unit_h;
    } else {
        unit_w = w;
    }
    return !(rows < h && rows < rows_total) && !(columns < w && columns < unit_w) && columns <= unit_w;
}

// An old-style JPEG's stream named by its interchange format tags: libtiff's reader of it refuses
// frames other than sequential ones, and frames whose sizes do not match the image, when it
// decodes, so the check refuses them as well (it builds libjpeg's frame from the tags). Without the
// tag the tables come from tags of their own and the strips hold bare scans, or, without table tags
// either, the first strip holds the stream.
TiffRule OldJpegFits(TIFF* tif, uint64_t file_size) {
    // libtiff gives both as 64-bit values
    uint64_t offset = 0, length = 0;
    if (!TIFFGetField(tif, TIFFTAG_JPEGIFOFFSET, &offset)) offset = 0;
    if (!TIFFGetField(tif, TIFFTAG_JPEGIFBYTECOUNT, &length)) length = 0;
    uint32_t count = 0;
    void* tables = nullptr;
    const bool table_tags = TIFFGetField(tif, TIFFTAG_JPEGQTABLES, &count, &tables) && count != 0;
    if (offset == 0) {
        if (table_tags) return TiffRule::kNone;
        offset = TIFFGetStrileOffset(tif, 0);
        length = TIFFGetStrileByteCount(tif, 0);
    }
    if (offset == 0 || offset >= file_size) return TiffRule::kOldJpeg;
    length = std::min(length != 0 ? length : file_size - offset, std::min<uint64_t>(file_size - offset, 1 << 16));
    std::vector<unsigned char> p(static_cast<size_t>(length));
    if (length < 2 || !TiffReadAt(tif, offset, p.data(), p.size())) return TiffRule::kOldJpeg;
    size_t i = 0;
    while (i + 4 <= p.size()) {
        const unsigned char m = p[i + 1];
        // libtiff stops at a byte that begins no marker and takes the tables from the tags
        if (p[i] != 0xFF) return table_tags ? TiffRule::kNone : TiffRule::kOldJpeg;
        if (m == 0xFF) {
            ++i;
            continue;
        }
        if (m == 0xDA) return TiffRule::kNone;
        if (m == 0xC0 || m == 0xC1) {
            if (i + 9 > p.size()) return TiffRule::kOldJpeg;
            const uint32_t rows = static_cast<uint32_t>(p[i + 5]) << 8 | p[i + 6];
            const uint32_t columns = static_cast<uint32_t>(p[i + 7]) << 8 | p[i + 8];
            return OldJpegFrameFits(tif, columns, rows) ? TiffRule::kNone : TiffRule::kOldJpegFrame;
        }
        if (m == 0xD8) {
            i += 2;
            continue;
        }
        // tables, restart interval, application segments and comments come before the frame
        if (m != 0xDB && m != 0xC4 && m != 0xDD && m != 0xFE && (m & 0xF0) != 0xE0) return TiffRule::kOldJpeg;
        i += 2 + (static_cast<size_t>(p[i + 2]) << 8 | p[i + 3]);
    }
    return TiffRule::kNone;
}

// WebP strips or tiles own their bytes (no two share any, so together they hold at most the file),
// and the Huffman groups their lossless streams declare, five codes each, stay within the budget's
// work; *tables becomes the most one unit's kept groups take while libwebp decodes it.
TiffRule WebpUnitsFit(TIFF* tif, uint64_t file_size, uint32_t w, uint32_t h, uint32_t unit_w, uint32_t unit_h,
                      uint64_t* tables) {
    const bool tiled = TIFFIsTiled(tif);
    const uint32_t units = UnitCount(tif);
    std::vector<std::pair<uint64_t, uint64_t>> spans(units);
    for (uint32_t u = 0; u < units; ++u) {
        const uint64_t offset = TIFFGetStrileOffset(tif, u);
        spans[u] = {offset, offset + std::min(TIFFGetStrileByteCount(tif, u), file_size - std::min(offset, file_size))};
    }
    std::sort(spans.begin(), spans.end());
    for (uint32_t u = 1; u < units; ++u)
        if (spans[u].first < spans[u - 1].second) return TiffRule::kWebpShared;
    const uint32_t strips_per_plane = (h + unit_h - 1) / unit_h;
    const uint64_t max_codes = kWebpCodesAtTheBudget * qv::decode_pixel_limit() / (uint64_t{1} << 24);
    uint64_t codes = 0;
    std::vector<unsigned char> buf;
    WebpScratch scratch;
    for (uint32_t u = 0; u < units; ++u) {
        const uint64_t offset = TIFFGetStrileOffset(tif, u);
        const size_t count = static_cast<size_t>(std::min(TIFFGetStrileByteCount(tif, u), file_size - offset));
        // the last strip holds the rows that are left
        const uint32_t s = u % strips_per_plane;
        const uint32_t rows = tiled || s + 1 < strips_per_plane ? unit_h : h - s * unit_h;
        // lossy data is known by its first chunk
        size_t n = std::min<size_t>(count, kWebpHeadBytes);
        // the buffer only grows: its bytes are all read over
        if (buf.size() < n) buf.resize(n);
        if (!TiffReadAt(tif, offset, buf.data(), n)) return TiffRule::kUnitData;
        if (n < count && (memcmp(buf.data(), "RIFF", 4) != 0 || memcmp(buf.data() + 12, "VP8 ", 4) != 0)) {
            n = count;
            if (buf.size() < n) buf.resize(n);
            if (!TiffReadAt(tif, offset, buf.data(), n)) return TiffRule::kUnitData;
        }
        const WebpUnit webp = ReadWebpUnit(buf.data(), n, tiled ? unit_w : w, rows, &scratch);
        if (!webp.sized) return TiffRule::kWebpSize;
        codes += 5 * webp.groups;
        if (codes > max_codes) return TiffRule::kWebpGroups;
        *tables = std::max(*tables, webp.table_bytes);
    }
    return TiffRule::kNone;
}

// Whether the codec takes the samples: libtiff checks them only when it sets the codec up for the
// first strip or tile, after the size-only call has answered.
bool CodecTakes(TIFF* tif, uint16_t compression, uint16_t bps, uint16_t spp, bool contig) {
    if (!TIFFIsCODECConfigured(compression)) return false;
    uint16_t photometric = 0, predictor = PREDICTOR_NONE;
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    // only the codecs that difference samples know the tag
    if (TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor) && predictor != PREDICTOR_NONE &&
        !(predictor == PREDICTOR_HORIZONTAL && (bps == 8 || bps == 16)))
        return false;
    switch (compression) {
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4: return bps == 1;
    case COMPRESSION_OJPEG:
    case COMPRESSION_JPEG: return bps == 8;
    case COMPRESSION_PIXARLOG: return bps == 8 || bps == 16;
    case COMPRESSION_SGILOG:
    case COMPRESSION_SGILOG24: return photometric == PHOTOMETRIC_LOGL || photometric == PHOTOMETRIC_LOGLUV;
#ifdef COMPRESSION_LERC
    case COMPRESSION_LERC: return bps == 8 || bps == 16;
#endif
#ifdef COMPRESSION_WEBP
    case COMPRESSION_WEBP: return bps == 8 && (spp == 3 || spp == 4) && contig;
#endif
    default: return true;
    }
}

// Read in bands of scanlines instead of whole strips: strips of contiguous samples stored top-down and
// not subsampled (libtiff's JPEG codec upsamples itself). libtiff then holds no whole strip, and
// PixarLog and SGILog write only as much of their work buffers as one band needs.
bool CanReadInBands(TIFF* tif) {
    uint16_t spp = 1, planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT, photometric = 0, compression = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    return !TIFFIsTiled(tif) && (planar == PLANARCONFIG_CONTIG || spp == 1) &&
           (orientation == ORIENTATION_TOPLEFT || orientation == ORIENTATION_LEFTTOP) &&
           (photometric != PHOTOMETRIC_YCBCR || compression == COMPRESSION_JPEG) && compression != COMPRESSION_OJPEG;
}

// Whether the RGBA reader takes the image: it begins (as the decode does, which refuses a 16-bit
// palette and other layouts its check lets through).
bool RgbaReaderTakes(TIFF* tif, TiffRgbaReader* rgba) {
    char why[1024];
    return TIFFRGBAImageOK(tif, why) && rgba->Begin(tif);
}

// The image within the decode budget, a sample layout the RGBA reader takes, strips or tiles that
// cover the image without decoding much beyond it, data that libtiff reads in reasonable measure of
// the file, and what the decode will hold within the memory limit: all from the tags and, for JPEG,
// the markers of every strip or tile, before libtiff sizes and clears anything, in every mode.
// The plan tells how the decode reads strips: whole, as libtiff's RGBA reader does (the fastest), or
// in bands of rows where a whole strip would not fit, and for PixarLog and SGILog; and what it
// holds at most, once the rules before the memory limit passed.
TiffRule Plan(TIFF* tif, uint32_t w, uint32_t h, uint64_t file_size, TiffRgbaReader* rgba, bool* bands, uint64_t* bytes,
              uint64_t* read_buffer) {
    *bands = false;
    *read_buffer = 0;
    if (!qv::decode_size_allowed(w, h)) return TiffRule::kImageSize;
    uint16_t spp = 1, bps = 1, planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE, photometric = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (spp < 1 || spp > kMaxSamplesPerPixel || bps < 1 || bps > kMaxBitsPerSample) return TiffRule::kSampleLayout;
    // jbig-kit allocates the picture that its own header claims and aborts the process when it cannot
    if (compression == COMPRESSION_JBIG) return TiffRule::kJbig;
    if (!RgbaReaderTakes(tif, rgba)) return TiffRule::kRgbaReader;
    const bool contig = planar == PLANARCONFIG_CONTIG || spp == 1;
    if (!CodecTakes(tif, compression, bps, spp, contig)) return TiffRule::kCodecSetup;
    const bool ycbcr = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) && photometric == PHOTOMETRIC_YCBCR;
    // the RGBA reader has libjpeg convert YCbCr to RGB, which sizes strips and tiles at full resolution
    if (compression == COMPRESSION_JPEG && ycbcr && contig &&
        !TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
        return TiffRule::kCodecSetup;
    const bool tiled = TIFFIsTiled(tif);
    uint32_t uw = w, uh = h, rows = h;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    if (tiled) {
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &uw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &uh))
            return TiffRule::kUnitShape;
    } else {
        uh = std::min(rows, h);
    }
    const uint64_t max_area = kMaxUnitAreaFactor * qv::decode_pixel_limit();
    if (uw < 1 || uh < 1) return TiffRule::kUnitShape;
    if (uw > max_area || uh > max_area) return TiffRule::kOverhang;
    const uint64_t across = (uint64_t{w} + uw - 1) / uw * uw, down = (uint64_t{h} + uh - 1) / uh * uh;
    if (across * down > max_area) return TiffRule::kOverhang;
    const uint64_t unit = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    const uint64_t planes = contig ? 1 : std::min<uint64_t>(spp, 4);
    // one strip or tile with all its samples holds no more than the raster of the largest image
    if (unit == 0 || unit * planes > qv::decode_raster_byte_limit()) return TiffRule::kUnitBytes;
    const uint64_t units = UnitCount(tif);
    // the RGBA reader reads the colour planes of a separate image, and only the first for grey
    const uint64_t colour = photometric == PHOTOMETRIC_SEPARATED ? 4
                            : photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_YCBCR ||
                                    photometric == PHOTOMETRIC_CIELAB || photometric == PHOTOMETRIC_ICCLAB ||
                                    photometric == PHOTOMETRIC_ITULAB
                                ? 3
                                : 1;
    const uint64_t read_units = contig ? units : units / spp * std::min<uint64_t>(colour, spp);
    uint64_t largest = 0, webp_tables = 0;
    const TiffRule reads = ReadsFit(tif, file_size, unit, compression == COMPRESSION_NONE, read_units, &largest);
    if (reads != TiffRule::kNone) return reads;
    if (compression == COMPRESSION_LZMA && units * kMinXzBytes > file_size) return TiffRule::kStreamPerUnit;
#ifdef COMPRESSION_WEBP
    if (compression == COMPRESSION_WEBP) {
        if (units * kMinWebpBytes > file_size) return TiffRule::kStreamPerUnit;
        const TiffRule webp = WebpUnitsFit(tif, file_size, w, h, uw, uh, &webp_tables);
        if (webp != TiffRule::kNone) return webp;
    }
#endif
    if (compression == COMPRESSION_OJPEG) {
        const TiffRule old_jpeg = OldJpegFits(tif, file_size);
        if (old_jpeg != TiffRule::kNone) return old_jpeg;
    }

    // What libtiff holds while it fills the raster, for whole strips or tiles and for bands of rows:
    // the unit's compressed bytes, which libtiff reads whole either way (uncompressed strips go
    // straight to the reader's buffer, uncompressed tiles through one of ours), and what the codec
    // holds beside them.
    const uint64_t line = TIFFScanlineSize64(tif);
    const uint64_t raw = compression != COMPRESSION_NONE ? largest : tiled ? unit : 0;
    if (compression != COMPRESSION_NONE) *read_buffer = largest;
    uint64_t whole = unit * planes + raw, banded = kTiffBandRows * line + raw;
    switch (compression) {
    case COMPRESSION_PIXARLOG: {
        // 16 bits a sample of all rows of a strip (tiles have none, so libtiff cannot read them),
        // written only as far as one read asks
        const uint64_t buffer = 2 * (contig ? spp : 1) * (uint64_t{w} * uh + 1);
        if (buffer > TiffMaxSingleAlloc()) return TiffRule::kPixarLogBuffer;
        whole += buffer;
        banded += 2 * kTiffBandRows * line;
        break;
    }
    case COMPRESSION_ZSTD:
    case COMPRESSION_LZMA:
        // the decoder's window, as large as the stream declares and written as far as the unit
        // decodes
        whole += unit;
        banded += unit;
        break;
    case COMPRESSION_SGILOG:
    case COMPRESSION_SGILOG24:  // 32 bits a pixel
        whole += 4 * uint64_t{uw} * uh;
        banded += 4 * uint64_t{kTiffBandRows} * w;
        break;
#ifdef COMPRESSION_LERC
    case COMPRESSION_LERC: {
        // a decoded copy of the unit beside the mask and LERC's own buffers, all freed with libtiff
        const uint64_t codec = unit + kLercPixelTenths * uint64_t{uw} * uh / 10;
        whole += codec;
        banded += codec;
        break;
    }
#endif
#ifdef COMPRESSION_WEBP
    case COMPRESSION_WEBP:
        // a whole strip or tile decoded first, then copied; the Huffman tables of a lossless unit
        whole += unit + webp_tables;
        banded = whole;
        break;
#endif
    case COMPRESSION_JPEG: {
        uint64_t held = 0;
        if (!JpegTablesOnly(tif)) return TiffRule::kJpegTables;
        const TiffRule jpeg = JpegUnitsFit(tif, file_size, uw, uh, &held);
        if (jpeg != TiffRule::kNone) return jpeg;
        whole += held;
        banded += held;
        break;
    }
    default: break;
    }
    const uint64_t pixels = uint64_t{w} * h;
    const uint64_t raster = qv::kRasterPixelBytes * pixels, image = ImgAllocPixelSize(kLayoutRgb) * pixels;
    // libtiff is closed before the image is allocated beside the raster
    auto cost = [&](uint64_t held) { return raster + std::max(held, image); };
    const bool log =
        compression == COMPRESSION_PIXARLOG || compression == COMPRESSION_SGILOG || compression == COMPRESSION_SGILOG24;
    *bands = CanReadInBands(tif) && (log || cost(whole) > qv::decode_memory_limit());
    *bytes = cost(*bands ? banded : whole);
    return *bytes <= qv::decode_memory_limit() ? TiffRule::kNone : TiffRule::kMemory;
}

}  // namespace

const char* TiffRuleName(TiffRule rule) {
    switch (rule) {
    case TiffRule::kNone: return "none";
    case TiffRule::kImageSize: return "image size";
    case TiffRule::kSampleLayout: return "sample layout";
    case TiffRule::kJbig: return "JBIG";
    case TiffRule::kRgbaReader: return "RGBA reader";
    case TiffRule::kCodecSetup: return "codec set-up";
    case TiffRule::kUnitShape: return "unit shape";
    case TiffRule::kOverhang: return "overhang";
    case TiffRule::kUnitBytes: return "unit bytes";
    case TiffRule::kUnitData: return "unit data";
    case TiffRule::kReadTotal: return "read total";
    case TiffRule::kStreamPerUnit: return "stream per unit";
    case TiffRule::kWebpShared: return "WebP shared bytes";
    case TiffRule::kWebpSize: return "WebP size";
    case TiffRule::kWebpGroups: return "WebP Huffman groups";
    case TiffRule::kOldJpeg: return "old-style JPEG";
    case TiffRule::kOldJpegFrame: return "old-style JPEG frame";
    case TiffRule::kPixarLogBuffer: return "PixarLog buffer";
    case TiffRule::kJpegTables: return "JPEG tables";
    case TiffRule::kJpegStream: return "JPEG stream";
    case TiffRule::kJpegFrame: return "JPEG frame";
    case TiffRule::kJpegScans: return "JPEG scans";
    case TiffRule::kMemory: return "memory";
    }
    return "?";
}

uint64_t TiffMaxSingleAlloc() { return qv::decode_memory_limit() - qv::decode_raster_byte_limit(); }

bool TiffRgbaReader::Begin(TIFF* tif) {
    End();
    char why[1024];
    begun_ = TIFFRGBAImageBegin(&img_, tif, 1, why) != 0;
    return begun_;
}

void TiffRgbaReader::End() {
    if (begun_) TIFFRGBAImageEnd(&img_);
    begun_ = false;
}

TiffPlan PlanTiffDecode(TIFF* tif, uint32_t w, uint32_t h, uint64_t file_size, TiffRgbaReader* rgba) {
    TiffPlan plan;
    plan.refused_by = Plan(tif, w, h, file_size, rgba, &plan.bands, &plan.bytes, &plan.read_buffer);
    plan.fits = plan.refused_by == TiffRule::kNone;
    return plan;
}

}  // namespace imgcodec
