#include "img_jpeg_scan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "qv_decode_budget.h"

namespace imgcodec {
namespace {

// JPEG scans over 8 x 8 blocks, all streams of one decode together: 32 scans of one component over
// the pixel limit, about half a second at the slowest coding (a chain of refinement scans, 46 ns a
// block).
constexpr uint64_t kJpegScansAtTheBudget = 32;
// What libjpeg spends setting up one scan, in blocks of the slowest coding (measured about 0.25 us):
// a scan of one block costs this much more, so that streams of many tiny scans each (libtiff allows
// 99 a strip or tile) stay within the same work.
constexpr uint64_t kJpegScanSetupBlocks = 8;
// What libjpeg spends on a restart, in the same blocks: it resets its statistics and looks for the
// marker (measured: with a restart every block, 84 ns a block a scan against 51 without).
constexpr uint64_t kJpegRestartBlocks = 1;

}  // namespace

uint64_t JpegScanBlockLimit() { return kJpegScansAtTheBudget * qv::decode_pixel_limit() / 64; }

JpegParse ParseJpegUnit(const unsigned char* p, size_t n, bool whole, JpegUnit* u, bool restarts_need_markers) {
    const JpegParse more = whole ? JpegParse::kBad : JpegParse::kMore;
    if (n < 2) return more;
    if (p[0] != 0xFF || p[1] != 0xD8) return JpegParse::kBad;
    struct Comp {
        unsigned id;
        uint64_t blocks;  // in whole sampling units, as an interleaved scan and the coefficients have them
        uint64_t mcus;    // of a scan of the component alone: its own blocks
    } comps[MAX_COMPONENTS];
    int nc = 0, scans = 0;
    uint64_t interleaved_mcus = 0, restart_interval = 0;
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
        if (m == 0xD9) return scans > 0 ? JpegParse::kOk : JpegParse::kBad;
        if (m == 0xD8) return JpegParse::kBad;
        if (i + 2 > n) return more;
        const size_t len = static_cast<size_t>(p[i]) << 8 | p[i + 1];
        if (len < 2) return JpegParse::kBad;
        if (len > n - i) return more;
        const unsigned char* seg = p + i + 2;
        const size_t sl = len - 2;
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            // libjpeg decodes these frame types and fails on the others, and on a second frame
            if (nc != 0 || (m != 0xC0 && m != 0xC1 && m != 0xC2 && m != 0xC9 && m != 0xCA)) return JpegParse::kBad;
            if (sl < 6) return JpegParse::kBad;
            u->height = static_cast<uint32_t>(seg[1]) << 8 | seg[2];
            u->width = static_cast<uint32_t>(seg[3]) << 8 | seg[4];
            nc = seg[5];
            // libjpeg supports no DNL marker: a frame of no rows fails
            if (u->width == 0 || u->height == 0 || nc < 1 || nc > MAX_COMPONENTS || sl < 6 + 3u * nc)
                return JpegParse::kBad;
            int hmax = 1, vmax = 1;
            for (int c = 0; c < nc; ++c) {
                const int h = seg[7 + 3 * c] >> 4, v = seg[7 + 3 * c] & 15;
                if (h < 1 || h > MAX_SAMP_FACTOR || v < 1 || v > MAX_SAMP_FACTOR) return JpegParse::kBad;
                hmax = std::max(hmax, h);
                vmax = std::max(vmax, v);
            }
            u->coefficient_bytes = 0;
            for (int c = 0; c < nc; ++c) {
                const uint64_t h = seg[7 + 3 * c] >> 4, v = seg[7 + 3 * c] & 15;
                const uint64_t bw = ((uint64_t{u->width} * h + hmax - 1) / hmax + 7) / 8;
                const uint64_t bh = ((uint64_t{u->height} * v + vmax - 1) / vmax + 7) / 8;
                comps[c] = {seg[6 + 3 * c], (bw + h - 1) / h * h * ((bh + v - 1) / v * v), bw * bh};
                u->coefficient_bytes += 128 * comps[c].blocks;
            }
            u->row_bytes = uint64_t{8} * 2 * vmax * u->width * nc;
            interleaved_mcus =
                (uint64_t{u->width} + 8 * hmax - 1) / (8 * hmax) * ((uint64_t{u->height} + 8 * vmax - 1) / (8 * vmax));
            progressive = m == 0xC2 || m == 0xCA;
        } else if (m == 0xDA) {
            if (nc == 0 || sl < 1) return JpegParse::kBad;
            const int ns = seg[0];
            if (ns < 1 || ns > nc || sl < 1 + 2u * ns) return JpegParse::kBad;
            uint64_t blocks = kJpegScanSetupBlocks, mcus = interleaved_mcus;
            for (int k = 0; k < ns; ++k) {
                int c = 0;
                while (c < nc && comps[c].id != seg[1 + 2 * k]) ++c;
                if (c == nc) return JpegParse::kBad;
                blocks += comps[c].blocks;
                if (ns == 1) mcus = comps[c].mcus;
            }
            // a restart every restart_interval MCUs of the scan, unless the decode fails at a missing
            // marker: every restart then has its two bytes in the stream, and cjpeg's progressive RGB
            // of 4096 x 4096 decodes in 0.35 s with a restart every MCU as without
            if (restart_interval != 0 && !restarts_need_markers)
                blocks += (mcus + restart_interval - 1) / restart_interval * kJpegRestartBlocks;
            u->scans = static_cast<uint32_t>(scans + 1);
            if (scans++ == 0) {
                u->multi_scan = progressive || ns < nc;
                if (!u->multi_scan) {
                    // libjpeg fails on any later scan of a single-scan frame
                    u->scan_blocks = blocks;
                    return JpegParse::kOk;
                }
            }
            u->scan_blocks += blocks;
        } else if (m == 0xDD) {
            // a restart interval holds for the scans after it; libjpeg fails on any other length
            if (sl != 2) return JpegParse::kBad;
            restart_interval = static_cast<uint64_t>(seg[0]) << 8 | seg[1];
        }
        i += len;
    }
    // data ends without EOI: libjpeg decodes what there is
    return !whole ? JpegParse::kMore : scans > 0 ? JpegParse::kOk : JpegParse::kBad;
}

}  // namespace imgcodec
