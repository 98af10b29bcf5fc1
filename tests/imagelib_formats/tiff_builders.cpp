#include "tiff_builders.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace tiff_builders {

namespace {

void Le16(Bytes* t, unsigned v) {
    t->push_back(static_cast<unsigned char>(v));
    t->push_back(static_cast<unsigned char>(v >> 8));
}

void Le32(Bytes* t, uint32_t v) {
    for (int s = 0; s < 32; s += 8) t->push_back(static_cast<unsigned char>(v >> s));
}

void Put32(Bytes* t, size_t at, uint32_t v) {
    for (int s = 0; s < 32; s += 8) (*t)[at + s / 8] = static_cast<unsigned char>(v >> s);
}

// A growing file in memory for libtiff's writer (and its reads back while it writes).
struct MemFile {
    Bytes data;
    uint64_t pos = 0;
};

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
    MemFile* m = static_cast<MemFile*>(h);
    if (m->pos >= m->data.size()) return 0;
    const size_t k = std::min<size_t>(static_cast<size_t>(n), m->data.size() - m->pos);
    memcpy(buf, m->data.data() + m->pos, k);
    m->pos += k;
    return static_cast<tmsize_t>(k);
}

tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t n) {
    MemFile* m = static_cast<MemFile*>(h);
    const size_t end = m->pos + static_cast<size_t>(n);
    if (m->data.size() < end) m->data.resize(end);
    memcpy(m->data.data() + m->pos, buf, static_cast<size_t>(n));
    m->pos = end;
    return n;
}

toff_t MemSeek(thandle_t h, toff_t off, int whence) {
    MemFile* m = static_cast<MemFile*>(h);
    uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->data.size();
    m->pos = base + off;
    return m->pos;
}

int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
int MemMap(thandle_t, void**, toff_t*) { return 0; }
void MemUnmap(thandle_t, void*, toff_t) {}

}  // namespace

bool PatchTag(Bytes* file, uint16_t tag, uint32_t value) {
    Bytes& t = *file;
    if (t.size() < 8 || t[0] != 'I') return false;
    const size_t dir = t[4] | t[5] << 8 | t[6] << 16 | static_cast<size_t>(t[7]) << 24;
    if (dir + 2 > t.size()) return false;
    const unsigned entries = t[dir] | t[dir + 1] << 8;
    for (unsigned i = 0; i < entries && dir + 2 + 12 * (i + 1) <= t.size(); ++i) {
        const size_t e = dir + 2 + 12 * i;
        if ((t[e] | t[e + 1] << 8) != tag) continue;
        const unsigned type = t[e + 2] | t[e + 3] << 8;
        if (type == 3 && value <= 0xFFFF) {
            t[e + 8] = static_cast<unsigned char>(value);
            t[e + 9] = static_cast<unsigned char>(value >> 8);
            t[e + 10] = t[e + 11] = 0;
        } else {
            t[e + 2] = 4;
            t[e + 3] = 0;
            Put32(&t, e + 8, value);
        }
        return true;
    }
    return false;
}

bool RemoveTag(Bytes* file, uint16_t tag) {
    Bytes& t = *file;
    if (t.size() < 8 || t[0] != 'I') return false;
    const size_t dir = t[4] | t[5] << 8 | t[6] << 16 | static_cast<size_t>(t[7]) << 24;
    if (dir + 2 > t.size()) return false;
    const unsigned entries = t[dir] | t[dir + 1] << 8;
    if (dir + 2 + 12 * entries + 4 > t.size()) return false;
    for (unsigned i = 0; i < entries; ++i) {
        const size_t e = dir + 2 + 12 * i;
        if ((t[e] | t[e + 1] << 8) != tag) continue;
        // the later entries and the next directory's offset move up; values elsewhere stay put
        const size_t end = dir + 2 + 12 * entries + 4;
        std::copy(t.begin() + static_cast<long>(e + 12), t.begin() + static_cast<long>(end),
                  t.begin() + static_cast<long>(e));
        std::fill(t.begin() + static_cast<long>(end - 12), t.begin() + static_cast<long>(end), 0);
        t[dir] = static_cast<unsigned char>(entries - 1);
        t[dir + 1] = static_cast<unsigned char>((entries - 1) >> 8);
        return true;
    }
    return false;
}

std::vector<uint32_t> LibtiffRgba(const Bytes& file, uint32_t* w, uint32_t* h) {
    MemFile m;
    m.data = file;
    auto map = [](thandle_t fd, void** base, toff_t* size) {
        MemFile* f = static_cast<MemFile*>(fd);
        *base = f->data.data();
        *size = f->data.size();
        return 1;
    };
    TIFF* tif = TIFFClientOpen("libtiff.tif", "r", &m, MemRead, MemWrite, MemSeek, MemClose, MemSize, map, MemUnmap);
    if (tif == nullptr) return {};
    std::vector<uint32_t> raster;
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, w) && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, h)) {
        raster.resize(static_cast<size_t>(*w) * *h);
        if (!TIFFReadRGBAImageOriented(tif, *w, *h, raster.data(), ORIENTATION_TOPLEFT, 1)) raster.clear();
    }
    TIFFClose(tif);
    return raster;
}

void Directory::Set(uint16_t tag, uint16_t type, std::vector<uint32_t> values) {
    for (Entry& e : entries_) {
        if (e.tag == tag) {
            e = {tag, type, std::move(values)};
            return;
        }
    }
    entries_.push_back({tag, type, std::move(values)});
}

size_t Directory::Blob(Bytes data) {
    blobs_.push_back(std::move(data));
    return blobs_.size() - 1;
}

void Directory::Units(bool tiled, std::vector<size_t> blob_of_unit, std::vector<uint32_t> counts) {
    tiled_ = tiled;
    unit_blob_ = std::move(blob_of_unit);
    counts_ = std::move(counts);
}

Bytes Directory::Finish(size_t pad_to) const {
    std::vector<Entry> all = entries_;
    const uint16_t offsets_tag = tiled_ ? 324 : 273, counts_tag = tiled_ ? 325 : 279;
    const size_t units = unit_blob_.size();
    all.push_back({offsets_tag, 4, std::vector<uint32_t>(units, 0)});
    std::vector<uint32_t> counts = counts_;
    if (counts.empty())
        for (size_t b : unit_blob_) counts.push_back(static_cast<uint32_t>(blobs_[b].size()));
    all.push_back({counts_tag, 4, counts});
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });

    Bytes t = {'I', 'I', 42, 0, 8, 0, 0, 0};
    Le16(&t, static_cast<unsigned>(all.size()));
    const size_t dir_end = t.size() + 12 * all.size() + 4;
    // values that do not fit four bytes, then the blobs
    size_t at = dir_end;
    std::vector<size_t> value_at(all.size(), 0);
    for (size_t i = 0; i < all.size(); ++i) {
        const size_t bytes = all[i].values.size() * (all[i].type == 3 ? 2 : 4);
        if (bytes > 4) {
            value_at[i] = at;
            at += bytes;
        }
    }
    std::vector<uint32_t> blob_at(blobs_.size());
    for (size_t b = 0; b < blobs_.size(); ++b) {
        blob_at[b] = static_cast<uint32_t>(at);
        at += blobs_[b].size();
    }
    for (size_t i = 0; i < all.size(); ++i) {
        Entry& e = all[i];
        if (e.tag == offsets_tag) {
            for (size_t u = 0; u < units; ++u) e.values[u] = blob_at[unit_blob_[u]];
        }
        Le16(&t, e.tag);
        Le16(&t, e.type);
        Le32(&t, static_cast<uint32_t>(e.values.size()));
        if (value_at[i] != 0) {
            Le32(&t, static_cast<uint32_t>(value_at[i]));
        } else {
            Bytes inline_value;
            for (uint32_t v : e.values) {
                if (e.type == 3)
                    Le16(&inline_value, v);
                else
                    Le32(&inline_value, v);
            }
            inline_value.resize(4, 0);
            t.insert(t.end(), inline_value.begin(), inline_value.end());
        }
    }
    Le32(&t, 0);
    for (size_t i = 0; i < all.size(); ++i) {
        if (value_at[i] == 0) continue;
        for (uint32_t v : all[i].values) {
            if (all[i].type == 3)
                Le16(&t, v);
            else
                Le32(&t, v);
        }
    }
    for (const Bytes& b : blobs_) t.insert(t.end(), b.begin(), b.end());
    if (t.size() < pad_to) t.resize(pad_to, 0);
    return t;
}

Bytes WithLibtiff(const std::function<bool(TIFF*)>& write) {
    MemFile m;
    TIFF* tif = TIFFClientOpen("built.tif", "w", &m, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
    if (tif == nullptr) return {};
    const bool ok = write(tif) && TIFFWriteDirectory(tif);
    TIFFClose(tif);
    return ok ? m.data : Bytes();
}

bool WithOpen(const Bytes& file, const std::function<void(TIFF*)>& use) {
    MemFile m;
    m.data = file;
    TIFF* tif = TIFFClientOpen("open.tif", "r", &m, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
    if (tif == nullptr) return false;
    use(tif);
    TIFFClose(tif);
    return true;
}

namespace {

// A directory with the tags every hand-laid file starts from: its size, spp samples of bps bits,
// stored contiguously, the compression and the photometric.
Directory Contiguous(uint32_t w, uint32_t h, uint32_t spp, uint32_t bps, uint32_t compression, uint32_t photometric) {
    Directory d;
    d.Set(256, 4, {w});
    d.Set(257, 4, {h});
    d.Set(258, 3, std::vector<uint32_t>(spp, bps));
    d.Set(259, 3, {compression});
    d.Set(262, 3, {photometric});
    d.Set(277, 3, {spp});
    d.Set(284, 3, {PLANARCONFIG_CONTIG});
    return d;
}

}  // namespace

Bytes JpegStrips(uint32_t w, uint32_t h, uint32_t rows, int spp, const Bytes& strip, const Bytes& last) {
    Directory d = Contiguous(w, h, static_cast<uint32_t>(spp), 8, COMPRESSION_JPEG,
                             spp == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    d.Set(278, 4, {rows});
    const uint32_t strips = (h + rows - 1) / rows;
    const size_t end = d.Blob(last), common = strips > 1 && strip != last ? d.Blob(strip) : end;
    std::vector<size_t> units(strips, common);
    units.back() = end;
    d.Units(false, units);
    return d.Finish();
}

Bytes JpegTiles(uint32_t w, uint32_t h, uint32_t tw, uint32_t th, bool ycbcr, const Bytes& jpeg) {
    const bool tiled = tw != 0;
    Directory d = Contiguous(w, h, 3, 8, COMPRESSION_JPEG, ycbcr ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB);
    if (tiled) {
        d.Set(322, 4, {tw});
        d.Set(323, 4, {th});
    } else {
        d.Set(278, 4, {th});
    }
    if (ycbcr) d.Set(530, 3, {2, 2});
    const uint32_t units = tiled ? (w + tw - 1) / tw * ((h + th - 1) / th) : (h + th - 1) / th;
    const size_t blob = d.Blob(jpeg);
    d.Units(tiled, std::vector<size_t>(units, blob));
    return d.Finish();
}

Bytes SharedStrip(uint32_t w, uint32_t h, unsigned bps, unsigned spp, uint32_t rows, size_t pad_to) {
    const uint32_t strips = (h + rows - 1) / rows;
    const size_t row_bytes = (static_cast<size_t>(w) * bps * spp + 7) / 8;
    Bytes raw(row_bytes * rows, 0);
    uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
    Bytes strip(zlen);
    compress2(strip.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 9);
    strip.resize(zlen);
    Directory d = Contiguous(w, h, spp, bps, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_MINISBLACK);
    d.Set(278, 4, {rows});
    if (spp > 1) d.Set(338, 3, std::vector<uint32_t>(spp - 1, EXTRASAMPLE_UNSPECIFIED));
    const size_t blob = d.Blob(strip);
    d.Units(false, std::vector<size_t>(strips, blob));
    return d.Finish(pad_to);
}

Bytes LyingByteCounts(uint32_t w, uint32_t h, uint32_t count, bool deflate) {
    Directory d =
        Contiguous(w, h, 1, 8, deflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK);
    d.Set(278, 4, {1});
    Bytes data(count, 0x40);
    if (deflate) {
        const Bytes row(w, 0);
        uLongf zlen = compressBound(static_cast<uLong>(w));
        Bytes z(zlen);
        compress2(z.data(), &zlen, row.data(), static_cast<uLong>(w), 9);
        std::fill(data.begin(), data.end(), 0);
        std::copy(z.begin(), z.begin() + static_cast<long>(zlen), data.begin());
    }
    const size_t blob = d.Blob(data);
    d.Units(false, std::vector<size_t>(h, blob));
    return d.Finish();
}

Bytes ZstdWindowZeros(uint32_t w, uint32_t h, unsigned window_log) {
    const size_t raw = size_t{w} * h * 4, block = size_t{1} << 17;
    // magic, a frame header of no content size and no checksum, the window as 2^(10 + exponent)
    Bytes z = {0x28, 0xB5, 0x2F, 0xFD, 0x00, static_cast<unsigned char>((window_log - 10) << 3)};
    for (size_t done = 0; done < raw; done += block) {
        const uint32_t n = static_cast<uint32_t>(std::min(block, raw - done));
        // block header: last, type RLE (1), size; then the byte repeated
        const uint32_t header = n << 3 | 1u << 1 | (done + n == raw ? 1u : 0u);
        z.insert(z.end(), {static_cast<unsigned char>(header), static_cast<unsigned char>(header >> 8),
                           static_cast<unsigned char>(header >> 16), 0x00});
    }
    Directory d = Contiguous(w, h, 4, 8, COMPRESSION_ZSTD, PHOTOMETRIC_RGB);
    d.Set(278, 4, {h});
    d.Set(338, 3, {EXTRASAMPLE_UNASSALPHA});
    d.Units(false, {d.Blob(z)});
    return d.Finish();
}

Bytes XzDictionaryZeros(uint32_t w, uint32_t h, unsigned dict_log) {
    Bytes f = Layout(w, h, 4, 8, PHOTOMETRIC_RGB, COMPRESSION_LZMA, h, 0, 0, Bytes(size_t{w} * h * 4, 0));
    uint64_t offset = 0;
    if (f.empty() || !WithOpen(f, [&](TIFF* tif) { offset = TIFFGetStrileOffset(tif, 0); })) return {};
    // the stream header (12 bytes), then the block header: its size, flags, the sizes the flags
    // announce and the filters (libtiff's delta filter, then LZMA2 with one byte of properties); a
    // CRC-32 of the header ends it
    const size_t at = static_cast<size_t>(offset) + 12;
    if (at + 8 > f.size()) return {};
    const size_t size = (f[at] + 1u) * 4u, end = at + size - 4;
    size_t p = at + 2;
    const auto varint = [&] {
        uint64_t v = 0;
        for (int shift = 0; p < end; shift += 7) {
            const unsigned char b = f[p++];
            v |= uint64_t{b & 0x7Fu} << shift;
            if ((b & 0x80) == 0) break;
        }
        return v;
    };
    if ((f[at + 1] & 0x40) != 0) varint();
    if ((f[at + 1] & 0x80) != 0) varint();
    size_t lzma2 = 0;
    for (int k = 0; k <= (f[at + 1] & 3) && p < end; ++k) {
        const uint64_t id = varint(), props = varint();
        if (id == 0x21 && props == 1) lzma2 = p;
        p += static_cast<size_t>(props);
    }
    if (lzma2 == 0 || p > end) return {};
    p = lzma2 - 2;
    // LZMA2's dictionary byte b names (2 | b & 1) << (b / 2 + 11) bytes
    f[p + 2] = static_cast<unsigned char>(2 * (dict_log - 12));
    const uLong crc = crc32(0, f.data() + at, static_cast<uInt>(size - 4));
    Put32(&f, at + size - 4, static_cast<uint32_t>(crc));
    return f;
}

namespace {

// A lossless stream's bytes wrapped in RIFF.
Bytes RiffVp8l(const Bytes& vp8l) {
    Bytes riff = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'};
    Le32(&riff, static_cast<uint32_t>(vp8l.size()));
    riff.insert(riff.end(), vp8l.begin(), vp8l.end());
    if (riff.size() % 2 != 0) riff.push_back(0);
    Put32(&riff, 4, static_cast<uint32_t>(riff.size() - 8));
    return riff;
}

// A VP8L stream's bits, least significant first, with the simple codes both builders use.
struct Vp8lBits {
    Bytes out;
    uint32_t acc = 0;
    int used = 0;
    void put(uint32_t v, int bits) {
        for (int i = 0; i < bits; ++i) {
            acc |= (v >> i & 1u) << used;
            if (++used == 8) {
                out.push_back(static_cast<unsigned char>(acc));
                acc = 0;
                used = 0;
            }
        }
    }
    // a simple code of the one symbol s: no bits a symbol
    void one_symbol(uint32_t s) {
        put(1, 1);  // simple
        put(0, 1);  // one symbol
        put(s > 1 ? 1 : 0, 1);
        put(s, s > 1 ? 8 : 1);
    }
    // the header of a w x h picture without alpha, transforms or colour cache, whose meta-Huffman
    // image has blocks of 4 pixels and no colour cache of its own
    void header(uint32_t w, uint32_t h) {
        put(0x2F, 8);
        put(w - 1, 14);
        put(h - 1, 14);
        put(0, 1);  // no alpha
        put(0, 3);  // version
        put(0, 1);  // no transform
        put(0, 1);  // no colour cache
        put(1, 1);  // a meta-Huffman image of blocks of 4 pixels
        put(0, 3);
        put(0, 1);  // its own: no colour cache
    }
    Bytes riff() {
        if (used != 0) out.push_back(static_cast<unsigned char>(acc));
        return RiffVp8l(out);
    }
};

}  // namespace

Bytes WebpUsedGroupsStream(uint32_t w, uint32_t h, uint32_t groups) {
    Vp8lBits v;
    // a code of `alphabet` symbols whose first 256 take 8 bits each: its code-length code gives
    // lengths 0 and 8 a bit each
    auto bytes8 = [&](int alphabet) {
        v.put(0, 1);
        v.put(12 - 4, 4);  // code-length code lengths up to length 8's (the 12th in libwebp's order)
        for (int i = 0; i < 12; ++i) v.put(i == 2 || i == 11 ? 1 : 0, 3);
        v.put(0, 1);  // all symbols
        for (int s = 0; s < alphabet; ++s) v.put(s < 256 ? 1 : 0, 1);
    };
    auto byte8 = [&](uint32_t s) {  // most significant bit first, as codes are read
        for (int b = 7; b >= 0; --b) v.put(s >> b & 1u, 1);
    };
    v.header(w, h);
    // the meta image's group: green and red take a byte
    bytes8(256 + 24);
    bytes8(256);
    v.one_symbol(0);
    v.one_symbol(0);
    v.one_symbol(0);
    const uint64_t meta = uint64_t{(w + 3) / 4} * ((h + 3) / 4);
    for (uint64_t i = 0; i < meta; ++i) {
        const uint32_t g = i < groups ? static_cast<uint32_t>(i) : 0;
        byte8(g & 0xFF);
        byte8(g >> 8);
    }
    for (uint32_t g = 0; g < groups; ++g)
        for (int c = 0; c < 5; ++c) v.one_symbol(0);
    return v.riff();
}

Bytes WebpStrip(uint32_t w, uint32_t h, const Bytes& stream) {
    Directory d = Contiguous(w, h, 3, 8, COMPRESSION_WEBP, PHOTOMETRIC_RGB);
    d.Set(278, 4, {h});
    d.Units(false, {d.Blob(stream)});
    return d.Finish();
}

Bytes WebpGroupsStream(uint32_t w, uint32_t groups) {
    Vp8lBits v;
    v.header(w, 1);
    // its pixels all name the last group: green its low byte, red its high byte
    v.one_symbol((groups - 1) & 0xFF);
    v.one_symbol((groups - 1) >> 8);
    v.one_symbol(0);
    v.one_symbol(0);
    v.one_symbol(0);
    for (uint32_t g = 0; g < groups; ++g)
        for (int c = 0; c < 5; ++c) v.one_symbol(0);
    return v.riff();
}

Bytes WebpStrips(uint32_t w, uint32_t h, const Bytes& stream, bool shared, size_t pad_to) {
    Directory d = Contiguous(w, h, 3, 8, COMPRESSION_WEBP, PHOTOMETRIC_RGB);
    d.Set(278, 4, {1});
    std::vector<size_t> units(h);
    for (uint32_t y = 0; y < h; ++y) units[y] = shared && y > 0 ? units[0] : d.Blob(stream);
    d.Units(false, units);
    return d.Finish(pad_to);
}

Bytes JpegGreyStrips(uint32_t w, uint32_t h, uint32_t rows, const Bytes& jpeg) {
    return JpegStrips(w, h, rows, 1, jpeg, jpeg);
}

Bytes LercZeros(uint32_t w, uint32_t h, int spp, uint32_t tile) {
    return WithLibtiff([&](TIFF* tif) {
        bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h) &&
                  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp) &&
                  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
                  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LERC);
        if (spp == 4 || spp == 2) {
            const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            ok = ok && TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        const uint32_t uw = tile != 0 ? tile : w, uh = tile != 0 ? tile : h;
        if (tile != 0)
            ok = ok && TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile) && TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
        else
            ok = ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
        if (!ok) return false;
        const Bytes zeros(static_cast<size_t>(uw) * uh * spp, 0);
        const uint32_t units = tile != 0 ? TIFFNumberOfTiles(tif) : 1;
        for (uint32_t u = 0; u < units && ok; ++u) {
            void* p = const_cast<unsigned char*>(zeros.data());
            const tmsize_t n = static_cast<tmsize_t>(zeros.size());
            ok = (tile != 0 ? TIFFWriteEncodedTile(tif, u, p, n) : TIFFWriteEncodedStrip(tif, u, p, n)) >= 0;
        }
        return ok;
    });
}

Bytes OldJpeg(uint32_t w, uint32_t h, int spp, const Bytes& jpeg) {
    Directory d = Contiguous(w, h, static_cast<uint32_t>(spp), 8, COMPRESSION_OJPEG,
                             spp == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_YCBCR);
    d.Set(278, 4, {h});
    d.Set(512, 3, {1});  // JPEGProc: baseline, whatever the stream says
    // the interchange format's offset is the only blob's, right after the values: set it below
    d.Set(513, 4, {0});
    d.Set(514, 4, {static_cast<uint32_t>(jpeg.size())});
    const size_t blob = d.Blob(jpeg);
    d.Units(false, {blob});
    Bytes t = d.Finish();
    // the strip's offset is where the stream starts: copy it into JPEGInterchangeFormat
    const unsigned entries = t[8] | t[9] << 8;
    uint32_t strip_at = 0;
    for (unsigned i = 0; i < entries; ++i) {
        const size_t e = 10 + 12 * i;
        const unsigned tag = t[e] | t[e + 1] << 8;
        if (tag == 273) strip_at = t[e + 8] | t[e + 9] << 8 | t[e + 10] << 16 | static_cast<uint32_t>(t[e + 11]) << 24;
    }
    for (unsigned i = 0; i < entries; ++i) {
        const size_t e = 10 + 12 * i;
        if ((t[e] | t[e + 1] << 8) == 513) Put32(&t, e + 8, strip_at);
    }
    return t;
}

Bytes Samples(uint32_t w, uint32_t h, int spp, int bytes_per_sample, unsigned seed) {
    Bytes v(static_cast<size_t>(w) * h * spp * bytes_per_sample);
    unsigned s = 2463534242u + seed;
    size_t i = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int k = 0; k < spp * bytes_per_sample; ++k) {
                s ^= s << 13;
                s ^= s >> 17;
                s ^= s << 5;
                const unsigned smooth = (x * 255 / (w > 1 ? w - 1 : 1) + y * 97 / (h > 1 ? h - 1 : 1) + k * 60) % 256;
                v[i++] = static_cast<unsigned char>((smooth + (s & 7)) & 255);
            }
    return v;
}

Bytes Layout(uint32_t w, uint32_t h, int spp, int bps, int photometric, int compression, uint32_t rows, uint32_t tw,
             uint32_t th, const Bytes& samples, const std::vector<uint16_t>* map) {
    return WithLibtiff([&](TIFF* tif) {
        bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h) &&
                  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp) &&
                  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric) &&
                  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
        if (spp == 4 || (spp == 2 && photometric != PHOTOMETRIC_RGB)) {
            const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            ok = ok && TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        if (map != nullptr) {
            const size_t n = size_t{1} << bps;
            ok = ok && TIFFSetField(tif, TIFFTAG_COLORMAP, map->data(), map->data() + n, map->data() + 2 * n);
        }
        if (!ok) return false;
        const size_t row = (static_cast<size_t>(w) * spp * bps + 7) / 8;
        if (tw == 0) {
            if (!TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows)) return false;
            for (uint32_t y = 0, s = 0; y < h && ok; y += rows, ++s) {
                const size_t n = row * std::min(rows, h - y);
                ok = TIFFWriteEncodedStrip(tif, s, const_cast<unsigned char*>(samples.data() + y * row),
                                           static_cast<tmsize_t>(n)) >= 0;
            }
            return ok;
        }
        if (!TIFFSetField(tif, TIFFTAG_TILEWIDTH, tw) || !TIFFSetField(tif, TIFFTAG_TILELENGTH, th)) return false;
        const size_t pixel_bits = static_cast<size_t>(spp) * bps, tile_row = (tw * pixel_bits + 7) / 8;
        Bytes tile(tile_row * th);
        for (uint32_t ty = 0; ty < h && ok; ty += th)
            for (uint32_t tx = 0; tx < w && ok; tx += tw) {
                std::fill(tile.begin(), tile.end(), 0);
                for (uint32_t y = 0; y < th && ty + y < h; ++y) {
                    // whole bytes only: tiles of 8-bit multiples or tile widths that keep the bytes aligned
                    const size_t from = (ty + y) * row + tx * pixel_bits / 8;
                    const size_t n = std::min(tile_row, row - tx * pixel_bits / 8);
                    memcpy(tile.data() + y * tile_row, samples.data() + from, n);
                }
                ok = TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0) >= 0;
            }
        return ok;
    });
}

Bytes Palette16(uint32_t w, uint32_t h) {
    std::vector<uint16_t> map(3 * 65536);
    for (size_t i = 0; i < 65536; ++i) {
        map[i] = static_cast<uint16_t>(i);
        map[65536 + i] = static_cast<uint16_t>(65535 - i);
        map[2 * 65536 + i] = static_cast<uint16_t>(i / 2);
    }
    return Layout(w, h, 1, 16, PHOTOMETRIC_PALETTE, COMPRESSION_NONE, h, 0, 0, Samples(w, h, 1, 2), &map);
}

Bytes PixarLogOneStrip(uint32_t w, uint32_t h, int spp, uint32_t rows, const Bytes& samples) {
    // libtiff writes PixarLog only for strips it can buffer: the tag is set to `rows` afterwards
    Bytes f = WithLibtiff([&](TIFF* tif) {
        bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h) &&
                  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp) &&
                  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
                  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PIXARLOG) &&
                  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
        return ok && TIFFWriteEncodedStrip(tif, 0, const_cast<unsigned char*>(samples.data()),
                                           static_cast<tmsize_t>(samples.size())) >= 0;
    });
    if (!f.empty() && !(rows != 0 ? PatchTag(&f, TIFFTAG_ROWSPERSTRIP, rows) : RemoveTag(&f, TIFFTAG_ROWSPERSTRIP)))
        f.clear();
    return f;
}

Bytes SharedTiles(int compression, uint32_t w, uint32_t h, uint32_t tile) {
    MemFile m;
    m.data = Layout(tile, tile, 3, 8, PHOTOMETRIC_RGB, compression, 0, tile, tile, Samples(tile, tile, 3));
    TIFF* tif = TIFFClientOpen("one.tif", "r", &m, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
    if (tif == nullptr) return {};
    const uint64_t offset = TIFFGetStrileOffset(tif, 0), count = TIFFGetStrileByteCount(tif, 0);
    TIFFClose(tif);
    if (count == 0 || offset + count > m.data.size()) return {};
    Directory d = Contiguous(w, h, 3, 8, static_cast<uint32_t>(compression), PHOTOMETRIC_RGB);
    d.Set(322, 4, {tile});
    d.Set(323, 4, {tile});
    const size_t blob =
        d.Blob(Bytes(m.data.begin() + static_cast<long>(offset), m.data.begin() + static_cast<long>(offset + count)));
    d.Units(true, std::vector<size_t>((w + tile - 1) / tile * ((h + tile - 1) / tile), blob));
    return d.Finish();
}

std::vector<Construction> Hostile() {
    using jpeg_files::Arithmetic;
    using jpeg_files::kColour;
    using jpeg_files::kGrey;
    using jpeg_files::Progressive;
    using jpeg_files::Sequential;
    return {
        // every strip a small baseline JPEG but the last, a progressive frame far taller than its strip
        {"jpeg_last_strip_32767x16384_progressive",
         JpegStrips(32767, 512, 16, 1, Sequential(32767, 16, kGrey), Arithmetic(32767, 16384, kGrey, true, 11)), false,
         "JPEG frame"},
        {"jpeg_last_strip_4096x32767_progressive",
         JpegStrips(4096, 4096, 16, 1, Sequential(4096, 16, kGrey), Arithmetic(4096, 32767, kGrey, true, 11)), false,
         "JPEG frame"},
        {"jpeg_last_strip_1024x65500_progressive",
         JpegStrips(1024, 1024, 16, 1, Sequential(1024, 16, kGrey), Arithmetic(1024, 65500, kGrey, true, 11)), false,
         "JPEG frame"},
        // two tiles that overhang the image by most of their second row, progressive in colour: at
        // the memory bound (197 MiB measured), within the scans' work
        {"jpeg_tiles_4096x3824_progressive_on_4096",
         JpegTiles(4096, 4096, 4096, 3824, false, Arithmetic(4096, 3824, kColour, true, 9)), true, "none"},
        // the same with a restart every MCU, which libjpeg resets its decoder for (0.91-1.23 s)
        {"jpeg_tiles_4096x3824_progressive_on_4096_restart_1",
         JpegTiles(4096, 4096, 4096, 3824, false, Arithmetic(4096, 3824, kColour, true, 9, 1)), false, "JPEG scans"},
        // 41 scans over a grey 4096 x 4096, 40 of them refinements (0.6 s)
        {"jpeg_strip_4096_41_refinement_scans",
         JpegGreyStrips(4096, 4096, 4096, Progressive(4096, 4096, kGrey, 1, 40, true)), false, "JPEG scans"},
        // sixteen 256-row strips of 41 arithmetic scans each
        {"jpeg_strips_4096_41_scans_each", JpegGreyStrips(4096, 4096, 256, Arithmetic(4096, 256, kGrey, true, 40)),
         false, "JPEG scans"},
        // units of tiny frames in as many scans as libtiff allows (99): libjpeg's setup of each scan
        // is the work, 4 million scans took 0.9-1.6 s
        {"jpeg_tiles_16_of_61_scans_each", JpegTiles(4096, 4096, 16, 16, false, Arithmetic(8, 8, kColour, true, 60)),
         false, "JPEG scans"},
        {"jpeg_strips_32767_of_99_scans_each", JpegGreyStrips(8, 32767, 1, Arithmetic(8, 1, kGrey, true, 98)), false,
         "JPEG scans"},
        {"lerc_tile_4096_rgba_zeros", LercZeros(4096, 4096, 4, 4096), false, "memory"},
        // 65,536 tiles of 16 x 16 sharing one stream: liblzma's and libwebp's start for each was the
        // work (1.1 and 1.0 s)
        {"lzma_tiles_16_shared", SharedTiles(COMPRESSION_LZMA, 4096, 4096, 16), false, "stream per unit"},
        {"webp_tiles_16_shared", SharedTiles(COMPRESSION_WEBP, 4096, 4096, 16), false, "stream per unit"},
        // uncompressed: libtiff reads no more than a row of each (0.15 s)
        {"lying_byte_counts_32767_strips", LyingByteCounts(512, 32767, 700000), true, "none"},
        {"lying_byte_counts_deflate_4096_strips", LyingByteCounts(512, 4096, 100000, true), false, "read total"},
        // every strip a small baseline JPEG but the last, a baseline frame of the whole image: libjpeg
        // decodes all of it, libtiff fails (only the frame's rows tell)
        {"jpeg_last_strip_4096x4096_baseline",
         JpegStrips(4096, 4096, 16, 1, Sequential(4096, 16, kGrey), Sequential(4096, 4096, kGrey)), false,
         "JPEG frame"},
        // one-row strips of a 1,310-byte lossless WebP stream that declares 512 Huffman groups, which
        // libwebp builds for every strip: shared by 2,048 strips (8.9 s), each its own copy (3 s)
        {"webp_strips_2048_shared_groups", WebpStrips(512, 2048, WebpGroupsStream(512, 512), true, 54272), false,
         "WebP shared bytes"},
        {"webp_strips_760_own_groups", WebpStrips(512, 760, WebpGroupsStream(512, 512), false), false,
         "WebP Huffman groups"},
        // one strip whose meta-Huffman image uses each of 39,990 groups: libwebp keeps the tables
        // of every one (225 MiB); with 4,000 it decodes
        {"webp_strip_800_used_groups", WebpStrip(800, 800, WebpUsedGroupsStream(800, 800, 39990)), false, "memory"},
        {"webp_strip_800_4000_used_groups", WebpStrip(800, 800, WebpUsedGroupsStream(800, 800, 4000)), true, "none"},
        // one strip of zeros whose stream declares a window far beyond the strip: the decoder's
        // window is written as far as the strip decodes, beside it
        {"zstd_strip_4096_rgba_window_2p27", ZstdWindowZeros(4096, 4096, 27), true, "none"},
        {"xz_strip_4096_rgba_dictionary_1gib", XzDictionaryZeros(4096, 4096, 30), true, "none"},
    };
}

}  // namespace tiff_builders
