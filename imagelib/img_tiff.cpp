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
// libtiff reads a strip or tile of up to 1 MiB into its read buffer in one step
constexpr uint64_t kTiffOwnReadBuffer = uint64_t{1} << 20;

// libtiff's warning and error handlers are cleared once per process so that it never prints.
int g_tiff_quiet = 0;

void QuietTiff() {
    if (g_tiff_quiet) return;
    g_tiff_quiet = 1;
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
}

// Any one allocation of libtiff may take what a decode may cost beside the raster.
tmsize_t MaxSingleAlloc() { return static_cast<tmsize_t>(TiffMaxSingleAlloc()); }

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
        if (plan.read_buffer > kTiffOwnReadBuffer &&
            !TIFFReadBufferSetup(tif, nullptr, static_cast<tmsize_t>(plan.read_buffer)))
            break;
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
