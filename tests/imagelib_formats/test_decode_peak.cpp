// What a whole decode really costs: every reader's worst case at and beyond the decode budget, each
// decoded in a child process of its own whose peak resident memory and CPU time are measured. The
// readers' estimates from the headers are not trusted here; a library upgrade that allocates more
// than they count fails this test.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "formats_util.h"
#include "img_buffer.h"
#include "img_checksum.h"
#include "img_codec.h"
#include "img_dispatch.h"
#include "jp2_files.h"
#include "jpeg_files.h"
#include "png_files.h"
#include "qv_decode_budget.h"
#include "tiff_builders.h"

// The sanitizers' shadow memory and quarantine make a peak meaningless and their instrumentation of
// our own readers (not of the system's libraries) skews the CPU ratios: there only the results count.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_PEAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_PEAK_SANITIZED 1
#endif
#endif
#ifdef QV_PEAK_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kSide = 4096;  // 2^24 pixels: the budget
// A row's decode may take this many times its own CPU, which each row states as a multiple of the
// reference decode (our writer's colour PNG at the budget) measured on the development machine, and
// the reference's CPU of the same run gives in seconds: whatever the machine's speed, a reader that
// grows slower by half a reference decode fails the row that costs least. Rows that decode little
// or nothing count as a quarter of the reference.
constexpr double kCpuMultiple = 3;
constexpr double kCheapestCost = 0.25;

// ---- The files -------------------------------------------------------------------------------

void Put(Bytes* b, uint64_t v, int n, bool big_endian) {
    for (int i = 0; i < n; ++i) b->push_back(static_cast<unsigned char>(v >> (8 * (big_endian ? n - 1 - i : i))));
}

// A 32-bit BMP of w x h (bottom-up) with `raster` bytes of pixels, 0 for the whole raster.
Bytes Bmp32(uint32_t w, uint32_t h, size_t raster) {
    const size_t full = size_t{w} * h * 4;
    Bytes f = {'B', 'M'};
    Put(&f, 54 + full, 4, false);
    Put(&f, 0, 4, false);
    Put(&f, 54, 4, false);
    Put(&f, 40, 4, false);
    Put(&f, w, 4, false);
    Put(&f, h, 4, false);
    Put(&f, 1, 2, false);
    Put(&f, 32, 2, false);
    for (int i = 0; i < 6; ++i) Put(&f, 0, 4, false);
    f.resize(f.size() + (raster ? raster : full), 0x5A);
    return f;
}

// A PPM of w x h, binary or text (one digit a sample), with `samples` samples, 0 for all of them.
Bytes Ppm(uint32_t w, uint32_t h, bool text, size_t samples = 0) {
    const std::string head = std::string(text ? "P3\n" : "P6\n") + std::to_string(w) + " " + std::to_string(h) +
                             (text ? "\n9\n" : "\n255\n");
    Bytes f(head.begin(), head.end());
    if (samples == 0) samples = size_t{w} * h * 3;
    if (text) {
        for (size_t i = 0; i < samples; ++i) f.insert(f.end(), {static_cast<unsigned char>('0' + i % 10), ' '});
    } else {
        f.resize(f.size() + samples, 0x80);
    }
    return f;
}

Bytes Noise(size_t n) {
    Bytes b(n);
    uint32_t s = 2463534242u;
    for (unsigned char& v : b) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        v = static_cast<unsigned char>(s >> 24);
    }
    return b;
}

Bytes Encoded(int format, const Bytes& px, int w, int h, int layout, int quality) {
    unsigned char* out = nullptr;
    int len = 0;
    const int n = SaveImgBuff(px.data(), w, h, layout, 500, -1, quality, &out, &len, format);
    Bytes f = n > 0 ? Bytes(out, out + n) : Bytes();
    FreeImgBuff(&out);
    return f;
}

Bytes Zpf(size_t plain, int64_t stored_delta = 0) {
    const Bytes zeros(plain, 0);
    Bytes f(static_cast<size_t>(ZpfPack(9, nullptr, 0, zeros.data(), static_cast<int>(plain))));
    const int n = ZpfPack(9, f.data(), static_cast<int>(f.size()), zeros.data(), static_cast<int>(plain));
    f.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (stored_delta != 0 && f.size() >= 8) {  // the stored length, as a hostile header would claim it
        const uint32_t v = static_cast<uint32_t>(static_cast<int64_t>(plain) + stored_delta);
        for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<unsigned char>(v >> (8 * i));
    }
    return f;
}

// The WSQ file with the height in its frame header replaced.
Bytes WithWsqHeight(Bytes f, unsigned height) {
    for (size_t i = 0; i + 8 < f.size(); ++i)
        if (f[i] == 0xFF && f[i + 1] == 0xA2) {  // SOF: length, black, white, height, width
            f[i + 6] = static_cast<unsigned char>(height >> 8);
            f[i + 7] = static_cast<unsigned char>(height);
            break;
        }
    return f;
}

// ---- The children ----------------------------------------------------------------------------

// kNotDecoded: the decode fails, whether or not the size-only call sees why.
enum class Expect { kDecodes, kRefused, kFailsInTheData, kNotDecoded };
enum class Via { kLoad, kZpf };

struct Row {
    std::string what;
    std::function<Bytes()> make;
    Expect expect;
    Via via = Via::kLoad;
    int request = -1;
    int w = 0, h = 0;  // the geometry a decode must report (0: not checked)
    // CPU of the slower mode in the reference decode's (0: as cheap as a refusal)
    double cost = 0;
    bool reference = false;
};

struct Usage {
    int status = -1;  // the child's exit status, -1 when it did not exit
    double peak = 0;  // MiB: from memory above a child that only holds the file, from the file above an idle one
    double cpu = 0;   // seconds of user and system time
};

// The file in one block of its own size, as a caller holds it.
Bytes Hold(const std::string& path) {
    Bytes b;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return b;
    if (fseek(f, 0, SEEK_END) == 0) {
        const long n = ftell(f);
        if (n > 0 && fseek(f, 0, SEEK_SET) == 0) {
            b.resize(static_cast<size_t>(n));
            if (fread(b.data(), 1, b.size(), f) != b.size()) b.clear();
        }
    }
    fclose(f);
    return b;
}

// Exit status of a decode child, from memory or from the file: 1 the size-only call accepted, 2 the
// decode did, 4 the geometry is not the row's.
int DecodeChild(const Row& row, const std::string& path, bool from_file) {
    int result = 0, w = 0, h = 0, layout = 0, dpi = 0;
    unsigned char* img = nullptr;
    if (from_file) {
        if (LoadImgFile(path.c_str(), nullptr, &w, &h, &layout, &dpi, row.request) != 0) result |= 1;
        if (LoadImgFile(path.c_str(), &img, &w, &h, &layout, &dpi, row.request) != 0) {
            result |= 2;
            if (row.w != 0 && (w != row.w || h != row.h)) result |= 4;
        }
        FreeImgData(&img);
        return result;
    }
    const Bytes file = Hold(path);
    const int len = static_cast<int>(file.size());
    if (row.via == Via::kZpf) {
        const int n = ZpfPack(0, nullptr, 0, file.data(), len);
        if (n > 0) result |= 1;
        unsigned char* out = n > 0 ? static_cast<unsigned char*>(malloc(static_cast<size_t>(n))) : nullptr;
        if (out != nullptr && ZpfPack(0, out, n, file.data(), len) == n) {
            volatile unsigned char touch = out[n - 1];
            (void)touch;
            result |= 2;
        }
        free(out);
        return result;
    }
    if (LoadImgBuff(nullptr, &w, &h, &layout, &dpi, row.request, file.data(), len) != 0) result |= 1;
    if (LoadImgBuff(&img, &w, &h, &layout, &dpi, row.request, file.data(), len) != 0) {
        result |= 2;
        if (row.w != 0 && (w != row.w || h != row.h)) result |= 4;
    }
    FreeImgData(&img);
    return result;
}

// Runs `body` in a child and measures it; the child leaves by _exit, running no destructor of ours.
Usage InChild(const std::function<int()>& body) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    Usage u;
    int status = 0;
    struct rusage ru = {};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return u;
    u.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    u.peak = static_cast<double>(ru.ru_maxrss) / 1024;  // KiB on Linux
    u.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return u;
}

bool StatusFits(Expect e, int status) {
    switch (e) {
    case Expect::kDecodes: return status == 3;
    case Expect::kRefused: return status == 0;
    case Expect::kFailsInTheData: return status == 1;
    case Expect::kNotDecoded: return status == 0 || status == 1;
    }
    return false;
}

const char* ExpectName(Expect e) {
    switch (e) {
    case Expect::kDecodes: return "decodes";
    case Expect::kRefused: return "refused";
    case Expect::kFailsInTheData: return "fails in the data";
    case Expect::kNotDecoded: return "not decoded";
    }
    return "";
}

// The TIFF builders' hostile constructions, a line each: 1 or 0 (decodes or not), then the name.
// They are built in a child: the heap they leave behind would be inherited, resident and free, by
// every child measured after them, which would then look cheaper than it is.
std::string HostileTiffNames() {
    int fd[2];
    if (pipe(fd) != 0) return "";
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        std::string out;
        for (const tiff_builders::Construction& c : tiff_builders::Hostile())
            out += std::string(c.decodes ? "1" : "0") + c.name + "\n";
        const bool ok = write(fd[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        _exit(ok ? 0 : 1);
    }
    close(fd[1]);
    std::string names;
    char buf[4096];
    for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) > 0;) names.append(buf, static_cast<size_t>(n));
    close(fd[0]);
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
    return names;
}

std::vector<Row> Rows() {
    using namespace jpeg_files;
    using namespace jp2_files;
    const auto grey = [] { return fmt_test::Pattern(kSide, kSide, 1, 3); };
    const auto rgb = [] { return fmt_test::Pattern(kSide, kSide, 3, 4); };
    const auto palette = [](uint32_t side, unsigned columns, unsigned entries) {
        return InJp2Boxes(SizStream(side, side, side, side, 1), side, side, PaletteBoxes(columns, entries));
    };
    std::vector<Row> rows = {
        // JPEG
        {"JPEG: our writer's colour 4096 x 4096, quality 90",
         [&] { return Encoded(kFormatJpeg, rgb(), kSide, kSide, 0, 90); }, Expect::kDecodes, Via::kLoad, -1, kSide,
         kSide, 0.3},
        {"JPEG: baseline grey 4096 x 4096 in 1 MB, as RGB", [] { return Sequential(kSide, kSide, kGrey, 0, 1 << 20); },
         Expect::kDecodes, Via::kLoad, 0, kSide, kSide, 0.2},
        {"JPEG: baseline CMYK 4096 x 4096", [] { return Sequential(kSide, kSide, kCmyk); }, Expect::kDecodes,
         Via::kLoad, -1, kSide, kSide, 0.6},
        {"JPEG: progressive colour 4096 x 4096", [] { return Progressive(kSide, kSide, kColour, 3, 1, false); },
         Expect::kDecodes, Via::kLoad, -1, kSide, kSide, 0.6},
        {"JPEG: progressive CMYK 4096 x 4096", [] { return Progressive(kSide, kSide, kCmyk, 4, 1, false); },
         Expect::kDecodes, Via::kLoad, -1, kSide, kSide, 1.0},
        {"JPEG: arithmetic progressive CMYK 4096 x 4096, 10 scans of no data",
         [] { return Arithmetic(kSide, kSide, kCmyk, true, 9); }, Expect::kDecodes, Via::kLoad, -1, kSide, kSide, 1.3},
        {"JPEG: progressive 2048 x 2048, 1 MB of repeated AC scans",
         [] { return Progressive(2048, 2048, kGrey, 1, 58000, false); }, Expect::kRefused},
        {"JPEG: progressive 512 x 512, 101 scans of refinements",
         [] { return Progressive(512, 512, kGrey, 1, 100, true); }, Expect::kRefused},
        {"JPEG: arithmetic progressive CMYK 4096 x 4096, 100 scans of no data",
         [] { return Arithmetic(kSide, kSide, kCmyk, true, 99); }, Expect::kRefused},
        {"JPEG: arithmetic progressive grey 4096 x 4096, 30 scans of no data",
         [] { return Arithmetic(kSide, kSide, kGrey, true, 29); }, Expect::kDecodes, Via::kLoad, -1, kSide, kSide, 0.5},
        {"JPEG: baseline 4097 x 4096 in 1 MB", [] { return Sequential(kSide + 1, kSide, kGrey, 0, 1 << 20); },
         Expect::kRefused},
        {"JPEG: progressive 32767 x 32767 in 480 bytes", [] { return Claimed(0xC2, 32767, 32767, 480 - 140); },
         Expect::kRefused},
        // PNG
        {"PNG: our writer's colour 4096 x 4096 (the reference)",
         [&] { return Encoded(kFormatPng, rgb(), kSide, kSide, 0, 0); }, Expect::kDecodes, Via::kLoad, -1, kSide, kSide,
         1.0, true},
        {"PNG: RGBA 16-bit 4096 x 4096 of zeros, as RGBA", [] { return png_files::BombPng(kSide, kSide, 16, 6); },
         Expect::kDecodes, Via::kLoad, -2, kSide, kSide, 0.9},
        {"PNG: 1-bit palette with tRNS 4096 x 4096, as RGBA",
         [] {
             return png_files::BombPng(kSide, kSide, 1, 3, {{"PLTE", {0, 0, 0, 255, 255, 255}}, {"tRNS", {0x80}}});
         },
         Expect::kDecodes, Via::kLoad, -2, kSide, kSide, 0.6},
        {"PNG: 1-bit grey 5792 x 5792 (4 KB)", [] { return png_files::BombPng(5792, 5792, 1, 0); }, Expect::kRefused},
        // BMP
        {"BMP: 32-bit 4096 x 4096, as RGBA", [] { return Bmp32(kSide, kSide, 0); }, Expect::kDecodes, Via::kLoad, -2,
         kSide, kSide, 0.7},
        {"BMP: our writer's colour 4096 x 4096", [&] { return Encoded(kFormatBmp, rgb(), kSide, kSide, 0, 0); },
         Expect::kDecodes, Via::kLoad, -1, kSide, kSide, 0.6},
        {"BMP: 32-bit 4096 x 4096 claimed in 1 MB", [] { return Bmp32(kSide, kSide, 1 << 20); }, Expect::kRefused},
        // PBM, PGM, PPM
        {"PPM: binary 4096 x 4096", [] { return Ppm(kSide, kSide, false); }, Expect::kDecodes, Via::kLoad, -1, kSide,
         kSide, 0.4},
        {"PPM: text 4096 x 4096", [] { return Ppm(kSide, kSide, true); }, Expect::kDecodes, Via::kLoad, -1, kSide,
         kSide, 2.7},
        {"PPM: text 4096 x 4096 claimed in 1 MB", [] { return Ppm(kSide, kSide, true, 1 << 19); }, Expect::kRefused},
        // WSQ
        {"WSQ: our writer's grey 4096 x 4096, as RGB", [&] { return Encoded(kFormatWsq, grey(), kSide, kSide, 1, 0); },
         Expect::kDecodes, Via::kLoad, 0, kSide, kSide, 5.5},
        {"WSQ: our writer's uniform 4096 x 4096, as RGB",
         [] { return Encoded(kFormatWsq, Bytes(size_t{kSide} * kSide, 77), kSide, kSide, 1, 0); }, Expect::kDecodes,
         Via::kLoad, 0, kSide, kSide, 5.3},
        {"WSQ: uniform 4096 x 4097 by its frame header",
         [] {
             return WithWsqHeight(Encoded(kFormatWsq, Bytes(size_t{kSide} * kSide, 77), kSide, kSide, 1, 0), kSide + 1);
         },
         Expect::kRefused},
        // JPEG-2000
        {"JPEG-2000: our writer's colour 3344 x 3344, lossless (2^25 samples)",
         [] { return Encoded(kFormatJp2, fmt_test::Pattern(3344, 3344, 3, 6), 3344, 3344, 0, 0); }, Expect::kDecodes,
         Via::kLoad, -1, 3344, 3344, 10.4},
        {"JPEG-2000: our writer's colour noise 3344 x 3344, lossless (35 MiB)",
         [] { return Encoded(kFormatJp2, Noise(size_t{3344} * 3344 * 3), 3344, 3344, 0, 0); }, Expect::kRefused},
        {"JPEG-2000: grey 4096 x 4096, as RGB", [] { return SizStream(kSide, kSide, kSide, kSide, 1); },
         Expect::kDecodes, Via::kLoad, 0, kSide, kSide, 0.9},
        {"JPEG-2000: colour 3344 x 3344", [] { return SizStream(3344, 3344, 3344, 3344, 3); }, Expect::kDecodes,
         Via::kLoad, -1, 3344, 3344, 1.5},
        {"JPEG-2000: 7056 tiles of 48 x 48, as RGB", [] { return SizStream(4000, 4000, 48, 48, 1, 1, 0, 7056); },
         Expect::kDecodes, Via::kLoad, 0, 4000, 4000, 1.0},
        {"JPEG-2000: 1024 tiles of 64 components", [] { return SizStream(256, 256, 8, 8, 64, 1, 0, 1024); },
         Expect::kDecodes, Via::kLoad, -1, 256, 256, 0.5},
        {"JPEG-2000: 2048 x 2048 in 4 x 4 code-blocks, as RGB",
         [] { return WithCoding(SizStream(2048, 2048, 2048, 2048, 1), 1, 2, 0); }, Expect::kDecodes, Via::kLoad, 0,
         2048, 2048, 0.5},
        {"JPEG-2000: 4096 x 4096 in 4 x 4 code-blocks",
         [] { return WithCoding(SizStream(kSide, kSide, kSide, kSide, 1), 1, 2, 0); }, Expect::kRefused},
        {"JPEG-2000: 4096 x 4096 in 4 x 4 precincts",
         [] { return WithCoding(SizStream(kSide, kSide, kSide, kSide, 1), 1, 6, 0x22); }, Expect::kRefused},
        {"JPEG-2000: 3025 tiles of 64 components", [] { return SizStream(440, 440, 8, 8, 64, 1, 0, 3025); },
         Expect::kRefused},
        {"JPEG-2000: 65535 tiles", [] { return SizStream(255, 257, 1, 1, 1); }, Expect::kRefused},
        {"JPEG-2000: colour 3345 x 3345", [] { return SizStream(3345, 3345, 3345, 3345, 3); }, Expect::kRefused},
        {"JPEG-2000: 3-colour palette over 4096 x 4096", [&] { return palette(kSide, 3, 256); }, Expect::kDecodes,
         Via::kLoad, -1, kSide, kSide, 1.1},
        {"JPEG-2000: 64-column palette over 4096 x 4096", [&] { return palette(kSide, 64, 1); }, Expect::kDecodes,
         Via::kLoad, -1, kSide, kSide, 1.1},
        {"JPEG-2000: 100-column palette over 4096 x 4096", [&] { return palette(kSide, 100, 1); }, Expect::kRefused},
        // TIFF: libtiff's own files at the budget, and the hostile constructions below
        {"TIFF: RGBA 16-bit 4096 x 4096, Deflate in 16-row strips",
         [] {
             return tiff_builders::Layout(kSide, kSide, 4, 16, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 16, 0, 0,
                                          tiff_builders::Samples(kSide, kSide, 4, 2));
         },
         Expect::kDecodes, Via::kLoad, -1, kSide, kSide, 2.1},
        {"TIFF: RGBA 8-bit 4096 x 4096 in one uncompressed strip",
         [] {
             return tiff_builders::Layout(kSide, kSide, 4, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, kSide, 0, 0,
                                          tiff_builders::Samples(kSide, kSide, 4));
         },
         Expect::kDecodes, Via::kLoad, -1, kSide, kSide, 0.6},
        {"TIFF: RGB 4096 x 4096, LZW in 1024 x 1024 tiles",
         [] {
             return tiff_builders::Layout(kSide, kSide, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, 0, 1024, 1024,
                                          tiff_builders::Samples(kSide, kSide, 3));
         },
         Expect::kDecodes, Via::kLoad, -1, kSide, kSide, 1.4},
        {"TIFF: RGB 4096 x 4096, PixarLog in 16-row strips",
         [] {
             return tiff_builders::Layout(kSide, kSide, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_PIXARLOG, 16, 0, 0,
                                          tiff_builders::Samples(kSide, kSide, 3));
         },
         Expect::kDecodes, Via::kLoad, -1, kSide, kSide, 2.4},
        {"TIFF: LERC grey 4096 x 4096 in one tile, as RGB",
         [] { return tiff_builders::LercZeros(kSide, kSide, 1, kSide); }, Expect::kDecodes, Via::kLoad, 0, kSide, kSide,
         0.7},
        {"TIFF: LERC RGBA 4096 x 4096 in 2048 x 2048 tiles",
         [] { return tiff_builders::LercZeros(kSide, kSide, 4, 2048); }, Expect::kDecodes, Via::kLoad, -1, kSide, kSide,
         1.1},
        {"TIFF: progressive colour JPEG 4096 x 4096 in one strip",
         [] {
             return tiff_builders::JpegTiles(kSide, kSide, 0, kSide, false,
                                             Progressive(kSide, kSide, kColour, 3, 1, false));
         },
         Expect::kDecodes, Via::kLoad, -1, kSide, kSide, 0.9},
        // TIFF in one strip: libtiff's compressed strip and the codec's copy beside the decoded one
        {"TIFF: libtiff's LERC RGBA 4096 x 4096 in one strip",
         [] {
             return tiff_builders::Layout(kSide, kSide, 4, 8, PHOTOMETRIC_RGB, COMPRESSION_LERC, kSide, 0, 0,
                                          tiff_builders::Samples(kSide, kSide, 4));
         },
         Expect::kDecodes, Via::kLoad, -1, kSide, kSide, 2.0},
        {"TIFF: libtiff's LZW of RGBA noise 4096 x 4096 in one strip",
         [] {
             return tiff_builders::Layout(kSide, kSide, 4, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, kSide, 0, 0,
                                          Noise(size_t{kSide} * kSide * 4));
         },
         Expect::kDecodes, Via::kLoad, -1, kSide, kSide, 1.5},
        {"TIFF: libtiff's PackBits of RGBA noise 4096 x 4096 in one strip",
         [] {
             return tiff_builders::Layout(kSide, kSide, 4, 8, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS, kSide, 0, 0,
                                          Noise(size_t{kSide} * kSide * 4));
         },
         Expect::kDecodes, Via::kLoad, -1, kSide, kSide, 1.5},
        // ZPF
        {"ZPF: 65 MiB of zeros", [] { return Zpf((size_t{65} << 20)); }, Expect::kDecodes, Via::kZpf, -1, 0, 0, 0.3},
        {"ZPF: a stored length 1 byte above 65 MiB", [] { return Zpf((size_t{65} << 20), 1); }, Expect::kRefused,
         Via::kZpf},
    };
    // the TIFF builders' constructions by their layout, and the cost of those that decode
    const std::map<std::string, std::pair<std::string, double>> layouts = {
        {"jpeg_last_strip_32767x16384_progressive",
         {"32767 x 512 grey JPEG in 16-row strips, the last a progressive frame of 32767 x 16384", 0}},
        {"jpeg_last_strip_4096x32767_progressive",
         {"4096 x 4096 grey JPEG in 16-row strips, the last a progressive frame of 4096 x 32767", 0}},
        {"jpeg_last_strip_1024x65500_progressive",
         {"1024 x 1024 grey JPEG in 16-row strips, the last a progressive frame of 1024 x 65500", 0}},
        {"jpeg_tiles_4096x3824_progressive_on_4096",
         {"4096 x 4096 in two 4096 x 3824 progressive arithmetic colour JPEG tiles of no data", 1.4}},
        {"jpeg_tiles_4096x3824_progressive_on_4096_restart_1", {"the same with a restart every MCU", 0}},
        {"jpeg_strip_4096_41_refinement_scans", {"grey 4096 x 4096 JPEG in one strip of 41 scans, 40 refinements", 0}},
        {"jpeg_strips_4096_41_scans_each", {"grey 4096 x 4096 JPEG in 256-row strips of 41 arithmetic scans each", 0}},
        {"jpeg_tiles_16_of_61_scans_each", {"colour 4096 x 4096 JPEG in 16 x 16 tiles of 61 scans each", 0}},
        {"jpeg_strips_32767_of_99_scans_each", {"grey 8 x 32767 JPEG in one-row strips of 99 scans each", 0}},
        {"lerc_tile_4096_rgba_zeros", {"RGBA 4096 x 4096 LERC in one tile", 0}},
        {"lzma_tiles_16_shared", {"RGB 4096 x 4096 LZMA in 16 x 16 tiles sharing one stream", 0}},
        {"webp_tiles_16_shared", {"RGB 4096 x 4096 WebP in 16 x 16 tiles sharing one stream", 0}},
        {"lying_byte_counts_32767_strips",
         {"grey 512 x 32767 uncompressed in one-row strips whose counts name 700,000 bytes", 0.5}},
        {"lying_byte_counts_deflate_4096_strips",
         {"grey 512 x 4096 Deflate in one-row strips whose counts name 100,000 bytes", 0}},
        // only the frame's rows refuse it
        {"jpeg_last_strip_4096x4096_baseline",
         {"4096 x 4096 grey JPEG in 16-row strips, the last a baseline frame of 4096 x 4096", 0}},
        {"webp_strips_2048_shared_groups",
         {"RGB 512 x 2048 WebP in one-row strips sharing a lossless stream of 512 Huffman groups", 0}},
        {"webp_strips_760_own_groups",
         {"RGB 512 x 760 WebP in one-row strips, each a lossless stream of 512 Huffman groups", 0}},
        {"webp_strip_800_used_groups",
         {"RGB 800 x 800 WebP in one strip whose meta-Huffman image uses 39,990 Huffman groups", 0}},
        {"webp_strip_800_4000_used_groups",
         {"RGB 800 x 800 WebP in one strip whose meta-Huffman image uses 4,000 Huffman groups", 0.25}},
        {"zstd_strip_4096_rgba_window_2p27", {"RGBA 4096 x 4096 of zeros in one ZSTD strip, window 2^27", 0.6}},
        {"xz_strip_4096_rgba_dictionary_1gib", {"RGBA 4096 x 4096 of zeros in one xz strip, dictionary 1 GiB", 1.4}},
    };
    const std::string tiff = HostileTiffNames();
    EXPECT_FALSE(tiff.empty()) << "the TIFF constructions are missing";
    size_t k = 0;
    for (size_t at = 0; at < tiff.size(); ++k) {
        const size_t end = tiff.find('\n', at);
        const std::string name = tiff.substr(at + 1, end - at - 1);
        const auto known = layouts.find(name);
        const bool decodes = tiff[at] == '1';
        Row row = {"TIFF: " + (known != layouts.end() ? known->second.first : name),
                   [k] { return tiff_builders::Hostile()[k].file; }, decodes ? Expect::kDecodes : Expect::kNotDecoded};
        row.cost = known != layouts.end() ? known->second.second : 0;
        EXPECT_TRUE(!decodes || row.cost > 0) << name << ": a construction that decodes states its cost";
        rows.push_back(row);
        at = end + 1;
    }
    return rows;
}

struct Measured {
    const Row* row;
    size_t bytes;  // of the file
    Usage memory, file;
    double reference;  // CPU seconds of the reference decode measured last before this row
};

// 1234567 as "1,234,567".
std::string Thousands(size_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// This process's own peak, in MiB.
double OwnPeak() {
    struct rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024;
}

TEST(DecodePeak, EveryWorstCaseStaysWithinTheBudget) {
    const double own = OwnPeak();
    const std::vector<Row> rows = Rows();
    // the files are made in children too, four at a time, so that this process stays as small as
    // when it started
    std::vector<std::string> paths;
    for (size_t i = 0; i < rows.size(); ++i) paths.push_back(fmt_test::TempPath("case" + std::to_string(i)));
    std::vector<std::pair<pid_t, size_t>> makers;
    for (size_t i = 0; i < rows.size(); ++i) {
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const Bytes f = rows[i].make();
            fmt_test::WriteFile(paths[i], f);
            _exit(f.empty() ? 1 : 0);
        }
        makers.push_back({pid, i});
        if (makers.size() < 4 && i + 1 < rows.size()) continue;
        for (const auto& k : makers) {
            int status = -1;
            ASSERT_EQ(waitpid(k.first, &status, 0), k.first);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << rows[k.second].what << ": not made";
        }
        makers.clear();
    }
    // Every peak is taken against a child that holds what the decode is given (the file's bytes, or
    // nothing), forked from this process in the same state; this process never reads a file.
    std::vector<Measured> m;
    auto measure = [&](size_t i, double reference) {
        struct stat st = {};
        EXPECT_EQ(stat(paths[i].c_str(), &st), 0) << rows[i].what;
        Measured r = {&rows[i], static_cast<size_t>(st.st_size), Usage(), Usage(), reference};
        const Usage held = InChild([&] { return Hold(paths[i]).empty() ? 1 : 0; });
        EXPECT_EQ(held.status, 0) << rows[i].what;
        r.memory = InChild([&] { return DecodeChild(rows[i], paths[i], false); });
        r.memory.peak -= held.peak;
        if (rows[i].via == Via::kLoad) {
            const Usage idle = InChild([] { return 0; });
            r.file = InChild([&] { return DecodeChild(rows[i], paths[i], true); });
            r.file.peak -= idle.peak;
        }
        return r;
    };
    auto cpu_limit = [](const Measured& r) {
        return kCpuMultiple * std::max(r.row->cost, kCheapestCost) * r.reference;
    };
    auto too_slow = [&](const Measured& r) {
        return !kSanitized && (r.memory.cpu > cpu_limit(r) || (r.row->via == Via::kLoad && r.file.cpu > cpu_limit(r)));
    };
    size_t ref = rows.size();
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].reference) ref = i;
    ASSERT_LT(ref, rows.size());
    double reference = measure(ref, 0).memory.cpu;
    ASSERT_GT(reference, 0);
    for (size_t i = 0; i < rows.size(); ++i) {
        Measured r = measure(i, reference);
        // A row over its CPU bound is measured twice more, each time beside a new reference decode: a
        // busy machine slows one measurement, a slower reader every one.
        for (int again = 0; again < 2 && too_slow(r); ++again) {
            reference = measure(ref, 0).memory.cpu;
            r = measure(i, reference);
        }
        if (i != ref) remove(paths[i].c_str());
        m.push_back(r);
    }
    remove(paths[ref].c_str());
    // the children inherit this process: had it grown, they would have started with its memory
    if (!kSanitized) {
        EXPECT_LT(OwnPeak() - own, 2.0);
    }
    const double limit = static_cast<double>(qv::kMaxDecodeMemory >> 20);
    // the table of doc/limits.md, as scripts/limits_table.sh copies it there
    printf("| case | bytes | from memory: MiB / CPU s | from the file: MiB / CPU s | result |\n");
    printf("|---|---:|---:|---:|---|\n");
    for (const Measured& r : m) {
        printf("| %s | %s | %.1f / %.3f | ", r.row->what.c_str(), Thousands(r.bytes).c_str(), r.memory.peak,
               r.memory.cpu);
        if (r.row->via == Via::kLoad)
            printf("%.1f / %.3f", r.file.peak, r.file.cpu);
        else
            printf("-");
        printf(" | %s |\n", ExpectName(r.row->expect));
        EXPECT_TRUE(StatusFits(r.row->expect, r.memory.status))
            << r.row->what << ": status " << r.memory.status
            << " (1 the size-only call accepts, 2 the decode does, 4 the geometry differs)";
        if (r.row->via == Via::kLoad) {
            EXPECT_EQ(r.file.status, r.memory.status) << r.row->what << ", from the file";
        }
        if (kSanitized) continue;
        for (const Usage* u : {&r.memory, &r.file}) {
            EXPECT_LE(u->peak, limit) << r.row->what << (u == &r.file ? ", from the file" : "");
            EXPECT_LE(u->cpu, cpu_limit(r)) << r.row->what << (u == &r.file ? ", from the file" : "")
                                            << ": the reference took " << r.reference << " s";
        }
    }
}

}  // namespace
