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
#include "img_stream.h"
#include "img_tiff_budget.h"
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

// libjpeg's own tables beside its row buffers and coefficients (libtiff counts the same).
constexpr uint64_t kJpegStateBytes = 1 << 20;

// Any one allocation of libtiff may take what a decode may cost beside the raster.
tmsize_t MaxSingleAlloc() { return static_cast<tmsize_t>(TiffMaxSingleAlloc()); }

TIFF* OpenClient(const char* name, const char* mode, ImgStream* stream) {
    QuietTiff();
#if TIFFLIB_VERSION >= 20221213
    if (mode[0] == 'r') {
        TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
        if (opts == nullptr) return nullptr;
        TIFFOpenOptionsSetMaxSingleMemAlloc(opts, MaxSingleAlloc());
        TIFF* tif = TIFFClientOpenExt(name, mode, static_cast<thandle_t>(stream), ImgStreamRead, ImgStreamWrite,
                                      ImgStreamSeek, ImgStreamClose, ImgStreamSize, ImgStreamMap, ImgStreamUnmap, opts);
        TIFFOpenOptionsFree(opts);
        return tif;
    }
#endif
    return TIFFClientOpen(name, mode, static_cast<thandle_t>(stream), ImgStreamRead, ImgStreamWrite, ImgStreamSeek,
                          ImgStreamClose, ImgStreamSize, ImgStreamMap, ImgStreamUnmap);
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

// JPEG scans over 8 x 8 blocks, all strips or tiles together: 32 scans of one component over the
// pixel limit (libjpeg's progression for four components at the budget takes 24), about half a
// second at the slowest coding (a chain of refinement scans, 46 ns a block).
constexpr uint64_t kJpegScansAtTheBudget = 32;
// What libjpeg spends setting up one scan, in blocks of the slowest coding (measured about 0.25 us):
// a scan of one block costs this much more, so that strips or tiles of many tiny scans each
// (libtiff allows 99 a unit) stay within the same work.
constexpr uint64_t kJpegScanSetupBlocks = 8;
// Bytes read first from a JPEG strip or tile: its tables and frame header, and the first scan's.
constexpr size_t kJpegHeadBytes = 4096;
// libjpeg's most components in a frame, and its largest sampling factor.
constexpr int kJpegMaxComponents = 10;
constexpr int kJpegMaxSampling = 4;

// What libjpeg will do with one JPEG strip or tile, from its markers read as libjpeg reads them.
struct JpegUnit {
    uint32_t width = 0, height = 0;
    // libjpeg keeps every coefficient of the frame: progressive, or a first scan without every component
    bool multi_scan = false;
    // 128 bytes a block of every component, in whole sampling units
    uint64_t coefficient_bytes = 0;
    // blocks entropy-decoded by all the scans together, with each scan's setup
    uint64_t scan_blocks = 0;
    // row buffers of the frame's width
    uint64_t row_bytes = 0;
};

enum class Parse { kOk, kBad, kMore };

// One JPEG stream of a strip or tile, p[0..n); `whole` when n is all of it. Markers are found as
// libjpeg finds them (bytes between segments skipped, stuffed zeros and restart markers inside
// scans); a single-scan frame is done at its first scan, which is all libjpeg keeps of it.
Parse ParseJpegUnit(const unsigned char* p, size_t n, bool whole, JpegUnit* u) {
    const Parse more = whole ? Parse::kBad : Parse::kMore;
    if (n < 2) return more;
    if (p[0] != 0xFF || p[1] != 0xD8) return Parse::kBad;
    struct Comp {
        unsigned id;
        uint64_t blocks;
    } comps[kJpegMaxComponents];
    int nc = 0, scans = 0;
    bool progressive = false;
    size_t i = 2;
    while (true) {
        const void* ff = i < n ? memchr(p + i, 0xFF, n - i) : nullptr;
        if (ff == nullptr) break;
        size_t j = static_cast<size_t>(static_cast<const unsigned char*>(ff) - p) + 1;
        while (j < n && p[j] == 0xFF) ++j;
        if (j >= n) break;
        const unsigned char m = p[j];
        i = j + 1;
        if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // stuffed zero, TEM, RSTn
        if (m == 0xD9) return scans > 0 ? Parse::kOk : Parse::kBad;
        if (m == 0xD8) return Parse::kBad;
        if (i + 2 > n) return more;
        const size_t len = static_cast<size_t>(p[i]) << 8 | p[i + 1];
        if (len < 2) return Parse::kBad;
        if (len > n - i) return more;
        const unsigned char* seg = p + i + 2;
        const size_t sl = len - 2;
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            // libjpeg decodes these frame types and fails on the others, and on a second frame
            if (nc != 0 || (m != 0xC0 && m != 0xC1 && m != 0xC2 && m != 0xC9 && m != 0xCA)) return Parse::kBad;
            if (sl < 6) return Parse::kBad;
            u->height = static_cast<uint32_t>(seg[1]) << 8 | seg[2];
            u->width = static_cast<uint32_t>(seg[3]) << 8 | seg[4];
            nc = seg[5];
            // libjpeg supports no DNL marker: a frame of no rows fails
            if (u->width == 0 || u->height == 0 || nc < 1 || nc > kJpegMaxComponents || sl < 6 + 3u * nc)
                return Parse::kBad;
            int hmax = 1, vmax = 1;
            for (int c = 0; c < nc; ++c) {
                const int h = seg[7 + 3 * c] >> 4, v = seg[7 + 3 * c] & 15;
                if (h < 1 || h > kJpegMaxSampling || v < 1 || v > kJpegMaxSampling) return Parse::kBad;
                hmax = std::max(hmax, h);
                vmax = std::max(vmax, v);
            }
            u->coefficient_bytes = 0;
            for (int c = 0; c < nc; ++c) {
                const uint64_t h = seg[7 + 3 * c] >> 4, v = seg[7 + 3 * c] & 15;
                const uint64_t bw = ((uint64_t{u->width} * h + hmax - 1) / hmax + 7) / 8;
                const uint64_t bh = ((uint64_t{u->height} * v + vmax - 1) / vmax + 7) / 8;
                comps[c] = {seg[6 + 3 * c], (bw + h - 1) / h * h * ((bh + v - 1) / v * v)};
                u->coefficient_bytes += 128 * comps[c].blocks;
            }
            u->row_bytes = uint64_t{8} * 2 * vmax * u->width * nc;
            progressive = m == 0xC2 || m == 0xCA;
        } else if (m == 0xDA) {
            if (nc == 0 || sl < 1) return Parse::kBad;
            const int ns = seg[0];
            if (ns < 1 || ns > nc || sl < 1 + 2u * ns) return Parse::kBad;
            uint64_t blocks = kJpegScanSetupBlocks;
            for (int k = 0; k < ns; ++k) {
                int c = 0;
                while (c < nc && comps[c].id != seg[1 + 2 * k]) ++c;
                if (c == nc) return Parse::kBad;
                blocks += comps[c].blocks;
            }
            if (scans++ == 0) {
                u->multi_scan = progressive || ns < nc;
                if (!u->multi_scan) {
                    // libjpeg fails on any later scan of a single-scan frame
                    u->scan_blocks = blocks;
                    return Parse::kOk;
                }
            }
            u->scan_blocks += blocks;
        }
        i += len;
    }
    // data ends without EOI: libjpeg decodes what there is
    return !whole ? Parse::kMore : scans > 0 ? Parse::kOk : Parse::kBad;
}

}  // namespace

// Every JPEG strip or tile read from its own markers: no frame wider than its unit or taller than
// `unit_h` (the rows of a strip, the tile's length), the most one unit keeps while libjpeg decodes
// it in *held, and the scans' blocks of all units within the budget's work.
TiffRule imgcodec::TiffJpegUnitsFit(TIFF* tif, uint64_t file_size, uint32_t unit_w, uint32_t unit_h, uint64_t* held) {
    const uint32_t units = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const uint64_t max_blocks = kJpegScansAtTheBudget * qv::decode_pixel_limit() / 64;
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
        Parse r = ParseJpegUnit(buf.data(), n, n == count, &u);
        if (r == Parse::kMore) {
            // a scan after the first of a multi-scan frame: the whole unit
            u = JpegUnit();
            n = count;
            buf.resize(n);
            if (!TiffReadAt(tif, offset, buf.data(), n)) return TiffRule::kJpegStream;
            r = ParseJpegUnit(buf.data(), n, true, &u);
        }
        // libtiff lets a last strip's frame run past the image, libjpeg then decodes all of it
        if (r != Parse::kOk) return TiffRule::kJpegStream;
        if (u.width > unit_w || u.height > unit_h) return TiffRule::kJpegFrame;
        blocks += u.scan_blocks;
        if (blocks > max_blocks) return TiffRule::kJpegScans;
        *held = std::max(*held, kJpegStateBytes + u.row_bytes + (u.multi_scan ? u.coefficient_bytes : 0));
    }
    return TiffRule::kNone;
}

namespace {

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

// The RGBA raster of the whole image, top row first, by the RGBA reader begun on it, in whole strips
// or tiles as the reader takes them or, for `bands`, in bands of rows.
bool ReadRaster(TIFF* tif, TIFFRGBAImage& img, uint32_t* raster, uint32_t w, uint32_t h, bool bands) {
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
        unsigned char* band = line > 0 ? static_cast<unsigned char*>(_TIFFmalloc(line * kTiffBandRows)) : nullptr;
        ok = band != nullptr;
        for (uint32_t y = 0; y < h && ok; y += kTiffBandRows) {
            const uint32_t n = std::min(kTiffBandRows, h - y);
            for (uint32_t i = 0; i < n && ok; ++i) ok = TIFFReadScanline(tif, band + i * line, y + i, 0) >= 0;
            if (ok) (*img.put.contig)(&img, raster + static_cast<size_t>(y) * w, 0, y, w, n, 0, 0, band);
        }
        if (band != nullptr) _TIFFfree(band);
    }
    return ok;
}

// R, G and B of a raster pixel (libtiff's TIFFGetR, G, B) and its luma as LumaRgb gives it.
inline unsigned PixelR(uint32_t p) { return p & 0xFF; }
inline unsigned PixelG(uint32_t p) { return p >> 8 & 0xFF; }
inline unsigned PixelB(uint32_t p) { return p >> 16 & 0xFF; }
inline unsigned char PixelLuma(uint32_t p) {
    return static_cast<unsigned char>((PixelR(p) * 4899u + PixelG(p) * 9617u + PixelB(p) * 1868u + 8192u) >> 14);
}

// The pixels of raster[from, n) as R, G, B at d.
void RasterToRgb(const uint32_t* raster, size_t from, size_t n, unsigned char* d) {
    size_t i = from;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // four bytes stored a pixel, the fourth overwritten by the next pixel's R
    for (; i + 1 < n; ++i, d += 3) memcpy(d, raster + i, 4);
#endif
    for (; i < n; ++i, d += 3) {
        const uint32_t p = raster[i];
        d[0] = static_cast<unsigned char>(PixelR(p));
        d[1] = static_cast<unsigned char>(PixelG(p));
        d[2] = static_cast<unsigned char>(PixelB(p));
    }
}

// Raster pixels tested for grey and narrowed to their values a block at a time, so that both loops
// vectorise.
constexpr size_t kGreyBlock = 4096;

// Whether the block's pixels are all grey (R, G and B the same), their R at out.
bool GreyBlock(const uint32_t* __restrict p, unsigned char* __restrict out) {
    uint32_t differ = 0;
    for (size_t i = 0; i < kGreyBlock; ++i) differ |= (p[i] ^ p[i] >> 8) & 0xFFFF;
    for (size_t i = 0; i < kGreyBlock; ++i) out[i] = static_cast<unsigned char>(p[i]);
    return differ == 0;
}

// The image in the layout of the request from the raster of n = iw x ih pixels, in one pass over
// it: for a request of -1 grey while every pixel is (their bytes are gathered at the raster's
// start, behind the pixels still to read), and colour from the first that is not.
bool RasterToImage(uint32_t* raster, int iw, int ih, int request, unsigned char** img, int* out_layout) {
    const size_t n = static_cast<size_t>(iw) * ih;
    if (request >= 0) {
        *out_layout = request > 2 ? kLayoutRgb : request;
        if (!AllocImgData(img, nullptr, nullptr, nullptr, iw, ih, *out_layout)) return false;
        unsigned char* d = *img;
        if (*out_layout == kLayoutRgb) {
            RasterToRgb(raster, 0, n, d);
        } else if (*out_layout == 1) {
            for (size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(PixelG(raster[i]));
        } else {
            for (size_t i = 0; i < n; ++i) d[i] = PixelLuma(raster[i]);
        }
        return true;
    }
    unsigned char* grey = reinterpret_cast<unsigned char*>(raster);
    unsigned char block[kGreyBlock];
    size_t i = 0;
    // a block's bytes go where pixels already read were
    for (; i + kGreyBlock <= n && GreyBlock(raster + i, block); i += kGreyBlock) memcpy(grey + i, block, kGreyBlock);
    for (; i < n; ++i) {
        const uint32_t p = raster[i];
        if ((p & 0xFFFFFFu) != PixelR(p) * 0x010101u) break;
        grey[i] = static_cast<unsigned char>(p);
    }
    // a grey pixel's luma is its value
    *out_layout = i == n ? kLayoutGreyLuma : kLayoutRgb;
    if (!AllocImgData(img, nullptr, nullptr, nullptr, iw, ih, *out_layout)) return false;
    unsigned char* d = *img;
    if (i == n) {
        memcpy(d, grey, n);
        return true;
    }
    for (size_t k = 0; k < i; ++k, d += 3) d[0] = d[1] = d[2] = grey[k];
    RasterToRgb(raster, i, n, d);
    return true;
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
    TIFF* tif = OpenClient(to_file ? path : kWriteName, "w", &stream);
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
    ImgStream stream;
    memset(&stream, 0, sizeof(stream));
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
    TIFF* tif = OpenClient(from_file ? path : kReadName, "r", &stream);
    uint32_t* raster = nullptr;
    TiffRgbaReader rgba;
    int ok = 0;
    uint32_t w = 0, h = 0;
    int out_layout = 0, res = 0;
    do {
        if (tif == nullptr || TIFFNumberOfDirectories(tif) == 0 || !TIFFSetDirectory(tif, 0)) break;
        if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h)) break;
        const TiffPlan plan =
            PlanTiffDecode(tif, w, h, from_file ? stream.fileSize : static_cast<uint64_t>(length), &rgba);
        if (!plan.fits) break;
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
        if (raster == nullptr || !ReadRaster(tif, *rgba.get(), raster, w, h, plan.bands)) break;
        // the codec's buffers go before the image is allocated
        rgba.End();
        TIFFClose(tif);
        tif = nullptr;
        if (!RasterToImage(raster, iw, ih, request, img, &out_layout)) break;
        ok = 1;
    } while (false);
    if (raster != nullptr) _TIFFfree(raster);
    rgba.End();
    if (tif != nullptr) TIFFClose(tif);
    if (stream.file != nullptr) fclose(stream.file);
    if (!ok) return fail();
    if (width != nullptr) *width = static_cast<int>(w);
    if (height != nullptr) *height = static_cast<int>(h);
    if (layout != nullptr) *layout = out_layout;
    if (dpi != nullptr) *dpi = res;
    return 1;
}
