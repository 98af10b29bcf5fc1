// TIFF encoder and decoder over libtiff, on files and memory through ImgStream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tiffio.h>

#include "img_buffer.h"
#include "img_checksum.h"
#include "img_codec.h"
#include "img_codec_util.h"
#include "img_jpeg_scan.h"
#include "img_stream.h"
#include "qv_decode_budget.h"

using namespace imgcodec;

namespace {

const char kWriteName[] = "To.Zpf.Tif.Mem";
const char kReadName[] = "From.Zpf.Tif.Mem";
constexpr float kDefaultDpi = 500.0f;

// libtiff's warning and error handlers are cleared once per process so that it never prints.
int g_tiff_quiet = 0;

void QuietTiff() {
    if (g_tiff_quiet) return;
    g_tiff_quiet = 1;
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
}

// What the RGBA reader represents: up to 4 colour samples and a few extra ones, at most 16 bits each.
// Together with the pixel budget this bounds the bytes libtiff decodes for one image (16 a pixel).
constexpr uint16_t kMaxSamplesPerPixel = 8;
constexpr uint16_t kMaxBitsPerSample = 16;
// The strips or tiles of one plane may cover at most twice the pixel limit: every tiling with
// tiles of up to 1024 a side fits, tiles that overhang the image by nearly their whole size (and
// so decode up to four times its pixels) do not.
constexpr uint64_t kMaxUnitAreaFactor = 2;
// Rows a strip image is read in at a time where it is read in bands.
constexpr uint32_t kBandRows = 16;
// libjpeg's own tables beside its row buffers and coefficients (libtiff counts the same).
constexpr uint64_t kJpegStateBytes = 1 << 20;

// Any one allocation of libtiff may take what a decode may cost beside the raster.
tmsize_t MaxSingleAlloc() { return static_cast<tmsize_t>(qv::decode_memory_limit() - qv::decode_raster_byte_limit()); }

// A stream libtiff reads, with the decode's run-time bound: libtiff calls the read procedure for
// every strip or tile it reads (libtiff never maps our streams), so a decode past its allowance stops
// at the next one, which fails as a short read.
struct TiffSource {
    ImgStream stream;  // first: the other procedures take the handle as the stream
    qv::DecodeTimeBound* bound;
};

tsize_t BoundedRead(thandle_t handle, tdata_t buf, tsize_t size) {
    TiffSource* s = static_cast<TiffSource*>(handle);
    if (s->bound->exceeded()) return 0;
    return ImgStreamRead(&s->stream, buf, size);
}

// A reader when source is given, else a writer of stream.
TIFF* OpenClient(const char* name, ImgStream* stream, TiffSource* source) {
    QuietTiff();
    const thandle_t handle = static_cast<thandle_t>(source != nullptr ? &source->stream : stream);
    if (source == nullptr)
        return TIFFClientOpen(name, "w", handle, ImgStreamRead, ImgStreamWrite, ImgStreamSeek, ImgStreamClose,
                              ImgStreamSize, ImgStreamMap, ImgStreamUnmap);
#if TIFFLIB_VERSION >= 20221213
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (opts == nullptr) return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, MaxSingleAlloc());
    TIFF* tif = TIFFClientOpenExt(name, "r", handle, BoundedRead, ImgStreamWrite, ImgStreamSeek, ImgStreamClose,
                                  ImgStreamSize, ImgStreamMap, ImgStreamUnmap, opts);
    TIFFOpenOptionsFree(opts);
    return tif;
#else
    return TIFFClientOpen(name, "r", handle, BoundedRead, ImgStreamWrite, ImgStreamSeek, ImgStreamClose, ImgStreamSize,
                          ImgStreamMap, ImgStreamUnmap);
#endif
}

// Tags, then the rows; false on any libtiff failure.
bool WriteImage(TIFF* tif, const unsigned char* pixels, int width, int height, int layout, bool grey, int quality,
                float resolution, int output) {
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width)) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height)) &&
              TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    const bool jpeg = quality < 0;
    uint16_t ramp[256];
    if (grey) {
        // libtiff refuses JPEG on a palette image: JPEG grey is min-is-black without a map
        ok = ok && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
             TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
             TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, jpeg ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_PALETTE) &&
             TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(height));
        if (!jpeg) {
            for (int i = 0; i < 256; ++i) ramp[i] = static_cast<uint16_t>(i * 257);
            ok = ok && TIFFSetField(tif, TIFFTAG_COLORMAP, ramp, ramp, ramp);
        }
    } else {
        ok = ok && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3) &&
             TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
             TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
             TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(height));
    }
    if (quality >= 1) {
        ok = ok && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
             TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    } else if (quality == 0) {
        ok = ok && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_DEFLATE);
    } else {
        const int q = quality < -100 ? 100 : -quality;
        ok = ok && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG) &&
             TIFFSetField(tif, TIFFTAG_JPEGQUALITY, q) && TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    ok = ok && TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
         TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<double>(resolution)) &&
         TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<double>(resolution));
    if (!ok) return false;
    const size_t row_bytes = ((static_cast<size_t>(width) * (grey ? 8 : 24) + 31) >> 5) * 4;
    unsigned char* row = static_cast<unsigned char*>(_TIFFmalloc(static_cast<tmsize_t>(row_bytes)));
    if (row == nullptr) return false;
    memset(row, 0, row_bytes);
    const bool rgb_in = layout == 0;
    for (int y = 0; y < height && ok; ++y) {
        const unsigned char* s = pixels + static_cast<size_t>(y) * width * (rgb_in ? 3 : 1);
        unsigned char* d = row;
        for (int x = 0; x < width; ++x) {
            if (!rgb_in) {
                if (grey) {
                    *d++ = s[x];
                } else {
                    d[0] = d[1] = d[2] = s[x];
                    d += 3;
                }
            } else if (!grey) {
                memcpy(d, s + 3 * x, 3);
                d += 3;
            } else if (output == 1) {
                *d++ = s[3 * x + 1];
            } else {
                *d++ = static_cast<unsigned char>(LumaRgb(s + 3 * x));
            }
        }
        if (TIFFWriteScanline(tif, row, static_cast<uint32_t>(y), 0) < 0) ok = false;
    }
    _TIFFfree(row);
    return ok && TIFFWriteDirectory(tif);
}

// The strips' or tiles' data libtiff reads may total this many times the file (units may share data)...
constexpr uint64_t kMaxReadFileFactor = 4;
// ...or the raster's bytes, whichever is more: a few hundredths of a second of copying.
uint64_t MaxReadBytes(uint64_t file_size) {
    return std::max(kMaxReadFileFactor * file_size, qv::decode_raster_byte_limit());
}
// Bytes read first from a JPEG strip or tile: its tables and frame header, and the first scan's.
constexpr size_t kJpegHeadBytes = 4096;
// LZMA and WebP start a decoder for each strip or tile at some 15-30 us (liblzma maps and unmaps its
// dictionary): each unit holds a stream of at least these bytes of its own (xz's stream header and
// footer, block header and index of a block with data; WebP's RIFF, chunk and lossless headers), so
// units that share their data cannot multiply that work beyond what the file holds.
constexpr uint64_t kMinXzBytes = 48;
constexpr uint64_t kMinWebpBytes = 26;

// Reads the stream's bytes [offset, offset + n) through the client procs; libtiff seeks before each
// read of its own, so the position it is left at does not matter.
bool ReadAt(TIFF* tif, uint64_t offset, unsigned char* buf, size_t n) {
    const thandle_t h = TIFFClientdata(tif);
    if (TIFFGetSeekProc(tif)(h, offset, SEEK_SET) != offset) return false;
    return TIFFGetReadProc(tif)(h, buf, static_cast<tmsize_t>(n)) == static_cast<tmsize_t>(n);
}

// The strips' or tiles' data within what libtiff may read of the file in all; each unit's bytes
// are counted as far as the file holds them, for uncompressed data no more than its decoded size
// (as much as libtiff reads of it). libtiff fails on a unit of no bytes, on compressed data that
// runs past the file and on uncompressed data that the count or the file cut short, among the first
// `read_units`, which the RGBA reader reads.
bool ReadsFit(TIFF* tif, uint64_t file_size, uint64_t unit_bytes, bool uncompressed, uint64_t read_units) {
    const bool tiled = TIFFIsTiled(tif);
    const uint32_t units = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const uint64_t limit = MaxReadBytes(file_size);
    uint32_t h = 0, rows = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    const uint32_t strips_per_plane = rows == 0 ? 1 : h / rows + (h % rows != 0);
    uint64_t total = 0;
    for (uint32_t u = 0; u < units; ++u) {
        const uint64_t offset = TIFFGetStrileOffset(tif, u), count = TIFFGetStrileByteCount(tif, u);
        if (u < read_units) {
            const uint64_t held = offset > file_size ? 0 : std::min(count, file_size - offset);
            if (count == 0 || (!uncompressed && held < count)) return false;
            // a strip's decoded bytes: the last one's rows are what is left of the image
            const uint32_t s = u % strips_per_plane;
            const uint64_t need =
                tiled || s + 1 < strips_per_plane ? unit_bytes : TIFFVStripSize64(tif, std::min(rows, h - s * rows));
            if (uncompressed && held < need) return false;
        }
        uint64_t n = std::min(count, file_size);
        if (uncompressed) n = std::min(n, unit_bytes);
        total += n;
        if (total > limit) return false;
    }
    return true;
}

// Every JPEG strip or tile read from its own markers: no frame wider than its unit or taller than
// `unit_h` (the rows of a strip, the tile's length), the most one unit keeps while libjpeg decodes
// it in *held, and the scans' blocks of all units within the budget's work.
bool JpegUnitsFit(TIFF* tif, uint64_t file_size, uint32_t unit_w, uint32_t unit_h, uint64_t* held) {
    const uint32_t units = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const uint64_t max_blocks = JpegScanBlockLimit();
    std::vector<unsigned char> buf;
    uint64_t blocks = 0;
    *held = 0;
    for (uint32_t k = 0; k < units; ++k) {
        const uint64_t offset = TIFFGetStrileOffset(tif, k);
        if (offset >= file_size) return false;
        const size_t count = static_cast<size_t>(std::min(TIFFGetStrileByteCount(tif, k), file_size - offset));
        JpegUnit u;
        size_t n = std::min(count, kJpegHeadBytes);
        buf.resize(n);
        if (!ReadAt(tif, offset, buf.data(), n)) return false;
        JpegParse r = ParseJpegUnit(buf.data(), n, n == count, &u);
        if (r == JpegParse::kMore) {
            // a scan after the first of a multi-scan frame: the whole unit
            u = JpegUnit();
            n = count;
            buf.resize(n);
            if (!ReadAt(tif, offset, buf.data(), n)) return false;
            r = ParseJpegUnit(buf.data(), n, true, &u);
        }
        // libtiff lets a last strip's frame run past the image, libjpeg then decodes all of it
        if (r != JpegParse::kOk || u.width > unit_w || u.height > unit_h) return false;
        blocks += u.scan_blocks;
        if (blocks > max_blocks) return false;
        *held = std::max(*held, kJpegStateBytes + u.row_bytes + (u.multi_scan ? u.coefficient_bytes : 0));
    }
    return true;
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

// An old-style JPEG's stream named by its interchange format tags: libtiff's reader of it refuses
// frames other than sequential ones when it decodes, so the check refuses them as well. It builds
// libjpeg's frame from the tags, so the stream's sizes do not count. Without the tag the tables come
// from tags of their own and the strips hold bare scans, or, without table tags either, the first
// strip holds the stream.
bool OldJpegFits(TIFF* tif, uint64_t file_size) {
    // libtiff gives both as 64-bit values
    uint64_t offset = 0, length = 0;
    if (!TIFFGetField(tif, TIFFTAG_JPEGIFOFFSET, &offset)) offset = 0;
    if (!TIFFGetField(tif, TIFFTAG_JPEGIFBYTECOUNT, &length)) length = 0;
    uint32_t count = 0;
    void* tables = nullptr;
    const bool table_tags = TIFFGetField(tif, TIFFTAG_JPEGQTABLES, &count, &tables) && count != 0;
    if (offset == 0) {
        if (table_tags) return true;
        offset = TIFFGetStrileOffset(tif, 0);
        length = TIFFGetStrileByteCount(tif, 0);
    }
    if (offset == 0 || offset >= file_size) return false;
    length = std::min(length != 0 ? length : file_size - offset, std::min<uint64_t>(file_size - offset, 1 << 16));
    std::vector<unsigned char> p(static_cast<size_t>(length));
    if (length < 2 || !ReadAt(tif, offset, p.data(), p.size())) return false;
    size_t i = 0;
    while (i + 4 <= p.size()) {
        const unsigned char m = p[i + 1];
        // libtiff stops at a byte that begins no marker and takes the tables from the tags
        if (p[i] != 0xFF) return table_tags;
        if (m == 0xFF) {
            ++i;
            continue;
        }
        if (m == 0xDA || m == 0xC0 || m == 0xC1) return true;
        if (m == 0xD8) {
            i += 2;
            continue;
        }
        // tables, restart interval, application segments and comments come before the frame
        if (m != 0xDB && m != 0xC4 && m != 0xDD && m != 0xFE && (m & 0xF0) != 0xE0) return false;
        i += 2 + (static_cast<size_t>(p[i + 2]) << 8 | p[i + 3]);
    }
    return true;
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
// palette and other layouts its check lets through) and ends again.
bool RgbaReaderTakes(TIFF* tif) {
    char why[1024];
    if (!TIFFRGBAImageOK(tif, why)) return false;
    TIFFRGBAImage img;
    if (!TIFFRGBAImageBegin(&img, tif, 1, why)) return false;
    TIFFRGBAImageEnd(&img);
    return true;
}

// The image within the decode budget, a sample layout the RGBA reader takes, strips or tiles that
// cover the image without decoding much beyond it, data that libtiff reads in reasonable measure of
// the file, and what the decode will hold within the memory limit: all from the tags and, for JPEG,
// the markers of every strip or tile, before libtiff sizes and clears anything, in every mode.
// *bands tells how the decode reads strips: whole, as libtiff's RGBA reader does (the fastest), or
// in bands of rows where a whole strip would not fit, and for PixarLog and SGILog.
bool DecodeFits(TIFF* tif, uint32_t w, uint32_t h, uint64_t file_size, bool* bands) {
    *bands = false;
    if (!qv::decode_size_allowed(w, h)) return false;
    uint16_t spp = 1, bps = 1, planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE, photometric = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (spp < 1 || spp > kMaxSamplesPerPixel || bps < 1 || bps > kMaxBitsPerSample) return false;
    // jbig-kit allocates the picture that its own header claims and aborts the process when it cannot
    if (compression == COMPRESSION_JBIG) return false;
    if (!RgbaReaderTakes(tif)) return false;
    const bool contig = planar == PLANARCONFIG_CONTIG || spp == 1;
    if (!CodecTakes(tif, compression, bps, spp, contig)) return false;
    const bool ycbcr = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) && photometric == PHOTOMETRIC_YCBCR;
    // the RGBA reader has libjpeg convert YCbCr to RGB, which sizes strips and tiles at full resolution
    if (compression == COMPRESSION_JPEG && ycbcr && contig &&
        !TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
        return false;
    const bool tiled = TIFFIsTiled(tif);
    uint32_t uw = w, uh = h, rows = h;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    if (tiled) {
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &uw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &uh)) return false;
    } else {
        uh = std::min(rows, h);
    }
    const uint64_t max_area = kMaxUnitAreaFactor * qv::decode_pixel_limit();
    if (uw < 1 || uh < 1 || uw > max_area || uh > max_area) return false;
    const uint64_t across = (uint64_t{w} + uw - 1) / uw * uw, down = (uint64_t{h} + uh - 1) / uh * uh;
    if (across * down > max_area) return false;
    const uint64_t unit = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    const uint64_t planes = contig ? 1 : std::min<uint64_t>(spp, 4);
    // one strip or tile with all its samples holds no more than the raster of the largest image
    if (unit == 0 || unit * planes > qv::decode_raster_byte_limit()) return false;
    const uint64_t units = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    // the RGBA reader reads the colour planes of a separate image, and only the first for grey
    const uint64_t colour = photometric == PHOTOMETRIC_SEPARATED ? 4
                            : photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_YCBCR ||
                                    photometric == PHOTOMETRIC_CIELAB || photometric == PHOTOMETRIC_ICCLAB ||
                                    photometric == PHOTOMETRIC_ITULAB
                                ? 3
                                : 1;
    const uint64_t read_units = contig ? units : units / spp * std::min<uint64_t>(colour, spp);
    if (!ReadsFit(tif, file_size, unit, compression == COMPRESSION_NONE, read_units)) return false;
    if (compression == COMPRESSION_LZMA && units * kMinXzBytes > file_size) return false;
#ifdef COMPRESSION_WEBP
    if (compression == COMPRESSION_WEBP && units * kMinWebpBytes > file_size) return false;
#endif
    if (compression == COMPRESSION_OJPEG && !OldJpegFits(tif, file_size)) return false;

    // What libtiff holds while it fills the raster, for whole strips or tiles and for bands of rows,
    // and what the codec keeps beside them.
    const uint64_t line = TIFFScanlineSize64(tif);
    uint64_t whole = unit * planes, banded = kBandRows * line, kept = 0;
    switch (compression) {
    case COMPRESSION_PIXARLOG: {
        // 16 bits a sample of all rows of a strip (tiles have none, so libtiff cannot read them),
        // written only as far as one read asks
        const uint64_t buffer = 2 * (contig ? spp : 1) * (uint64_t{w} * uh + 1);
        if (buffer > static_cast<uint64_t>(MaxSingleAlloc())) return false;
        whole += buffer;
        banded += 2 * kBandRows * line;
        break;
    }
    case COMPRESSION_SGILOG:
    case COMPRESSION_SGILOG24:  // 32 bits a pixel
        whole += 4 * uint64_t{uw} * uh;
        banded += 4 * uint64_t{kBandRows} * w;
        break;
#ifdef COMPRESSION_LERC
    case COMPRESSION_LERC:
        // a decoded copy of the unit and mask and LERC's own buffers (measured up to 4096 x 4096 at
        // most 1.8 bytes a pixel), which stay in the heap beside the image after libtiff is closed
        kept = unit + 3 * uint64_t{uw} * uh;
        whole += kept;
        banded = whole;
        break;
#endif
#ifdef COMPRESSION_WEBP
    case COMPRESSION_WEBP:
        whole += unit;  // a whole strip or tile decoded first, then copied
        banded = whole;
        break;
#endif
    case COMPRESSION_JPEG: {
        uint64_t held = 0;
        if (!JpegTablesOnly(tif) || !JpegUnitsFit(tif, file_size, uw, uh, &held)) return false;
        whole += held;
        banded += held;
        break;
    }
    default: break;
    }
    const uint64_t pixels = uint64_t{w} * h;
    const uint64_t raster = qv::kRasterPixelBytes * pixels, image = ImgAllocPixelSize(kLayoutRgb) * pixels;
    // libtiff is closed before the image is allocated beside the raster, but what a codec leaves in
    // the heap stays
    auto fits = [&](uint64_t held) { return raster + std::max(held, image + kept) <= qv::decode_memory_limit(); };
    const bool log =
        compression == COMPRESSION_PIXARLOG || compression == COMPRESSION_SGILOG || compression == COMPRESSION_SGILOG24;
    if (CanReadInBands(tif) && (log || !fits(whole))) {
        *bands = true;
        return fits(banded);
    }
    return fits(whole);
}

// The layout the decode gives for a request of -1 as far as the tags tell: grey for grey
// photometrics and for palettes of grey entries only (as the RGBA reader scales them), else colour.
int InfoLayout(TIFF* tif) {
    uint16_t photometric = 0, bps = 1;
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE ||
        photometric == PHOTOMETRIC_LOGL)
        return kLayoutGreyLuma;
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (photometric != PHOTOMETRIC_PALETTE || bps > 8 || !TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b))
        return kLayoutRgb;
    const size_t n = size_t{1} << bps;
    // a map of 8-bit values is taken as it is, else its high bytes
    bool eight = true;
    for (size_t i = 0; i < n; ++i) eight = eight && r[i] < 256 && g[i] < 256 && b[i] < 256;
    const int shift = eight ? 0 : 8;
    for (size_t i = 0; i < n; ++i) {
        if (r[i] >> shift != g[i] >> shift || g[i] >> shift != b[i] >> shift) return kLayoutRgb;
    }
    return kLayoutGreyLuma;
}

// The RGBA raster of the whole image, top row first, in whole strips or tiles as libtiff's RGBA
// reader takes them or, for `bands`, in bands of rows.
bool ReadRaster(TIFF* tif, uint32_t* raster, uint32_t w, uint32_t h, bool bands) {
    char why[1024];
    TIFFRGBAImage img;
    if (!TIFFRGBAImageBegin(&img, tif, 1, why)) return false;
    img.req_orientation = ORIENTATION_TOPLEFT;
    bool ok;
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    std::vector<unsigned char> tile_data;
    if (TIFFIsTiled(tif) && compression == COMPRESSION_NONE) {
        // libtiff 4.5 refuses an uncompressed tile unless its read buffer is exactly the tile's
        // size, and rounds the buffer it allocates itself up to 1 KiB (tiles of 16 or 48 a side):
        // the buffer of the tile's size is ours
        tile_data.resize(static_cast<size_t>(TIFFTileSize64(tif)));
        ok = TIFFReadBufferSetup(tif, tile_data.data(), static_cast<tmsize_t>(tile_data.size())) != 0;
        if (ok) ok = TIFFRGBAImageGet(&img, raster, w, h) != 0;
        // libtiff must not keep a buffer that goes away with this call
        TIFFReadBufferSetup(tif, nullptr, 0);
    } else if (!bands || !img.isContig) {
        ok = TIFFRGBAImageGet(&img, raster, w, h) != 0;
    } else {
        const tmsize_t line = TIFFScanlineSize(tif);
        unsigned char* band = line > 0 ? static_cast<unsigned char*>(_TIFFmalloc(line * kBandRows)) : nullptr;
        ok = band != nullptr;
        for (uint32_t y = 0; y < h && ok; y += kBandRows) {
            const uint32_t n = std::min(kBandRows, h - y);
            for (uint32_t i = 0; i < n && ok; ++i) ok = TIFFReadScanline(tif, band + i * line, y + i, 0) >= 0;
            if (ok) (*img.put.contig)(&img, raster + static_cast<size_t>(y) * w, 0, y, w, n, 0, 0, band);
        }
        if (band != nullptr) _TIFFfree(band);
    }
    TIFFRGBAImageEnd(&img);
    return ok;
}

int ReadResolution(TIFF* tif) {
    uint16_t unit = 0;
    float x = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (!TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x)) x = 0;
    if (unit == RESUNIT_CENTIMETER) return TruncToInt(x * 100.0 * kMmPerInch / 1000.0 + 0.5);
    if (unit == RESUNIT_INCH) return TruncToInt(x);
    return 0;
}

}  // namespace

int WriteTiff(const char* path, const unsigned char* pixels, int width, int height, int layout, int dpi,
              int outputChoice, int quality, unsigned char** buf, int* length) {
    const bool to_file = path != nullptr && path[0] != '\0';
    if (!to_file && (buf == nullptr || length == nullptr)) return 0;
    auto fail = [&]() {
        if (!to_file) FreeImgBuffLen(buf, length);
        return 0;
    };
    if (pixels == nullptr || !SizeOk(width, height) || layout < 0 || layout > 3) return fail();
    const float resolution = dpi < 0 ? kDefaultDpi : static_cast<float>(dpi);
    if (outputChoice < 0) outputChoice = layout;
    const bool grey = outputChoice != 0;
    ImgStream stream;
    memset(&stream, 0, sizeof(stream));
    stream.writing = 1;
    if (to_file) {
        stream.file = fopen(path, "wbe");
        if (stream.file == nullptr) return 0;
    } else {
        // n + n / 2 + 5120 must stay within an int
        const int plane = ImgPlaneSize(width, height, grey ? 1 : 3);
        if (plane <= 0 || plane > (INT_MAX - 5120) / 3 * 2) return fail();
        if (!GetEncodeCapacity(buf, length, width, height, outputChoice)) return fail();
        stream.data = *buf;
        stream.capacity = *length;
    }
    TIFF* tif = OpenClient(to_file ? path : kWriteName, &stream, nullptr);
    bool ok = tif != nullptr;
    if (ok) {
        ok = WriteImage(tif, pixels, width, height, layout, grey, quality, resolution, outputChoice);
        TIFFClose(tif);
    }
    if (to_file) {
        if (fclose(stream.file) != 0) ok = false;
        return ok ? 1 : 0;
    }
    if (!ok || stream.length <= 0) return fail();
    return stream.length;
}

int ReadTiff(const char* path, unsigned char** img, int* width, int* height, int* layout, int* dpi, int request,
             const unsigned char* data, int length) {
    const bool from_file = path != nullptr && path[0] != '\0';
    auto fail = [&]() {
        if (img != nullptr) FreeImgData(img);
        return 0;
    };
    TiffSource source;
    memset(&source.stream, 0, sizeof(source.stream));
    ImgStream& stream = source.stream;
    if (from_file) {
        const int size = ImgFileSize(path);
        if (size < 1) return fail();
        stream.file = fopen(path, "rbe");
        if (stream.file == nullptr) return fail();
        stream.fileSize = size;
    } else {
        if (data == nullptr || length < 8) return fail();
        stream.data = const_cast<unsigned char*>(data);
        stream.capacity = length;
    }
    qv::DecodeTimeBound bound(from_file ? static_cast<uint64_t>(stream.fileSize) : static_cast<uint64_t>(length));
    source.bound = &bound;
    TIFF* tif = OpenClient(from_file ? path : kReadName, nullptr, &source);
    uint32_t* raster = nullptr;
    int ok = 0;
    uint32_t w = 0, h = 0;
    int out_layout = 0, res = 0;
    do {
        if (tif == nullptr || TIFFNumberOfDirectories(tif) == 0 || !TIFFSetDirectory(tif, 0)) break;
        if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h)) break;
        bool bands = false;
        if (!DecodeFits(tif, w, h, from_file ? stream.fileSize : static_cast<uint64_t>(length), &bands)) break;
        if (dpi != nullptr) res = ReadResolution(tif);
        if (img == nullptr) {
            out_layout = InfoLayout(tif);
            ok = 1;
            break;
        }
        const int iw = static_cast<int>(w), ih = static_cast<int>(h);
        const int raster_bytes = ImgPlaneSize(iw, ih, 4);
        if (raster_bytes <= 0) break;
        raster = static_cast<uint32_t*>(_TIFFmalloc(raster_bytes));
        if (raster == nullptr || !ReadRaster(tif, raster, w, h, bands)) break;
        // the codec's buffers go before the image is allocated
        TIFFClose(tif);
        tif = nullptr;
        const size_t n = static_cast<size_t>(iw) * ih;
        if (request < 0) {
            out_layout = 2;
            for (size_t i = 0; i < n; ++i) {
                const uint32_t p = raster[i];
                if (TIFFGetR(p) != TIFFGetG(p) || TIFFGetG(p) != TIFFGetB(p)) {
                    out_layout = 0;
                    break;
                }
            }
        } else {
            out_layout = request > 2 ? 0 : request;
        }
        if (!AllocImgData(img, nullptr, nullptr, nullptr, iw, ih, out_layout)) break;
        unsigned char* d = *img;
        for (size_t i = 0; i < n; ++i) {
            const uint32_t p = raster[i];
            const unsigned char rgb[3] = {static_cast<unsigned char>(TIFFGetR(p)),
                                          static_cast<unsigned char>(TIFFGetG(p)),
                                          static_cast<unsigned char>(TIFFGetB(p))};
            if (out_layout == 0) {
                memcpy(d, rgb, 3);
                d += 3;
            } else if (out_layout == 1) {
                *d++ = rgb[1];
            } else {
                *d++ = static_cast<unsigned char>(LumaRgb(rgb));
            }
        }
        ok = 1;
    } while (false);
    if (raster != nullptr) _TIFFfree(raster);
    if (tif != nullptr) TIFFClose(tif);
    if (stream.file != nullptr) fclose(stream.file);
    if (!ok) return fail();
    if (width != nullptr) *width = static_cast<int>(w);
    if (height != nullptr) *height = static_cast<int>(h);
    if (layout != nullptr) *layout = out_layout;
    if (dpi != nullptr) *dpi = res;
    return 1;
}
