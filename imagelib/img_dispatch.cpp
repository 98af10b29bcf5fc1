// Format dispatch: codec choice by format code, extension and magic bytes, and the shared
// steps before encoding (alpha compositing, output-choice clamping, grey for WSQ).
#include "img_dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "img_buffer.h"
#include "img_checksum.h"
#include "img_codec.h"

namespace {

// GetImgLibVersion returns this static string, so callers must not free or modify what they
// receive.
const char kVersion[] = "v2.0.9.0";
const char kWsqComment[] = "Kestrilon";
constexpr int kWsqDepth = 8;
constexpr int kMinFileSize = 9;  // smaller results are no image
// Classify reads up to eight bytes from its start (PNG compares eight, the JP2 test bytes 4 to 7),
// so every caller must hand it at least this many readable bytes.
constexpr int kMagicBytes = 8;

// The pixels an encoder sees: the caller's, or a composite of an alpha layout over a background.
struct EncodeInput {
    // Points either at the caller's pixels or at composite; it is never freed through this field.
    const unsigned char* pixels = nullptr;
    int layout = 0;
    // -1 after compositing, otherwise the caller's value as clamped by Prepare.
    int choice = -1;
    // Owned by this object and freed in the destructor, so pixels stays valid only while the
    // EncodeInput lives.
    unsigned char* composite = nullptr;
    ~EncodeInput() { std::free(composite); }

    // The last argument serves two roles: for layouts 4 and above it is the background colour
    // passed to FlattenAlpha, otherwise it is the output choice. Returns false only when
    // compositing fails.
    bool Prepare(const unsigned char* src, int width, int height, int srcLayout, int backgroundOrChoice) {
        if (srcLayout >= 4) {
            composite = FlattenAlpha(src, width, height, srcLayout, backgroundOrChoice);
            if (!composite) return false;
            pixels = composite;
            layout = kLayoutRgb;
            choice = -1;
            return true;
        }
        pixels = src;
        layout = srcLayout;
        // Choices below -1 become -1 and choices of 3 or more become 0; for example 7 gives 0, -5
        // gives -1 and 2 stays 2.
        choice = backgroundOrChoice < -1 ? -1 : backgroundOrChoice >= 3 ? 0 : backgroundOrChoice;
        return true;
    }
};

// Encodes grey for WSQ into a new malloc'd stream; 0 on success.
int EncodeWsq(const EncodeInput& in, int width, int height, int dpi, int quality, unsigned char** out, int* length) {
    // For grey layouts GreyForWsq hands back the input itself, so the free below runs only for a
    // plane it allocated from layout 0.
    unsigned char* grey = GreyForWsq(in.pixels, width, height, in.layout, in.choice);
    if (!grey) return -1;
    // WsqBitRate turns quality into the encoder's bit rate, and the depth is always kWsqDepth.
    int r = ImgWsqEncode(out, length, WsqBitRate(quality), grey, width, height, kWsqDepth, dpi, kWsqComment);
    if (grey != in.pixels) std::free(grey);
    return r;
}

// Upper-cased extension after the last ".", at most six characters; false without a ".".
bool Extension(const char* path, char ext[7]) {
    // The last dot anywhere in the path is taken; for example "scan.tiff" gives "TIFF", and a path
    // ending in a dot gives an empty string with true.
    const char* dot = std::strrchr(path, '.');
    if (!dot) return false;
    int n = 0;
    for (const char* p = dot + 1; *p && n < 6; ++p, ++n)
        ext[n] = (*p >= 'a' && *p <= 'z') ? static_cast<char>(*p - 32) : *p;
    ext[n] = '\0';
    return true;
}

// Compares only the prefix's length, so "TIFF" matches "TIF" and any longer extension starting
// with the prefix matches as well.
bool HasPrefix(const char* ext, const char* prefix) { return std::strncmp(ext, prefix, std::strlen(prefix)) == 0; }

// Turns a successful write into the function's result: the file's size, or 0 when ImgFileSize
// reports fewer than kMinFileSize bytes.
int FileResult(const char* path) {
    int size = ImgFileSize(path);
    return size < kMinFileSize ? 0 : size;
}

enum class Magic { None, Bmp, Tiff, Jpeg, Png, Wsq, Jpc, Jp2, Pnm };

// Tests run in this order and the first match wins. PNM needs a 'P' followed by a digit from 1 to
// 6.
Magic Classify(const unsigned char* d) {
    static const unsigned char kTiffLe[4] = {0x49, 0x49, 0x2A, 0x00};
    static const unsigned char kTiffBe[4] = {0x4D, 0x4D, 0x00, 0x2A};
    static const unsigned char kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (d[0] == 'B' && d[1] == 'M') return Magic::Bmp;
    if (!std::memcmp(d, kTiffLe, 4) || !std::memcmp(d, kTiffBe, 4)) return Magic::Tiff;
    if (d[0] == 0xFF && d[1] == 0xD8) return Magic::Jpeg;
    if (!std::memcmp(d, kPng, 8)) return Magic::Png;
    if (d[0] == 0xFF && d[1] == 0xA0) return Magic::Wsq;
    if (d[0] == 0xFF && d[1] == 0x4F) return Magic::Jpc;
    if (!std::memcmp(d + 4, "jP  ", 4)) return Magic::Jp2;
    if (d[0] == 'P' && d[1] >= '1' && d[1] <= '6') return Magic::Pnm;
    return Magic::None;
}

// Without an image pointer the request becomes -1; otherwise it is clamped to -3 to 2, with 3 or
// more becoming 0. For example 5 gives 0 and -9 gives -3.
int ClampRequest(unsigned char** img, int request) {
    if (!img) return -1;
    return request < -3 ? -3 : request >= 3 ? 0 : request;
}

// Decodes WSQ from memory (data) or an open file into 8-bit grey, R,G,B on request 0.
int LoadWsq(unsigned char** img, int* width, int* height, int* layout, int* dpi, int request, const unsigned char* data,
            int length, FILE* file) {
    // Clears any image the caller held before decoding, so on failure the caller holds none.
    FreeImgDataSize(img, width, height);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0, depth = 0, ppi = 0, lossy = 0;
    // An open file takes precedence over the memory arguments.
    int r = file ? ImgWsqDecodeFile(&pixels, &w, &h, &depth, &ppi, &lossy, file)
                 : ImgWsqDecodeMem(&pixels, &w, &h, &depth, &ppi, &lossy, data, length);
    if (r != 0) {
        std::free(pixels);
        return 0;
    }
    // Without an image pointer the pixels are discarded and only the size, grey layout and
    // resolution are reported.
    if (!img) {
        std::free(pixels);
    } else {
        *img = pixels;
        int grey = kLayoutGreyLuma;
        // Needs the caller's layout pointer to report the conversion.
        if (!layout || !GreyToRgb(img, w, h, &grey, request < 0 ? -1 : request)) {
            // The pixels already belong to *img, so they are released through FreeImgData.
            FreeImgData(img);
            return 0;
        }
        if (layout) *layout = grey;
        if (width) *width = w;
        if (height) *height = h;
        if (dpi) *dpi = ppi;
        return kFormatWsq;
    }
    if (width) *width = w;
    if (height) *height = h;
    if (layout) *layout = kLayoutGreyLuma;
    if (dpi) *dpi = ppi;
    return kFormatWsq;
}

}  // namespace

// Quality 0 and 60 to 99 give 2.25, anything else below 100 (negatives included) gives 0.75, and
// 100 or more is read in ten-thousandths: 7500 gives 0.75, 100 gives 0.01.
float WsqBitRate(int quality) {
    if (quality == 0) return 2.25f;
    if (quality < 60) return 0.75f;
    if (quality < 100) return 2.25f;
    return static_cast<float>(quality / 10000.0);
}

// A non-empty name decides by its first three characters alone, and a name matching none gives 0
// without looking at format. J2K folds into JP2 and J2C into JPC, so only kFormatJp2, kFormatJpc
// or 0 comes back.
int Jp2FormatCode(const char* name, int format) {
    if (name && *name) {
        if (!std::strncmp(name, "JP2", 3) || !std::strncmp(name, "J2K", 3)) return kFormatJp2;
        if (!std::strncmp(name, "JPC", 3) || !std::strncmp(name, "J2C", 3)) return kFormatJpc;
        return 0;
    }
    if (format == kFormatJp2 || format == kFormatJ2k) return kFormatJp2;
    if (format == kFormatJpc || format == kFormatJ2c) return kFormatJpc;
    return 0;
}

const char* GetImgLibVersion() { return kVersion; }

// On success returns the writer's positive result, which for WSQ is the stream length; on any
// failure returns 0 after releasing the buffer through FreeImgBuffLen.
int SaveImgBuff(const unsigned char* pixels, int width, int height, int layout, int dpi, int backgroundOrChoice,
                int quality, unsigned char** buf, int* length, int format) {
    // Only negative layouts are rejected here; upper bounds are left to Prepare and the writers.
    if (!buf || !length || !pixels || !ImgSideOk(width) || !ImgSideOk(height) || layout < 0) return 0;
    EncodeInput in;
    if (!in.Prepare(pixels, width, height, layout, backgroundOrChoice)) return 0;
    int r = 0;
    switch (format) {
    case kFormatBmp: r = WriteBmp(nullptr, in.pixels, width, height, in.layout, dpi, in.choice, buf, length); break;
    case kFormatJpeg:
        r = WriteJpeg(nullptr, in.pixels, width, height, in.layout, dpi, in.choice, quality, buf, length);
        break;
    case kFormatTiff:
        r = WriteTiff(nullptr, in.pixels, width, height, in.layout, dpi, in.choice, quality, buf, length);
        break;
    case kFormatPng: r = WritePng(nullptr, in.pixels, width, height, in.layout, dpi, in.choice, buf, length); break;
    case kFormatWsq:
        // The WSQ encoder returns a new stream rather than filling the caller's block, so the old
        // block is released first.
        FreeImgBuffLen(buf, length);
        if (EncodeWsq(in, width, height, dpi, quality, buf, length) == 0) r = *length;
        break;
    case kFormatJp2:
    case kFormatJpc:
    case kFormatJ2k:
    case kFormatJ2c:
        r = WriteJp2(nullptr, in.pixels, width, height, in.layout, dpi, in.choice, quality, buf, length,
                     Jp2FormatCode(nullptr, format));
        break;
    case kFormatPbm:
    case kFormatPgm:
    // The PNM writer takes the format code itself and a flag that is set only when quality is 0.
    case kFormatPpm: r = WritePnm(in.pixels, width, height, in.layout, format, quality == 0, buf, length); break;
    default: break;
    }
    // Unknown format codes leave r at 0 and end here too.
    if (r <= 0) {
        FreeImgBuffLen(buf, length);
        return 0;
    }
    return r;
}

// The extension of path, not a format code, picks the encoder; the result is the size of the file
// written.
int SaveImgFile(const char* path, const unsigned char* pixels, int width, int height, int layout, int dpi,
                int backgroundOrChoice, int quality) {
    if (!path || !*path || !pixels || !ImgSideOk(width) || !ImgSideOk(height) || layout < 0) return 0;
    EncodeInput in;
    if (!in.Prepare(pixels, width, height, layout, backgroundOrChoice)) return 0;
    char ext[7];
    // A path without a dot cannot be written.
    if (!Extension(path, ext)) return 0;
    int ok = 0;
    // Because matching is by prefix, extensions such as "TIFF" or "BMPX" are taken by the writer
    // whose prefix they start with.
    if (HasPrefix(ext, "BMP")) {
        ok = WriteBmp(path, in.pixels, width, height, in.layout, dpi, in.choice, nullptr, nullptr);
    } else if (HasPrefix(ext, "JPG") || HasPrefix(ext, "JPEG")) {
        ok = WriteJpeg(path, in.pixels, width, height, in.layout, dpi, in.choice, quality, nullptr, nullptr);
    } else if (HasPrefix(ext, "TIF")) {
        ok = WriteTiff(path, in.pixels, width, height, in.layout, dpi, in.choice, quality, nullptr, nullptr);
    } else if (HasPrefix(ext, "PNG")) {
        ok = WritePng(path, in.pixels, width, height, in.layout, dpi, in.choice, nullptr, nullptr);
    } else if (HasPrefix(ext, "WSQ")) {
        unsigned char* out = nullptr;
        int len = 0;
        if (EncodeWsq(in, width, height, dpi, quality, &out, &len) == 0 && out && len != 0)
            ok = ImgWsqWriteFile(path, out, len);
        std::free(out);
    } else if (int code = Jp2FormatCode(ext, 0)) {
        ok = WriteJp2(path, in.pixels, width, height, in.layout, dpi, in.choice, quality, nullptr, nullptr, code);
    } else if (ext[0] == '\0') {
        ok = 0;
    } else if (HasPrefix(ext, "PBM") || HasPrefix(ext, "PGM") || HasPrefix(ext, "PPM")) {
        // The second letter picks the code: B for PBM, G for PGM, otherwise PPM.
        const int code = ext[1] == 'B' ? kFormatPbm : ext[1] == 'G' ? kFormatPgm : kFormatPpm;
        unsigned char* out = nullptr;
        int len = 0;
        int n = WritePnm(in.pixels, width, height, in.layout, code, quality == 0, &out, &len);
        // Success requires the whole stream to have been written.
        ok = n > 0 && ImgWriteFile(path, out, n, 0) == n;
        std::free(out);
    }
    // A writer's success is confirmed by reading back the file's size.
    return ok ? FileResult(path) : 0;
}

namespace {

// Adds the alpha channel the arguments ask for (the pixels as they are when none is added) and writes
// BMP or PNG: to the file when path is given, else into the caller's buffer. The writer's result.
int WriteWithAlpha(const char* path, unsigned char** buf, int* length, int format, const unsigned char* pixels,
                   int width, int height, int layout, int dpi, int key, int tolerance, int alpha,
                   const unsigned char* alphaPlane) {
    // AddTransparency may change newLayout; it is restored when no new buffer comes back, so the
    // caller's pixels are always written with their own layout.
    int newLayout = layout;
    unsigned char* withAlpha =
        AddTransparency(pixels, width, height, &newLayout, key, tolerance, alpha, alphaPlane, format);
    const unsigned char* src = withAlpha ? withAlpha : pixels;
    if (!withAlpha) newLayout = layout;
    const int r = format == kFormatBmp ? WriteBmp(path, src, width, height, newLayout, dpi, -1, buf, length)
                                       : WritePng(path, src, width, height, newLayout, dpi, -1, buf, length);
    std::free(withAlpha);
    return r;
}

}  // namespace

// Accepts layouts 0, 1, 2, 4 and 5 and only BMP or PNG; any other format also releases the
// caller's buffer.
int SaveImgBuffAlpha(unsigned char** buf, int* length, int format, const unsigned char* pixels, int width, int height,
                     int layout, int dpi, int key, int tolerance, int alpha, const unsigned char* alphaPlane) {
    if (!buf || !length || !pixels || !ImgSideOk(width) || !ImgSideOk(height)) return 0;
    if (layout < 0 || layout > 5 || layout == kLayoutUnassigned) return 0;
    if (format != kFormatBmp && format != kFormatPng) {
        FreeImgBuffLen(buf, length);
        return 0;
    }
    const int r = WriteWithAlpha(nullptr, buf, length, format, pixels, width, height, layout, dpi, key, tolerance,
                                 alpha, alphaPlane);
    if (r <= 0) {
        FreeImgBuffLen(buf, length);
        return 0;
    }
    return r;
}

// The extension must start with BMP or PNG; the result is the written file's size.
int SaveImgFileAlpha(const char* path, const unsigned char* pixels, int width, int height, int layout, int dpi, int key,
                     int tolerance, int alpha, const unsigned char* alphaPlane) {
    if (!path || !*path || !pixels || !ImgSideOk(width) || !ImgSideOk(height)) return 0;
    if (layout < 0 || layout > 5 || layout == kLayoutUnassigned) return 0;
    char ext[7];
    if (!Extension(path, ext)) return 0;
    int format;
    if (HasPrefix(ext, "BMP"))
        format = kFormatBmp;
    else if (HasPrefix(ext, "PNG"))
        format = kFormatPng;
    else
        return 0;
    if (!WriteWithAlpha(path, nullptr, nullptr, format, pixels, width, height, layout, dpi, key, tolerance, alpha,
                        alphaPlane))
        return 0;
    return FileResult(path);
}

namespace {

// Decodes by the format the magic bytes named, from the file at path when one is given, else from the
// data. WSQ files are read from wsqFile. The format code, or 0.
int ReadByMagic(Magic magic, const char* path, const unsigned char* data, int length, FILE* wsqFile,
                unsigned char** img, int* width, int* height, int* layout, int* dpi, int request) {
    // For example request -2 reaches these readers as -1, while BMP, PNG and PNM receive -2 as it
    // is.
    const int plain = request < 0 ? -1 : request;  // what TIFF, JPEG, JPEG-2000 and WSQ receive
    switch (magic) {
    case Magic::Bmp: return ReadBmp(path, img, width, height, layout, dpi, request, data, length) ? kFormatBmp : 0;
    case Magic::Tiff: return ReadTiff(path, img, width, height, layout, dpi, plain, data, length) ? kFormatTiff : 0;
    case Magic::Jpeg: return ReadJpeg(path, img, width, height, layout, dpi, plain, data, length) ? kFormatJpeg : 0;
    case Magic::Png: return ReadPng(path, img, width, height, layout, dpi, request, data, length) ? kFormatPng : 0;
    case Magic::Wsq: return LoadWsq(img, width, height, layout, dpi, plain, data, length, wsqFile);
    case Magic::Jpc: return ReadJp2(path, img, width, height, layout, dpi, plain, data, length) ? kFormatJpc : 0;
    case Magic::Jp2: return ReadJp2(path, img, width, height, layout, dpi, plain, data, length) ? kFormatJp2 : 0;
    case Magic::Pnm: {
        // The PNM reader works on memory only.
        int size = length;
        // For a file the whole content is read into a temporary block and size takes the length
        // read; for memory size keeps the caller's length.
        unsigned char* whole = path ? ImgReadFileBuf(path, 0, &size) : nullptr;
        const unsigned char* bytes = path ? whole : data;
        int code = bytes ? ReadPnm(img, width, height, layout, dpi, request, bytes, size) : 0;
        std::free(whole);
        // Only a PBM, PGM or PPM code counts as success; anything else the reader returns becomes
        // 0.
        return (code >= kFormatPbm && code <= kFormatPpm) ? code : 0;
    }
    case Magic::None: break;
    }
    return 0;
}

}  // namespace

int LoadImgBuff(unsigned char** img, int* width, int* height, int* layout, int* dpi, int request,
                const unsigned char* data, int length) {
    // Data shorter than kMinFileSize is treated as no image, which also guarantees the eight bytes
    // Classify reads.
    if (!data || length < kMinFileSize) return 0;
    request = ClampRequest(img, request);
    const int r = ReadByMagic(Classify(data), nullptr, data, length, nullptr, img, width, height, layout, dpi, request);
    // On failure any partial image is released through FreeImgDataSize.
    if (r == 0) FreeImgDataSize(img, width, height);
    return r;
}

int LoadImgFile(const char* path, unsigned char** img, int* width, int* height, int* layout, int* dpi, int request) {
    if (!path || !*path) return 0;
    unsigned char head[kMagicBytes];
    // Files shorter than the eight magic bytes are rejected before any decoder runs.
    if (ImgReadFileHead(path, head, kMagicBytes) < kMagicBytes) return 0;
    request = ClampRequest(img, request);
    Magic magic = Classify(head);
    FILE* wsqFile = nullptr;
    if (magic == Magic::Wsq) {
        // The WSQ decoder reads from an open stream, so the file is opened a second time; the "e"
        // mode flag is the glibc close-on-exec extension.
        wsqFile = std::fopen(path, "rbe");
        // A file that cannot be opened again is tested on like any other data.
        if (!wsqFile) {
            unsigned char other[kMagicBytes];
            std::memcpy(other, head, kMagicBytes);
            // With the second byte cleared, the BMP, TIFF, JPEG, PNG, WSQ, JPC and PNM tests can
            // no longer match, so only the JP2 test on bytes 4 to 7 can still claim the file.
            other[1] = 0;
            magic = Classify(other);
        }
    }
    const int r = ReadByMagic(magic, path, nullptr, 0, wsqFile, img, width, height, layout, dpi, request);
    // Closed here whatever the decode result.
    if (wsqFile) std::fclose(wsqFile);
    if (r == 0) FreeImgDataSize(img, width, height);
    return r;
}

// Loads with request -1 and saves by dstPath's extension; returns the written file's size or 0,
// and frees the decoded pixels either way.
int ConvertImgFile(const char* srcPath, const char* dstPath, int backgroundOrChoice, int quality) {
    unsigned char* img = nullptr;
    int w = 0, h = 0, layout = 0, dpi = 0;
    if (!LoadImgFile(srcPath, &img, &w, &h, &layout, &dpi, -1)) return 0;
    int r = SaveImgFile(dstPath, img, w, h, layout, dpi, backgroundOrChoice, quality);
    FreeImgData(&img);
    return r;
}
