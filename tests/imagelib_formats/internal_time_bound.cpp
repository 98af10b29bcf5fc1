// The run-time half of the decode budget: every reader stops a decode that has spent its CPU
// allowance at its next unit of work, frees what it holds and fails as for a refusal from the
// header. Legitimate files the estimates accept are decoded with an allowance lowered through the
// test hook, from memory and from a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "formats_util.h"
#include "img_buffer.h"
#include "img_checksum.h"
#include "img_dispatch.h"
#include "jp2_files.h"
#include "jpeg_files.h"
#include "qv_decode_budget.h"
#include "tiff_builders.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The sanitizers' instrumentation of our code, and of what is freed, skews the CPU times: there only
// the results count.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// The clock's and the allocator's few milliseconds beside the unit, and a tenth of the whole decode
// for the machine: the same work takes more CPU time when other threads share the core.
constexpr double kFreeing = 0.005;
constexpr double kNoise = 0.1;

double ThreadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Restores the computed allowance however the test ends.
struct Allowance {
    explicit Allowance(double seconds) {
        qv::set_decode_time_allowance_for_testing(static_cast<uint64_t>(seconds * 1e9));
    }
    ~Allowance() { qv::set_decode_time_allowance_for_testing(0); }
};

Bytes Encoded(int format, const Bytes& px, int w, int h, int layout) {
    unsigned char* out = nullptr;
    int len = 0;
    const int n = SaveImgBuff(px.data(), w, h, layout, 500, -1, 0, &out, &len, format);
    Bytes f = n > 0 ? Bytes(out, out + n) : Bytes();
    FreeImgBuff(&out);
    return f;
}

struct Case {
    const char* what;
    Bytes file;
    int units;           // the units the reader checks at: one takes about the whole decode's CPU over this
    double share = 0.1;  // of the whole decode's CPU, the allowance
};

// One decode through LoadImgBuff or LoadImgFile: its result, whether the image was left to the
// caller, and its CPU seconds.
struct Outcome {
    int result = 0;
    bool image = false;
    double cpu = 0;
};

Outcome Load(const Bytes& file, const std::string& path, bool from_file) {
    unsigned char* img = nullptr;
    int w = 0, h = 0, layout = 0, dpi = 0;
    Outcome r;
    const double t0 = ThreadCpu();
    r.result = from_file ? LoadImgFile(path.c_str(), &img, &w, &h, &layout, &dpi, -1)
                         : LoadImgBuff(&img, &w, &h, &layout, &dpi, -1, file.data(), static_cast<int>(file.size()));
    r.cpu = ThreadCpu() - t0;
    r.image = img != nullptr;
    FreeImgData(&img);
    return r;
}

TEST(DecodeTimeBound, StopsEveryReaderWithinItsAllowanceAndAUnit) {
    using namespace jpeg_files;
    const int side = 2048;
    const Bytes rgb = fmt_test::Pattern(side, side, 3, 7), grey = fmt_test::Pattern(side, side, 1, 7);
    const Case cases[] = {
        {"JPEG: progressive grey 4096 x 4096 (rows of blocks of each scan)",
         Progressive(4096, 4096, kGrey, 1, 20, true), 21 * 512},
        {"JPEG: our writer's colour (output rows)", Encoded(kFormatJpeg, rgb, side, side, 0), side / 8},
        {"PNG: our writer's colour (rows)", Encoded(kFormatPng, rgb, side, side, 0), side},
        {"TIFF: RGB Deflate in 16-row strips (strips)",
         tiff_builders::Layout(side, side, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 16, 0, 0,
                               tiff_builders::Samples(side, side, 3)),
         side / 16},
        {"TIFF: RGB LZW in 256 x 256 tiles (tiles)",
         tiff_builders::Layout(side, side, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, 0, 256, 256,
                               tiff_builders::Samples(side, side, 3)),
         (side / 256) * (side / 256)},
        // 105 KB read 4 KiB at a time; OpenJPEG sets up the records of all tiles while it reads the
        // header, allocates and clears the whole output image at the first tile and frees it all
        // when it fails: a stopped decode may cost as much as a whole one
        {"JPEG-2000: 7056 tiles of 48 x 48 (reads of the code stream)",
         jp2_files::SizStream(4000, 4000, 48, 48, 1, 1, 0, 7056), 1},
        // the entropy-coded blocks, a few hundredths of the decode, come before the transform, whose
        // work the header's size gives
        {"WSQ: our writer's grey (blocks)", Encoded(kFormatWsq, grey, side, side, 1), 3, 0.002},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.file.empty()) << c.what;
        const std::string path = fmt_test::TempPath("bound");
        fmt_test::WriteFile(path, c.file);
        for (const bool from_file : {false, true}) {
            const std::string what = std::string(c.what) + (from_file ? ", from the file" : ", from memory");
            // the cheaper of two, as a busy machine makes some slower
            Outcome full = Load(c.file, path, from_file);
            ASSERT_GT(full.result, 0) << what;
            full.cpu = std::min(full.cpu, Load(c.file, path, from_file).cpu);
            // what the decode costs besides its units: stopped at its first check, it still sets up
            // and frees what it holds
            Outcome at_once;
            {
                Allowance none(1e-9);
                at_once = Load(c.file, path, from_file);
                EXPECT_EQ(at_once.result, 0) << what;
            }
            const double allowance = full.cpu * c.share, unit = full.cpu / c.units;
            Allowance low(allowance);
            const Outcome cut = Load(c.file, path, from_file);
            // the size-only call accepted it: only the run-time bound refuses it
            EXPECT_EQ(cut.result, 0) << what;
            EXPECT_FALSE(cut.image) << what;
            if (!kSanitized) {
                EXPECT_LE(cut.cpu, allowance + unit + 2 * at_once.cpu + kFreeing + kNoise * full.cpu)
                    << what << ": " << full.cpu << " s in all, " << at_once.cpu << " s stopped at once";
            }
        }
    }
}

// ZPF inflates in steps of 1 MiB and stops at the first after the allowance.
TEST(DecodeTimeBound, StopsTheZpfContainerBetweenItsInflateSteps) {
    const Bytes zeros(size_t{64} << 20, 0);
    Bytes f(static_cast<size_t>(ZpfPack(9, nullptr, 0, zeros.data(), static_cast<int>(zeros.size()))));
    f.resize(static_cast<size_t>(
        ZpfPack(9, f.data(), static_cast<int>(f.size()), zeros.data(), static_cast<int>(zeros.size()))));
    Bytes out(zeros.size());
    const int n = static_cast<int>(out.size());
    double t0 = ThreadCpu();
    ASSERT_EQ(ZpfPack(0, out.data(), n, f.data(), static_cast<int>(f.size())), n);
    const double full = ThreadCpu() - t0;
    Allowance low(full / 4);
    t0 = ThreadCpu();
    EXPECT_EQ(ZpfPack(0, out.data(), n, f.data(), static_cast<int>(f.size())), 0);
    if (!kSanitized) {
        EXPECT_LE(ThreadCpu() - t0, full / 4 + full / 64 + kFreeing) << full << " s in all";
    }
    EXPECT_EQ(ZpfPack(0, nullptr, 0, f.data(), static_cast<int>(f.size())), n);  // the size query is no decode
}

// The allowance: 1 s up to 1 MiB of input, 0.4 s more for every further MiB.
TEST(DecodeTimeBound, AllowanceGrowsWithTheInput) {
    const uint64_t s = 1000000000;
    if (kSanitized) GTEST_SKIP() << "sanitizer builds scale the allowance";
    EXPECT_EQ(qv::decode_time_allowance_ns(0), s);
    EXPECT_EQ(qv::decode_time_allowance_ns(1 << 20), s);
    EXPECT_EQ(qv::decode_time_allowance_ns((2 << 20) - 1), s);
    EXPECT_EQ(qv::decode_time_allowance_ns(20 << 20), s + 19 * s * 2 / 5);
    qv::set_decode_pixel_limit_for_fuzzing(uint64_t{1} << 20);
    EXPECT_EQ(qv::decode_time_allowance_ns(0), s / 16);
    qv::set_decode_pixel_limit_for_fuzzing(0);
    {
        Allowance forced(0.001);
        EXPECT_EQ(qv::decode_time_allowance_ns(100 << 20), s / 1000);
    }
    EXPECT_EQ(qv::decode_time_allowance_ns(0), s);
}

}  // namespace
