// The TIFF reader's plan names the rule that refuses each hostile file, so that rules which overlap
// cannot hide one that was lost.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "formats_util.h"
#include "img_tiff_budget.h"
#include "tiff_builders.h"

namespace {

using imgcodec::TiffRule;
using tiff_builders::Bytes;

// The plan for a file in memory, as ReadTiff makes it; kImageSize when libtiff cannot open it.
imgcodec::TiffPlan PlanOf(const Bytes& file) {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    imgcodec::TiffPlan plan;
    plan.refused_by = TiffRule::kImageSize;
    tiff_builders::WithOpen(file, [&](TIFF* tif) {
        uint32_t w = 0, h = 0;
        if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h)) {
            imgcodec::TiffRgbaReader rgba;
            plan = imgcodec::PlanTiffDecode(tif, w, h, file.size(), &rgba);
        }
    });
    return plan;
}

std::string RuleOf(const Bytes& file) { return imgcodec::TiffRuleName(PlanOf(file).refused_by); }

// Grey Deflate tiles of tile x tile on w x h that all hold one tile of zeros.
Bytes DeflateTiles(uint32_t w, uint32_t h, uint32_t tile) {
    const Bytes zeros(size_t{tile} * tile, 0);
    uLongf n = compressBound(static_cast<uLong>(zeros.size()));
    Bytes z(n);
    compress2(z.data(), &n, zeros.data(), static_cast<uLong>(zeros.size()), 9);
    z.resize(n);
    tiff_builders::Directory d;
    d.Set(256, 4, {w});
    d.Set(257, 4, {h});
    d.Set(258, 3, {8});
    d.Set(259, 3, {COMPRESSION_ADOBE_DEFLATE});
    d.Set(262, 3, {PHOTOMETRIC_MINISBLACK});
    d.Set(277, 3, {1});
    d.Set(284, 3, {PLANARCONFIG_CONTIG});
    d.Set(322, 4, {tile});
    d.Set(323, 4, {tile});
    const size_t blob = d.Blob(z);
    d.Units(true, std::vector<size_t>((w + tile - 1) / tile * ((h + tile - 1) / tile), blob));
    return d.Finish();
}

TEST(TiffPlan, HostileConstructionsAreRefusedByTheirRule) {
    for (const tiff_builders::Construction& c : tiff_builders::Hostile()) {
        const imgcodec::TiffPlan plan = PlanOf(c.file);
        EXPECT_EQ(imgcodec::TiffRuleName(plan.refused_by), std::string(c.refused_by)) << c.name;
        EXPECT_EQ(plan.fits, c.decodes) << c.name;
    }
}

// The fuzz seeds of the reader's refusals, each by the rule it was made for.
TEST(TiffPlan, FuzzSeedsAreRefusedByTheirRule) {
    const struct {
        const char* seed;
        const char* rule;
    } cases[] = {
        {"shared_strip_1bit_32767x8000", "image size"},
        {"huge_strip_claim", "sample layout"},
        {"bits_times_samples_overflow", "sample layout"},
        {"lzw_4000_samples", "sample layout"},
        {"jbig_header_claims_2p24_squared", "JBIG"},
        {"predictor_on_4bit_samples", "codec set-up"},
        {"webp_one_sample", "codec set-up"},
        {"jpeg_16bit_samples", "codec set-up"},
        {"jpeg_tiles_overhang_4081_progressive", "overhang"},
        {"jpeg_tiles_overhang_4081_ycbcr", "overhang"},
        {"jpeg_counts_past_the_file", "unit data"},
        {"separate_planes_strips_of_no_bytes", "unit data"},
        {"uncompressed_tile_counts_short", "unit data"},
        {"lzma_tiles_16_shared", "stream per unit"},
        {"old_jpeg_progressive", "old-style JPEG"},
        {"old_jpeg_progressive_in_the_strip", "old-style JPEG"},
        {"old_jpeg_stray_byte_no_tables", "old-style JPEG"},
        {"jpeg_tables_with_a_progressive_frame", "JPEG tables"},
        {"jpeg_frame_1024x65023_in_1024_strip_fuzzed", "JPEG frame"},
        {"jpeg_strips_4096_41_scans_each", "JPEG scans"},
        {"jpeg_tile_4096_progressive_coefficients", "memory"},
        {"lerc_tile_4096_rgba_zeros", "memory"},
        {"webp_strip_528_used_groups", "memory"},
        {"jpeg_tiles_overhang_1025_progressive", "none"},
        {"pixarlog_rows_per_strip_default", "none"},
    };
    for (const auto& c : cases) {
        const Bytes file = fmt_test::ReadFile(std::string(QV_FUZZ_CORPUS) + "/tiff/" + c.seed + ".tif");
        ASSERT_FALSE(file.empty()) << c.seed;
        EXPECT_EQ(RuleOf(file), c.rule) << c.seed;
    }
}

// Rules that no seed above reaches alone, each with a file that only it refuses.
TEST(TiffPlan, EachRuleRefusesAFileOfItsOwn) {
    const struct {
        const char* what;
        Bytes file;
        const char* rule;
    } cases[] = {
        {"a 16-bit palette", tiff_builders::Palette16(64, 32), "RGBA reader"},
        {"16-bit RGBA 4096 x 4096 in one strip of 128 MiB", tiff_builders::SharedStrip(4096, 4096, 16, 4, 4096),
         "unit bytes"},
        // four 4080 x 4080 tiles on 4081 x 4081 decode four times the pixels; every other count fits
        {"Deflate tiles overhanging by nearly their size", DeflateTiles(4081, 4081, 4080), "overhang"},
        {"Deflate tiles overhanging by less than their half", DeflateTiles(4081, 4081, 2048), "none"},
        {"an old-style JPEG frame of 256 x 256 in 4096 x 4096",
         tiff_builders::OldJpeg(4096, 4096, 1, jpeg_files::Sequential(256, 256, jpeg_files::kGrey)),
         "old-style JPEG frame"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.file.empty()) << c.what;
        EXPECT_EQ(RuleOf(c.file), c.rule) << c.what;
    }
}

// Beside the decoded strip, libtiff holds the strip's compressed bytes and ZSTD and LZMA a window
// as far as the strip decodes, whatever window the stream declares; where a whole strip does not
// fit beside them, strips are read in bands.
TEST(TiffPlan, WholeStripsCountTheirCompressedBytesAndWindows) {
    const uint64_t pixels = uint64_t{4096} * 4096, raster = 4 * pixels, strip = 4 * pixels;
    for (const Bytes& f :
         {tiff_builders::ZstdWindowZeros(4096, 4096, 27), tiff_builders::XzDictionaryZeros(4096, 4096, 30)}) {
        ASSERT_FALSE(f.empty());
        const imgcodec::TiffPlan plan = PlanOf(f);
        EXPECT_TRUE(plan.fits);
        EXPECT_FALSE(plan.bands);
        EXPECT_GE(plan.bytes, raster + 2 * strip);
    }
    // RGBA noise in one LZW strip of 92 MB: the whole strip beside it is over the limit
    Bytes noise(strip);
    uint32_t seed = 1;
    for (unsigned char& b : noise) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<unsigned char>(seed >> 24);
    }
    const Bytes lzw = tiff_builders::Layout(4096, 4096, 4, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, 4096, 0, 0, noise);
    ASSERT_GT(lzw.size(), strip);
    const imgcodec::TiffPlan plan = PlanOf(lzw);
    EXPECT_TRUE(plan.fits);
    EXPECT_TRUE(plan.bands);
    EXPECT_GE(plan.bytes, raster + lzw.size() - 1000);
    // PackBits of the same noise, 64.5 MB, fits whole beside its compressed bytes, which libtiff
    // reads into a buffer set up once at their size (grown in steps, it left 11 MiB more behind:
    // 206 MiB measured)
    const Bytes packbits =
        tiff_builders::Layout(4096, 4096, 4, 8, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS, 4096, 0, 0, noise);
    ASSERT_GT(packbits.size(), strip);
    const imgcodec::TiffPlan whole = PlanOf(packbits);
    EXPECT_TRUE(whole.fits);
    EXPECT_FALSE(whole.bands);
    EXPECT_GE(whole.read_buffer, packbits.size() - 1000);
    EXPECT_GE(whole.bytes, raster + strip + whole.read_buffer);
    // LERC: its copy of the strip and 1.8 bytes a pixel, in bands
    const imgcodec::TiffPlan lerc = PlanOf(tiff_builders::LercZeros(4096, 4096, 4, 0));
    EXPECT_TRUE(lerc.fits);
    EXPECT_TRUE(lerc.bands);
    EXPECT_GE(lerc.bytes, raster + strip + pixels * 18 / 10);
}

}  // namespace
