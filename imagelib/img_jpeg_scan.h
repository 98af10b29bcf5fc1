// The markers of one JPEG stream read as libjpeg reads them, before anything is decoded: its frame,
// what libjpeg keeps of it and the work of its scans. Shared by the readers of JPEG strips and tiles
// in TIFF and of JPEG files; the caller owns the bytes, nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgcodec {

// What libjpeg will do with one JPEG stream.
struct JpegUnit {
    uint32_t width = 0, height = 0;
    // libjpeg keeps every coefficient of the frame: progressive, or a first scan without every component
    bool multi_scan = false;
    // 128 bytes a block of every component, in whole sampling units
    uint64_t coefficient_bytes = 0;
    // blocks entropy-decoded by all the scans together, with each scan's setup and restarts
    uint64_t scan_blocks = 0;
    // row buffers of the frame's width
    uint64_t row_bytes = 0;
    // scans read (a single-scan frame stops at its first)
    uint32_t scans = 0;
};

enum class JpegParse { kOk, kBad, kMore };

// One JPEG stream p[0..n); `whole` when n is all of it (else kMore asks for more of it). Markers are
// found as libjpeg finds them (bytes between segments skipped, stuffed zeros and restart markers
// inside scans); a single-scan frame is done at its first scan, which is all libjpeg keeps of it.
// With `restarts_need_markers` (a decode that stops at the first missing restart marker, as the JPEG
// reader's does, unlike libtiff's) restarts count no blocks: each one costs its marker's two bytes.
JpegParse ParseJpegUnit(const unsigned char* p, size_t n, bool whole, JpegUnit* u, bool restarts_need_markers = false);

// The scan blocks (JpegUnit::scan_blocks) that one decode may visit in all, over every stream it
// reads: 32 scans of one component over the pixel limit (libjpeg's progression for four components
// at the budget takes 24), about half a second at the slowest coding.
uint64_t JpegScanBlockLimit();

}  // namespace imgcodec
