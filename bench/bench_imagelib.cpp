// Cost of the image library steps on the driver's enrolment and capture path, of decoding legitimate
// files, and of the JPEG and TIFF readers next to bare libjpeg and libtiff decodes of the same files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <tiffio.h>

#include "finger_gen.h"
#include "imagelib.h"
#include "jpeg_encode.h"
#include "tiff_builders.h"

namespace {

// Each iteration encodes one 320 x 240 grey frame through SaveImgBuff with last argument 1, the
// BMP code in BM_Decode's table, and releases the returned buffer with FreeImgBuff, so allocation
// and release are inside the timing.
void BM_EnrolmentBmp(benchmark::State& state) {
    std::vector<unsigned char> frame(320 * 240);
    // Only the low byte of i * 7 is kept, so the values cycle through 0 to 255 across the frame
    // instead of staying constant.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(i * 7);
    for (auto _ : state) {
        unsigned char* buf = nullptr;
        int len = 0;
        benchmark::DoNotOptimize(SaveImgBuff(frame.data(), 320, 240, 1, 19685, 2, 0, &buf, &len, 1));
        FreeImgBuff(&buf);
    }
}
BENCHMARK(BM_EnrolmentBmp);

// A Base64 round trip of 25764 bytes: the text takes 4 x ceil(25764 / 3) = 34352 characters,
// inside the 34400 reserved, and the decode writes back into 25800 bytes, more than the 25764
// encoded.
void BM_Base64Feature(benchmark::State& state) {
    std::vector<unsigned char> feature(25764);
    for (size_t i = 0; i < feature.size(); ++i) feature[i] = static_cast<unsigned char>(i * 13);
    std::vector<char> text(34400);
    std::vector<unsigned char> back(25800);
    for (auto _ : state) {
        // The encoder's return value is the text length handed to the decode.
        int n = Base64Encode(text.data(), feature.data(), static_cast<int>(feature.size()));
        benchmark::DoNotOptimize(Base64Decode(back.data(), text.data(), n));
    }
}
BENCHMARK(BM_Base64Feature);

// The same 2972 bytes of 0x5A are checksummed from a starting value of 0 on every iteration, so
// each pass does identical work.
void BM_Crc32Template(benchmark::State& state) {
    std::vector<unsigned char> tmpl(2972, 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(Crc32Update(0, tmpl.data(), static_cast<int>(tmpl.size())));
}
BENCHMARK(BM_Crc32Template);

// Decoding legitimate files: a finger image, and a 2048 x 2048 picture of finger images side by side,
// in each format the readers take, by format code (quality 1 for TIFF: LZW), in grey and colour.
std::vector<unsigned char> Fingers(int side) {
    // Fills a side x side grid with generator tiles in row-major order; the inner bounds checks
    // clip the partial tiles at the right and bottom edges.
    std::vector<unsigned char> finger(fingergen::kPixels), px(static_cast<size_t>(side) * side);
    for (int ty = 0; ty * fingergen::kHeight < side; ++ty)
        for (int tx = 0; tx * fingergen::kWidth < side; ++tx) {
            // Each tile gets its own first argument, ty * 8 + tx + 1, which differs for every tile
            // as long as a row holds fewer than 8 of them.
            fingergen::finger_image(ty * 8 + tx + 1, 0, finger.data());
            for (int y = 0; y < fingergen::kHeight && ty * fingergen::kHeight + y < side; ++y)
                for (int x = 0; x < fingergen::kWidth && tx * fingergen::kWidth + x < side; ++x)
                    px[static_cast<size_t>(ty * fingergen::kHeight + y) * side + tx * fingergen::kWidth + x] =
                        finger[static_cast<size_t>(y) * fingergen::kWidth + x];
        }
    return px;
}

// One LoadImgBuff of the whole file, to the layout the file has, freed again.
void DecodeOnce(const unsigned char* file, int n) {
    unsigned char* img = nullptr;
    int w = 0, h = 0, layout = 0, dpi = 0;
    benchmark::DoNotOptimize(LoadImgBuff(&img, &w, &h, &layout, &dpi, -1, file, n));
    // The decoded image goes back through FreeImgData, while encoded files go back through
    // FreeImgBuff.
    FreeImgData(&img);
}

void BM_Decode(benchmark::State& state) {
    const int format = static_cast<int>(state.range(0)), side = static_cast<int>(state.range(1));
    const bool colour = state.range(2) != 0;
    // Side 320 stands for the driver's 320 x 240 frame; other sides are square.
    const int w = side == 320 ? 320 : side, h = side == 320 ? 240 : side;
    std::vector<unsigned char> px = side == 320 ? Fingers(320) : Fingers(side);
    // For 320, Fingers builds 320 x 320 = 102400 pixels; because the row stride equals the width,
    // cutting to 76800 keeps exactly rows 0 to 239. For 2048 the size is unchanged.
    px.resize(static_cast<size_t>(w) * h);
    // Colour is interleaved R, G, B taken from the grey value; grey 200 becomes (200, 55, 100).
    if (colour) {
        std::vector<unsigned char> rgb(px.size() * 3);
        for (size_t i = 0; i < px.size(); ++i) {
            rgb[3 * i] = px[i];
            rgb[3 * i + 1] = static_cast<unsigned char>(255 - px[i]);
            rgb[3 * i + 2] = static_cast<unsigned char>(px[i] / 2);
        }
        px.swap(rgb);
    }
    unsigned char* file = nullptr;
    int capacity = 0;
    const int n = SaveImgBuff(px.data(), w, h, colour ? 0 : 1, 500, -1, format == 3 ? 1 : 0, &file, &capacity, format);
    // When the encoder refuses a format, n is 0 or less; the run is reported as an error, and the
    // loop never runs.
    if (n <= 0) {
        state.SkipWithError("encoding failed");
        return;
    }
    for (auto _ : state) DecodeOnce(file, n);
    // Counted in pixels, so a 2048 x 2048 run reports 4,194,304 items per iteration and the rate
    // reads as pixels per second.
    state.SetItemsProcessed(state.iterations() * w * h);
    // Freed only after the loop, since every iteration decodes the same encoded bytes.
    FreeImgBuff(&file);
}
// format code (1 BMP, 3 TIFF, 4 PNG, 7 JPEG-2000 code stream, 13 PGM, 14 PPM), side, colour
BENCHMARK(BM_Decode)
    ->ArgNames({"format", "side", "colour"})
    ->Args({1, 320, 0})
    ->Args({3, 320, 0})
    ->Args({4, 320, 0})
    ->Args({13, 320, 0})
    ->Args({1, 2048, 0})
    ->Args({3, 2048, 0})
    ->Args({4, 2048, 0})
    ->Args({13, 2048, 0})
    ->Args({1, 2048, 1})
    ->Args({3, 2048, 1})
    ->Args({4, 2048, 1})
    ->Args({14, 2048, 1})
    ->Args({7, 320, 0})
    ->Args({7, 2048, 0})
    ->Args({7, 2048, 1})
    ->Unit(benchmark::kMillisecond);

using Bytes = std::vector<unsigned char>;

// A finger picture of w x h (grey, or R,G,B from the grey), scaled from the generator's 320 x 240.
Bytes FingerPicture(int w, int h, int comps) {
    Bytes finger(fingergen::kPixels);
    fingergen::finger_image(6, 0, finger.data());
    Bytes px(static_cast<size_t>(w) * h * comps);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < comps; ++c) {
                // Integer division picks the lower source row and column, which is a
                // nearest-neighbour scale: enlarging repeats source pixels.
                const int v = finger[(y * fingergen::kHeight / h) * fingergen::kWidth + x * fingergen::kWidth / w];
                // Channel c is scaled by (4 - c) / 4, so a value of 200 becomes 200, 150, 100 in
                // R, G, B; grey uses only c = 0.
                px[(static_cast<size_t>(y) * w + x) * comps + c] = static_cast<unsigned char>(v * (4 - c) / 4);
            }
    return px;
}

Bytes Compress(const Bytes& px, int w, int h, int comps, bool progressive) {
    jpeg_test::JpegSettings s;
    // Grey files are encoded with the Grey sampling, colour files with 4:2:0.
    s.sampling = comps == 1 ? jpeg_test::Sampling::Grey : jpeg_test::Sampling::S420;
    s.progressive = progressive;
    return jpeg_test::encode_jpeg(px.data(), comps, w, h, s);
}

// 0: the driver's 320 x 240 grey; 1: 1280 x 960 colour; 2: the same, progressive.
const Bytes& JpegFile(int kind) {
    // The static local is built once, on the first call, so all three encodes happen outside any
    // timed loop; kind is not range-checked and must be 0 to 2.
    static const std::vector<Bytes> files = {
        Compress(FingerPicture(320, 240, 1), 320, 240, 1, false),
        Compress(FingerPicture(1280, 960, 3), 1280, 960, 3, false),
        Compress(FingerPicture(1280, 960, 3), 1280, 960, 3, true),
    };
    return files[static_cast<size_t>(kind)];
}

void BM_ReadJpeg(benchmark::State& state) {
    const Bytes& file = JpegFile(static_cast<int>(state.range(0)));
    for (auto _ : state) DecodeOnce(file.data(), static_cast<int>(file.size()));
}
BENCHMARK(BM_ReadJpeg)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The floor of any reader over libjpeg: decode to the same layout, no checks.
void BM_ReadJpegBareLibjpeg(benchmark::State& state) {
    const Bytes& file = JpegFile(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        jpeg_decompress_struct c;
        jpeg_error_mgr err;
        // Under jpeg_std_error's default handler, a fatal libjpeg error ends the process instead
        // of returning here.
        c.err = jpeg_std_error(&err);
        jpeg_create_decompress(&c);
        jpeg_mem_src(&c, file.data(), static_cast<unsigned long>(file.size()));
        jpeg_read_header(&c, TRUE);
        jpeg_start_decompress(&c);
        const size_t stride = static_cast<size_t>(c.output_width) * c.output_components;
        unsigned char* img = static_cast<unsigned char*>(malloc(stride * c.output_height));
        while (c.output_scanline < c.output_height) {
            // Rows are read one at a time straight into their place in the buffer, at stride x the
            // current scanline.
            JSAMPROW row = img + stride * c.output_scanline;
            jpeg_read_scanlines(&c, &row, 1);
        }
        jpeg_finish_decompress(&c);
        jpeg_destroy_decompress(&c);
        // Touching img[0] keeps the decoded buffer live, so the decode cannot be dropped.
        benchmark::DoNotOptimize(img[0]);
        free(img);
    }
}
BENCHMARK(BM_ReadJpegBareLibjpeg)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// TIFF layouts as libtiff's tools write them (their usual strips of about 8 KiB hold 1 to 8 rows
// here), of a 2048 x 2048 finger picture: compression, strips or tiles, sample depth.
struct TiffLayout {
    const char* name;
    // spp is samples per pixel, bps is bits per sample, and compression is a libtiff COMPRESSION_
    // constant.
    int spp, bps, compression;
    // rows is rows per strip and tile is the tile side; each entry in the table sets exactly one
    // of the two and leaves the other 0.
    uint32_t rows, tile;
};
const TiffLayout kTiffLayouts[] = {
    {"RGB Deflate, 8-row strips", 3, 8, COMPRESSION_ADOBE_DEFLATE, 8, 0},
    {"RGB LZW, 8-row strips", 3, 8, COMPRESSION_LZW, 8, 0},
    {"RGB none, 8-row strips", 3, 8, COMPRESSION_NONE, 8, 0},
    {"RGB Deflate, 1-row strips", 3, 8, COMPRESSION_ADOBE_DEFLATE, 1, 0},
    {"grey 16-bit Deflate, 2-row strips", 1, 16, COMPRESSION_ADOBE_DEFLATE, 2, 0},
    {"RGBA 16-bit Deflate, 1-row strips", 4, 16, COMPRESSION_ADOBE_DEFLATE, 1, 0},
    {"grey LZW, one strip", 1, 8, COMPRESSION_LZW, 2048, 0},
    {"RGB Deflate, 256 x 256 tiles", 3, 8, COMPRESSION_ADOBE_DEFLATE, 0, 256},
    {"RGB LZW, 256 x 256 tiles", 3, 8, COMPRESSION_LZW, 0, 256},
    {"RGB none, 256 x 256 tiles", 3, 8, COMPRESSION_NONE, 0, 256},
    {"grey none, 16 x 16 tiles", 1, 8, COMPRESSION_NONE, 0, 16},
    {"grey none, 64-row strips", 1, 8, COMPRESSION_NONE, 64, 0},
    {"grey JPEG, 16-row strips", 1, 8, COMPRESSION_JPEG, 16, 0},
    {"grey Deflate, 8-row strips", 1, 8, COMPRESSION_ADOBE_DEFLATE, 8, 0},
};
constexpr int kTiffSide = 2048;

const Bytes& TiffFile(int kind) {
    static std::vector<Bytes> files;
    // Built lazily on the first call, one file per layout, in table order, so kind indexes
    // kTiffLayouts.
    if (files.empty()) {
        for (const TiffLayout& l : kTiffLayouts) {
            const Bytes px = FingerPicture(kTiffSide, kTiffSide, l.spp);
            Bytes samples(px.size() * static_cast<size_t>(l.bps / 8));
            // For 16-bit layouts the sample buffer is twice the pixel bytes and samples[i] = px[i
            // / 2], so grey 200 becomes the bytes 200, 200: the same 16-bit value whatever the
            // byte order.
            for (size_t i = 0; i < samples.size(); ++i) samples[i] = px[i * px.size() / samples.size()];
            // Four-sample RGBA counts as RGB here too.
            const int photometric = l.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
            files.push_back(tiff_builders::Layout(kTiffSide, kTiffSide, l.spp, l.bps, photometric, l.compression,
                                                  l.rows, l.tile, l.tile, samples));
        }
    }
    return files[static_cast<size_t>(kind)];
}

void BM_ReadTiff(benchmark::State& state) {
    const Bytes& file = TiffFile(static_cast<int>(state.range(0)));
    // The layout's name labels the result in place of the bare index.
    state.SetLabel(kTiffLayouts[state.range(0)].name);
    for (auto _ : state) DecodeOnce(file.data(), static_cast<int>(file.size()));
    state.SetItemsProcessed(state.iterations() * kTiffSide * kTiffSide);
}
// The range runs from 0 to the table's size minus one, which is 13 for the 14 layouts.
BENCHMARK(BM_ReadTiff)->DenseRange(0, sizeof kTiffLayouts / sizeof kTiffLayouts[0] - 1)->Unit(benchmark::kMillisecond);

// libtiff reading the same file into its RGBA raster by itself, as a plain program does with a
// mapped file: the floor of any reader over libtiff.
struct MappedTiff {
    // A read cursor over the file bytes, passed to libtiff as the client handle.
    const Bytes* data;
    uint64_t pos;
};

tmsize_t MappedRead(thandle_t h, void* buf, tmsize_t n) {
    MappedTiff* m = static_cast<MappedTiff*>(h);
    // Clamps each read to the bytes left after pos; a cursor at or past the end reads 0 bytes.
    const size_t k = m->pos >= m->data->size() ? 0 : std::min<size_t>(static_cast<size_t>(n), m->data->size() - m->pos);
    memcpy(buf, m->data->data() + m->pos, k);
    m->pos += k;
    return static_cast<tmsize_t>(k);
}
// Always reports 0 bytes written, since the file is opened read-only.
tmsize_t MappedWrite(thandle_t, void*, tmsize_t) { return 0; }
toff_t MappedSeek(thandle_t h, toff_t off, int whence) {
    MappedTiff* m = static_cast<MappedTiff*>(h);
    // Computes the offset from 0, from pos, or from the end, with no bounds check; a position past
    // the end only makes later reads return 0.
    m->pos = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->data->size()) + off;
    return m->pos;
}
int MappedClose(thandle_t) { return 0; }
toff_t MappedSize(thandle_t h) { return static_cast<MappedTiff*>(h)->data->size(); }
int MappedMap(thandle_t h, void** base, toff_t* size) {
    MappedTiff* m = static_cast<MappedTiff*>(h);
    *base = const_cast<unsigned char*>(m->data->data());
    *size = m->data->size();
    return 1;
}
void MappedUnmap(thandle_t, void*, toff_t) {}

void BM_ReadTiffBareLibtiff(benchmark::State& state) {
    const Bytes& file = TiffFile(static_cast<int>(state.range(0)));
    state.SetLabel(kTiffLayouts[state.range(0)].name);
    // Clears libtiff's process-wide warning handler, which also silences warnings for every later
    // libtiff call in the process.
    TIFFSetWarningHandler(nullptr);
    for (auto _ : state) {
        // A fresh cursor at offset 0 on each iteration, so every pass opens the file from its
        // start.
        MappedTiff m{&file, 0};
        TIFF* tif = TIFFClientOpen("bench.tif", "r", &m, MappedRead, MappedWrite, MappedSeek, MappedClose, MappedSize,
                                   MappedMap, MappedUnmap);
        uint32_t w = 0, h = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        // One 32-bit RGBA word per pixel: 2048 x 2048 x 4 = 16 MiB.
        uint32_t* raster = static_cast<uint32_t*>(malloc(size_t{w} * h * 4));
        // Top-left orientation puts row 0 at the top, as the other readers lay it out; the final 1
        // stops the read at the first error.
        benchmark::DoNotOptimize(TIFFReadRGBAImageOriented(tif, w, h, raster, ORIENTATION_TOPLEFT, 1));
        free(raster);
        TIFFClose(tif);
    }
    state.SetItemsProcessed(state.iterations() * kTiffSide * kTiffSide);
}
BENCHMARK(BM_ReadTiffBareLibtiff)
    ->DenseRange(0, sizeof kTiffLayouts / sizeof kTiffLayouts[0] - 1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, which runs every benchmark registered above.
BENCHMARK_MAIN();
