// PNG encoder and decoder over libpng, in files and in memory.
#include "img_png.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <png.h>
#include <sys/stat.h>

#include "img_buffer.h"
#include "img_codec.h"
#include "img_codec_util.h"
#include "qv_decode_budget.h"

using namespace imgcodec;

namespace {

// png_set_sig_bytes in RunRead tells libpng that these bytes were already read, so the file reader
// reads them with fread first and the memory reader starts at this offset.
constexpr int kSigBytes = 4;  // signature bytes checked before libpng takes over

// Memory I/O of one call: the capacity when writing, the data length when reading.
struct PngMemIo {
    unsigned char* data;
    // Capacity of data when writing and length of data when reading; being an int, it caps an
    // encoded image at INT_MAX bytes, which WritePng checks before encoding.
    int size;
    // Offset of the next byte to write or read; it never passes size, because both callbacks raise
    // png_error before copying beyond it.
    int position;
};

}  // namespace

// libpng memory I/O: the io pointer is the call's PngMemIo.
QV_EXPORT void pngWriterCallback(png_structp png, png_bytep block, png_size_t size) {
    PngMemIo* io = static_cast<PngMemIo*>(png_get_io_ptr(png));
    // Capacity 100 at position 90 with a block of 20 fails here; png_error long-jumps back to the
    // setjmp in RunWrite, so an encoding larger than the buffer ends as a failed write, not an
    // overrun.
    if (size > static_cast<png_size_t>(io->size - io->position)) png_error(png, "pngWriterCallback failed");
    memcpy(io->data + io->position, block, size);
    io->position += static_cast<int>(size);
}

QV_EXPORT void pngReaderCallback(png_structp png, png_bytep block, png_size_t size) {
    PngMemIo* io = static_cast<PngMemIo*>(png_get_io_ptr(png));
    // Reading past the end of the data long-jumps to RunRead's setjmp, so truncated PNG data fails
    // the decode.
    if (size > static_cast<png_size_t>(io->size - io->position)) png_error(png, "pngReaderCallback failed");
    memcpy(block, io->data + io->position, size);
    io->position += static_cast<int>(size);
}

// Memory output has nothing to flush; libpng still takes a flush function alongside the write
// function.
QV_EXPORT void PngFlushNop(png_structp) {}

namespace {

// Everything RunWrite creates is stored here, outside its frame, so that after a long jump
// WritePng can still destroy the png structs and free the rows.
struct WriteJob {
    png_structp png;
    png_infop info;
    FILE* file;
    PngMemIo io;
    unsigned char** rows;
    const unsigned char* pixels;
    int width, height, layout, kind, ppm;
};

// Kinds 4 and 5 write RGBA, 6 writes grey with alpha, 0 writes RGB, and every other kind writes
// grey; KindBytes must give the matching byte count per pixel.
int ColourType(int kind) {
    switch (kind) {
    case 0: return PNG_COLOR_TYPE_RGB;
    case 4:
    case 5: return PNG_COLOR_TYPE_RGB_ALPHA;
    case 6: return PNG_COLOR_TYPE_GRAY_ALPHA;
    default: return PNG_COLOR_TYPE_GRAY;
    }
}

int KindBytes(int kind) {
    switch (kind) {
    case 0: return 3;
    case 4:
    case 5: return 4;
    case 6: return 2;
    default: return 1;
    }
}

// Reverses premultiplied alpha with truncation: c = 64, a = 128 gives 64 * 255 / 128 = 127; a
// colour above its alpha clamps to 255, and a = 0 leaves c as it is.
unsigned char Unpremultiply(unsigned char c, unsigned char a) {
    if (a == 0) return c;
    const int v = c * 255 / a;
    return static_cast<unsigned char>(v > 255 ? 255 : v);
}

// Converts the pixels into the row table in the written kind.
void FillRows(const WriteJob* job) {
    // Source rows are packed without padding, width times the layout's pixel size each, while
    // destination rows come from the row table in KindBytes(kind) bytes a pixel.
    const int w = job->width, kind = job->kind, layout = job->layout;
    const int in_bpp = ImgPixelSize(layout);
    for (int y = 0; y < job->height; ++y) {
        const unsigned char* s = job->pixels + static_cast<size_t>(y) * w * in_bpp;
        unsigned char* d = job->rows[y];
        for (int x = 0; x < w; ++x, s += in_bpp) {
            // Layouts 5 and 4 store B, G, R, A and are written as RGBA by swapping the first and
            // third bytes; layout 4 is also unpremultiplied first.
            if (layout == 6) {
                d[0] = s[0];
                d[1] = s[1];
                d += 2;
            } else if (layout == 5) {
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
                d[3] = s[3];
                d += 4;
            } else if (layout == 4) {
                d[0] = Unpremultiply(s[2], s[3]);
                d[1] = Unpremultiply(s[1], s[3]);
                d[2] = Unpremultiply(s[0], s[3]);
                d[3] = s[3];
                d += 4;
            } else if (layout == 0) {
                // Layout 0 is RGB: kind 0 copies it, kind 1 keeps only green, and the other grey
                // kinds take LumaRgb.
                if (kind == 0) {
                    d[0] = s[0];
                    d[1] = s[1];
                    d[2] = s[2];
                    d += 3;
                } else if (kind == 1) {
                    *d++ = s[1];
                } else {
                    *d++ = static_cast<unsigned char>(LumaRgb(s));
                }
            } else if (kind == 0) {
                // Single-channel layouts written as RGB repeat their one sample in all three
                // channels; written as grey, the sample is copied.
                d[0] = d[1] = d[2] = s[0];
                d += 3;
            } else {
                *d++ = s[0];
            }
        }
    }
}

// Between setjmp and a long jump only *job (outside this frame) changes.
int RunWrite(WriteJob* job) {
    // The early returns leave job->png or job->info null, and WritePng destroys only what was
    // created.
    job->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (job->png == nullptr) return 0;
    job->info = png_create_info_struct(job->png);
    if (job->info == nullptr) return 0;
    // From here on, any png_error, including a full memory buffer, returns 0 here; allocations
    // made later are kept in job so WritePng frees them.
    if (setjmp(png_jmpbuf(job->png))) return 0;
    if (job->file != nullptr)
        png_init_io(job->png, job->file);
    else
        png_set_write_fn(job->png, &job->io, pngWriterCallback, PngFlushNop);
    png_set_IHDR(job->png, job->info, static_cast<png_uint_32>(job->width), static_cast<png_uint_32>(job->height), 8,
                 ColourType(job->kind), PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The resolution is stored in pixels per metre on both axes.
    png_set_pHYs(job->png, job->info, static_cast<png_uint_32>(job->ppm), static_cast<png_uint_32>(job->ppm),
                 PNG_RESOLUTION_METER);
    // One block for all rows plus a table; FreeRowPointers in WritePng releases it on success and
    // on failure.
    job->rows = MakeRowPointers(job->width, job->height, KindBytes(job->kind));
    if (job->rows == nullptr) return 0;
    FillRows(job);
    png_set_rows(job->png, job->info, job->rows);
    // The rows are already in the written colour type and bit depth, so no libpng transform is
    // requested.
    png_write_png(job->png, job->info, PNG_TRANSFORM_IDENTITY, nullptr);
    return 1;
}

// Read state kept outside RunRead's frame, for the same long-jump reason as WriteJob; ReadPng
// frees rows and row and destroys the structs.
struct ReadJob {
    png_structp png;
    png_infop info;
    FILE* file;
    PngMemIo io;
    unsigned char** image;
    png_bytepp rows;     // pointers into *image while it is decoded whole
    unsigned char* row;  // one decoded row on its way into *image
    uint64_t input_bytes;
    qv::DecodeTimeBound* bound;
    uint64_t libpng_bytes;  // what libpng holds of its own allocations
    // -2 asks for layout 4 and -3 for layout 5, both keeping alpha; 0 to 2 force that layout,
    // higher values give layout 0, and -1 lets the pixels choose grey or RGB.
    int request;
    int width, height, layout, dpi;
    bool want_dpi;
};

// Only the x density is used; metres are converted with PpmToDpi, any other unit is returned as
// stored, and no pHYs gives 0.
int ReadResolution(png_structp png, png_infop info) {
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    if (!png_get_pHYs(png, info, &x, &y, &unit)) return 0;
    if (unit == PNG_RESOLUTION_METER) return PpmToDpi(static_cast<int>(x));
    return static_cast<int>(x);
}

// Work caps of libpng that do not depend on the pixels: no ancillary chunk may ask for more than
// this (a few hundred bytes of header can otherwise declare a 2 GiB sPLT), and every ancillary
// chunk the reader does not use is skipped unread.
constexpr png_alloc_size_t kMaxChunkBytes = png_alloc_size_t(4) << 20;

void LimitLibpng(png_structp png) {
    // Headers wider or taller than kMaxDecodeSide make png_read_info fail.
    png_set_user_limits(png, qv::kMaxDecodeSide, qv::kMaxDecodeSide);
    png_set_chunk_malloc_max(png, kMaxChunkBytes);
    // Ignore every ancillary chunk but tRNS (it gives the alpha of palette and grey images), then
    // handle pHYs again for the resolution.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    // libpng reads each listed chunk name as five bytes, the four letters and a terminating zero.
    static const png_byte kPhys[] = {'p', 'H', 'Y', 's', '\0'};
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, kPhys, 1);
}

// libpng's own allocations (rows, inflate state, chunks) within the memory limit; beyond it libpng
// fails as when out of memory. Each block carries its size in front.
constexpr size_t kAllocHead = alignof(std::max_align_t);

// The check never underflows, since libpng_bytes grows only by sizes that passed it: with a limit
// of 100 and 90 held, a request of 20 exceeds the 10 left and gets nullptr, which libpng treats as
// out of memory.
png_voidp PngMalloc(png_structp png, png_alloc_size_t size) {
    ReadJob* job = static_cast<ReadJob*>(png_get_mem_ptr(png));
    if (size > qv::decode_memory_limit() - job->libpng_bytes) return nullptr;
    // The head of kAllocHead bytes keeps the returned pointer aligned for any type and holds the
    // size for PngFree.
    unsigned char* p = static_cast<unsigned char*>(malloc(kAllocHead + size));
    if (p == nullptr) return nullptr;
    memcpy(p, &size, sizeof(size));
    job->libpng_bytes += size;
    return p + kAllocHead;
}

// Steps back over the head to read the size that PngMalloc stored, so libpng_bytes drops by what
// was charged.
void PngFree(png_structp png, png_voidp ptr) {
    if (ptr == nullptr) return;
    unsigned char* p = static_cast<unsigned char*>(ptr) - kAllocHead;
    png_alloc_size_t size;
    memcpy(&size, p, sizeof(size));
    static_cast<ReadJob*>(png_get_mem_ptr(png))->libpng_bytes -= size;
    free(p);
}

// libpng calls this after every row it decodes (of every pass when interlaced): the decode stops
// there once past its allowance.
void RowDone(png_structp png, png_uint_32, int) {
    // The error pointer is the ReadJob given to png_create_read_struct_2; png_error long-jumps to
    // RunRead's setjmp, which ends the read.
    if (static_cast<ReadJob*>(png_get_error_ptr(png))->bound->exceeded()) png_error(png, "decode time");
}

// The header's image within the decode budget, and a raster the file can hold (no more than
// deflate can expand the whole file to).
bool HeaderAccepted(png_structp png, png_infop info, uint64_t input_bytes) {
    const uint64_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    if (!qv::decode_size_allowed(w, h)) return false;
    // For example, 1000 rows of 3000 bytes give 3,001,000 raw bytes, which must not exceed
    // kDeflateMaxExpansion times the input size.
    const uint64_t raw = h * (uint64_t{png_get_rowbytes(png, info)} + 1);  // each row has its filter byte
    return raw <= qv::kDeflateMaxExpansion * input_bytes;
}

// Returns 2 when the header alone shows every pixel is grey: grey types, or a palette whose each
// entry has equal red, green and blue; everything else, including an empty palette, gives 0.
int InfoLayout(png_structp png, png_infop info) {
    const int colour = png_get_color_type(png, info);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) return 2;
    if (colour != PNG_COLOR_TYPE_PALETTE) return 0;
    png_colorp palette = nullptr;
    int entries = 0;
    if (!png_get_PLTE(png, info, &palette, &entries) || entries <= 0) return 0;
    for (int i = 0; i < entries; ++i)
        if (palette[i].red != palette[i].green || palette[i].green != palette[i].blue) return 0;
    return 2;
}

// Converts n decoded R,G,B(,A) pixels of bpp bytes into the layout (whose pixels are never
// larger), front to back, so in place as well.
void Convert(const unsigned char* src, unsigned char* dst, size_t n, int bpp, int layout) {
    const unsigned char* p = src;
    unsigned char* d = dst;
    for (size_t i = 0; i < n; ++i, p += bpp) {
        // Without an alpha byte, alpha is taken as opaque, so layout 4 then keeps colours
        // unscaled.
        const unsigned char r = p[0], g = p[1], b = p[2], a = bpp == 4 ? p[3] : 255;
        switch (layout) {
        case 0:
            d[0] = r;
            d[1] = g;
            d[2] = b;
            d += 3;
            break;
        case 1: *d++ = g; break;
        case 4: {
            // Premultiplying truncates: r = 200 with a = 128 gives 200 * 0.502 = 100.4, stored as
            // 100.
            const double f = a / 255.0;
            d[0] = static_cast<unsigned char>(b * f);
            d[1] = static_cast<unsigned char>(g * f);
            d[2] = static_cast<unsigned char>(r * f);
            d[3] = a;
            d += 4;
            break;
        }
        case 5:
            d[0] = b;
            d[1] = g;
            d[2] = r;
            d[3] = a;
            d += 4;
            break;
        default: {
            const unsigned char rgb[3] = {r, g, b};
            *d++ = static_cast<unsigned char>(LumaRgb(rgb));
            break;
        }
        }
    }
}

// True when every pixel has R = G = B; with n = 0 it is true.
bool AllGrey(const unsigned char* px, size_t n, int bpp) {
    for (size_t i = 0; i < n; ++i, px += bpp)
        if (px[0] != px[1] || px[1] != px[2]) return false;
    return true;
}

int RunRead(ReadJob* job) {
    // libpng's own error and warning output stays on standard error; only its allocations are ours.
    job->png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, job, nullptr, nullptr, job, PngMalloc, PngFree);
    if (job->png == nullptr) return 0;
    job->info = png_create_info_struct(job->png);
    if (job->info == nullptr) return 0;
    // Set before LimitLibpng and png_read_info so a header rejected by libpng's limits or a failed
    // allocation comes back here as 0.
    if (setjmp(png_jmpbuf(job->png))) return 0;
    LimitLibpng(job->png);
    if (job->file != nullptr)
        png_init_io(job->png, job->file);
    else
        png_set_read_fn(job->png, &job->io, pngReaderCallback);
    png_set_sig_bytes(job->png, kSigBytes);
    png_read_info(job->png, job->info);
    if (!HeaderAccepted(job->png, job->info, job->input_bytes)) return 0;
    job->width = static_cast<int>(png_get_image_width(job->png, job->info));
    job->height = static_cast<int>(png_get_image_height(job->png, job->info));
    // A null image asks for the header only: width, height, a layout judged from the header, and
    // the resolution.
    if (job->image == nullptr) {
        job->layout = InfoLayout(job->png, job->info);
        if (job->want_dpi) job->dpi = ReadResolution(job->png, job->info);
        return 1;
    }
    int request = job->request;
    const bool grey_file = InfoLayout(job->png, job->info) == 2;  // every decoded pixel has R = G = B
    const bool interlaced = png_get_interlace_type(job->png, job->info) != PNG_INTERLACE_NONE;
    // These transforms turn every bit depth, palette and grey type into 8-bit RGB, with alpha
    // removed unless request is -2 or -3.
    png_set_strip_16(job->png);
    png_set_packing(job->png);
    png_set_expand(job->png);
    png_set_gray_to_rgb(job->png);
    if (request != -2 && request != -3) png_set_strip_alpha(job->png);
    // Needed so png_read_image returns finished rows of interlaced images.
    png_set_interlace_handling(job->png);
    png_set_read_status_fn(job->png, RowDone);
    // Updates the colour type, bit depth and row bytes read below to what the transforms produce.
    png_read_update_info(job->png, job->info);
    const int colour = png_get_color_type(job->png, job->info);
    int bpp;
    if (colour == PNG_COLOR_TYPE_RGB) {
        bpp = 3;
        // A file without alpha turns requests -2 and -3 into -1, so the layout is chosen from the
        // pixels.
        if (request == -2 || request == -3) request = -1;
    } else if (colour == PNG_COLOR_TYPE_RGB_ALPHA) {
        bpp = 4;
    } else {
        return 0;
    }
    const int width = job->width, height = job->height;
    // Rows must be 8-bit and packed at exactly bpp bytes a pixel, or the buffers sized below would
    // not fit them.
    if (png_get_bit_depth(job->png, job->info) != 8 ||
        png_get_rowbytes(job->png, job->info) != static_cast<png_size_t>(bpp) * width)
        return 0;
    const size_t n = static_cast<size_t>(width) * height;
    const size_t stride = static_cast<size_t>(width) * bpp;
    int layout = -1;  // not known before the pixels
    if (request == -2)
        layout = 4;
    else if (request == -3)
        layout = 5;
    else if (request >= 0)
        layout = request > 2 ? 0 : request;
    else if (grey_file)
        layout = 2;
    // Row by row only when the layout is known before the pixels and every row arrives once;
    // interlaced images and ones that must be inspected for grey take the whole-raster path.
    if (layout >= 0 && !interlaced) {
        // Row by row into the image: nothing larger than it is allocated.
        if (!AllocImgData(job->image, nullptr, nullptr, nullptr, width, height, layout)) return 0;
        const size_t out_stride = static_cast<size_t>(width) * ImgAllocPixelSize(layout);
        // An RGB layout fed with RGB rows needs no conversion, so libpng writes each row straight
        // into the image.
        const bool direct = layout == 0 && bpp == 3;
        if (!direct) {
            job->row = static_cast<unsigned char*>(malloc(stride));
            if (job->row == nullptr) return 0;
        }
        for (int y = 0; y < height; ++y) {
            unsigned char* out = *job->image + out_stride * y;
            png_read_row(job->png, direct ? out : job->row, nullptr);
            if (!direct) Convert(job->row, out, static_cast<size_t>(width), bpp, layout);
        }
        png_read_end(job->png, job->info);
    } else {
        // The whole raster first, in the caller's image, then narrowed to the layout in place.
        if (!AllocImgData(job->image, nullptr, nullptr, nullptr, width, height, bpp == 4 ? 5 : 0)) return 0;
        job->rows = static_cast<png_bytepp>(malloc(sizeof(png_bytep) * static_cast<size_t>(height)));
        if (job->rows == nullptr) return 0;
        for (int y = 0; y < height; ++y) job->rows[y] = *job->image + stride * y;
        png_read_image(job->png, job->rows);
        png_read_end(job->png, job->info);
        // Only when nothing fixed the layout: all-grey pixels give layout 2, anything else RGB.
        if (layout < 0) layout = AllGrey(*job->image, n, bpp) ? 2 : 0;
        if (layout != 0 || bpp != 3) Convert(*job->image, *job->image, n, bpp, layout);
        // A narrower layout leaves the tail of the block unused; MoveToExactBlock resizes it to n
        // times the layout's pixel size.
        if (ImgAllocPixelSize(layout) < bpp && !MoveToExactBlock(job->image, n * ImgAllocPixelSize(layout))) return 0;
    }
    if (job->want_dpi) job->dpi = ReadResolution(job->png, job->info);
    job->layout = layout;
    return 1;
}

}  // namespace

// The table has one slot more than rows: slot 0 keeps the pixel block and the caller receives
// table + 1, so rows[y] is row y; for height 3 the table has 4 entries.
unsigned char** MakeRowPointers(int width, int height, int bytesPerPixel) {
    const int size = ImgPlaneSize(width, height, bytesPerPixel);
    if (size <= 0) return nullptr;
    unsigned char* block = static_cast<unsigned char*>(malloc(static_cast<size_t>(size)));
    if (block == nullptr) return nullptr;
    unsigned char** table =
        static_cast<unsigned char**>(malloc(sizeof(unsigned char*) * (static_cast<size_t>(height) + 1)));
    if (table == nullptr) {
        free(block);
        return nullptr;
    }
    table[0] = block;
    const size_t stride = static_cast<size_t>(width) * bytesPerPixel;
    for (int y = 0; y < height; ++y) table[y + 1] = block + stride * y;
    return table + 1;
}

void FreeRowPointers(unsigned char*** rows) {
    if (rows == nullptr || *rows == nullptr) return;
    // Steps back to the hidden slot that MakeRowPointers filled with the block.
    unsigned char** table = *rows - 1;
    free(table[0]);
    free(table);
    *rows = nullptr;
}

int WritePng(const char* path, const unsigned char* pixels, int width, int height, int layout, int dpi,
             int outputChoice, unsigned char** buf, int* length) {
    // A null or empty path encodes into the caller's buffer, which then needs both buf and length.
    const bool to_file = path != nullptr && path[0] != '\0';
    if (!to_file && (buf == nullptr || length == nullptr)) return 0;
    auto fail = [&]() {
        if (!to_file) FreeImgBuffLen(buf, length);
        return 0;
    };
    if (pixels == nullptr || !SizeOk(width, height) || layout < 0 || layout > 6 || outputChoice > 2) return fail();
    // A negative output choice writes the layout's own kind.
    if (outputChoice < 0) outputChoice = layout;
    WriteJob job;
    memset(&job, 0, sizeof(job));
    job.pixels = pixels;
    job.width = width;
    job.height = height;
    job.layout = layout;
    // Layouts 0 to 3 are written as the chosen kind; layouts 4, 5 and 6 are always written in
    // their own kind.
    job.kind = layout <= 3 ? outputChoice : layout;
    // A negative dpi stands for 500 dpi.
    job.ppm = DpiToPpm(dpi < 0 ? 500 : dpi);
    // The encoded size must stay within an int: n + n / 2 + 5120 for the largest kind.
    const int plane = ImgPlaneSize(width, height, KindBytes(job.kind));
    // The bound keeps plane + plane / 2 + 5120 within INT_MAX for every plane that passes.
    if (plane <= 0 || plane > (INT_MAX - 5120) / 3 * 2) return fail();
    if (to_file) {
        // The e in the mode asks glibc to open the file close-on-exec.
        job.file = fopen(path, "wbe");
        if (job.file == nullptr) return 0;
    } else {
        if (!GetEncodeCapacity(buf, length, width, height, job.kind)) return fail();
        job.io.data = *buf;
        job.io.size = *length;
        job.io.position = 0;
    }
    int ok = RunWrite(&job);
    // Destroying here also covers a RunWrite that long-jumped out partway through.
    if (job.png != nullptr) png_destroy_write_struct(&job.png, job.info != nullptr ? &job.info : nullptr);
    FreeRowPointers(&job.rows);
    if (to_file) {
        // fclose flushes the last bytes, so its failure fails the write.
        if (fclose(job.file) != 0) ok = 0;
        return ok;
    }
    if (!ok) return fail();
    // On success the memory write returns the number of bytes encoded.
    return job.io.position;
}

int ReadPng(const char* path, unsigned char** img, int* width, int* height, int* layout, int* dpi, int request,
            const unsigned char* data, int length) {
    const bool from_file = path != nullptr && path[0] != '\0';
    auto fail = [&]() {
        if (img != nullptr) FreeImgData(img);
        return 0;
    };
    ReadJob job;
    memset(&job, 0, sizeof(job));
    unsigned char sig[kSigBytes];
    if (from_file) {
        job.file = fopen(path, "rbe");
        if (job.file == nullptr) return fail();
        if (fread(sig, 1, kSigBytes, job.file) != static_cast<size_t>(kSigBytes)) {
            fclose(job.file);
            return fail();
        }
    } else {
        // Fewer than eight bytes cannot hold a PNG signature; only the first four are compared
        // here, the rest are left to libpng.
        if (data == nullptr || length < 8) return fail();
        memcpy(sig, data, kSigBytes);
        job.io.data = const_cast<unsigned char*>(data);
        job.io.size = length;
        // The four signature bytes are already consumed, so libpng's reads start after them.
        job.io.position = kSigBytes;
    }
    if (from_file) {
        struct stat st;
        if (fstat(fileno(job.file), &st) == 0 && st.st_size > 0) job.input_bytes = static_cast<uint64_t>(st.st_size);
    } else {
        job.input_bytes = static_cast<uint64_t>(length);
    }
    // The time allowance is set from the input size and shared with RowDone through job.bound.
    qv::DecodeTimeBound bound(job.input_bytes);
    job.bound = &bound;
    int ok = 0;
    // Data without the PNG signature never reaches libpng; ok stays 0 and the call fails.
    if (png_sig_cmp(sig, 0, kSigBytes) == 0) {
        job.image = img;
        job.request = request;
        job.want_dpi = dpi != nullptr;
        ok = RunRead(&job);
    }
    // Cleanup runs on every outcome, since RunRead may return 0 at any point with these members
    // set.
    if (job.png != nullptr) png_destroy_read_struct(&job.png, job.info != nullptr ? &job.info : nullptr, nullptr);
    free(job.rows);
    free(job.row);
    if (job.file != nullptr) fclose(job.file);
    if (!ok) return fail();
    // The outputs are written only after a successful read; on failure they are left untouched.
    if (width != nullptr) *width = job.width;
    if (height != nullptr) *height = job.height;
    if (layout != nullptr) *layout = job.layout;
    if (dpi != nullptr) *dpi = job.dpi;
    return 1;
}
