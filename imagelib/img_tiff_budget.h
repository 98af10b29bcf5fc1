// What a TIFF decode will cost, decided from the tags and the strips' or tiles' own data before
// libtiff sizes anything: whether it fits the decode budget, how strips are read, and which rule
// refused it. The caller owns the open TIFF handle; the plan keeps nothing of it.
#pragma once

#include <tiffio.h>

#include <cstdint>

namespace imgcodec {

// Every rule that can refuse a TIFF decode, in the order they are applied.
enum class TiffRule {
    kNone,            // the decode fits
    kImageSize,       // sides or pixels beyond the budget
    kSampleLayout,    // more samples a pixel or bits a sample than the RGBA reader represents
    kJbig,            // jbig-kit allocates what its own header claims
    kRgbaReader,      // libtiff's RGBA reader does not take the image
    kCodecSetup,      // the codec refuses the samples when it sets up for the first unit
    kUnitShape,       // tiles without a size, or of no rows or columns
    kOverhang,        // strips or tiles covering more than twice the pixel limit
    kUnitBytes,       // one strip or tile with all its samples beyond the raster's bytes
    kUnitData,        // a unit read of no bytes, or cut short by its count or the file
    kReadTotal,       // all units' data beyond what libtiff may read of the file
    kStreamPerUnit,   // LZMA or WebP units without room for a stream of their own
    kWebpShared,      // WebP units that share bytes
    kWebpSize,        // a WebP picture of other sizes than its unit
    kWebpGroups,      // the Huffman groups of all WebP units beyond the budget's work
    kOldJpeg,         // an old-style JPEG stream libtiff's reader refuses
    kOldJpegFrame,    // an old-style JPEG frame of other sizes than the image
    kPixarLogBuffer,  // PixarLog's work buffer beyond one allocation
    kJpegTables,      // JPEGTables that reach a scan
    kJpegStream,      // a JPEG unit libjpeg could not decode
    kJpegFrame,       // a JPEG unit's frame wider or taller than the unit
    kJpegScans,       // the scans of all JPEG units beyond the budget's work
    kMemory,          // what the decode holds beyond the memory limit
};

// The rule's name as the tests print it.
const char* TiffRuleName(TiffRule rule);

// Rows a strip image is read in at a time where it is read in bands.
constexpr uint32_t kTiffBandRows = 16;

// The most any one allocation of libtiff may take: what a decode may cost beside the raster.
uint64_t TiffMaxSingleAlloc();

// libtiff's RGBA reader of an open image: begun by the plan, as the decode needs it (the begin
// refuses layouts that libtiff's own check lets through, and builds tables of up to 64 KiB), and
// ended by its owner before the image's handle is closed.
class TiffRgbaReader {
public:
    TiffRgbaReader() = default;
    TiffRgbaReader(const TiffRgbaReader&) = delete;
    TiffRgbaReader& operator=(const TiffRgbaReader&) = delete;
    ~TiffRgbaReader() { End(); }
    bool Begin(TIFF* tif);
    void End();
    TIFFRGBAImage* get() { return &img_; }

private:
    TIFFRGBAImage img_{};
    bool begun_ = false;
};

struct TiffPlan {
    bool fits = false;
    // strips read in bands of rows instead of whole, where a whole strip would not fit, and for
    // PixarLog and SGILog
    bool bands = false;
    TiffRule refused_by = TiffRule::kNone;
    // the most bytes the decode holds, as counted against the memory limit (0 when a rule before
    // that refused)
    uint64_t bytes = 0;
    // the compressed bytes of the largest strip or tile read: libtiff's read buffer, set up once at
    // this size, is never grown (libtiff grows its own in steps of 1, then 10 MiB and more, and the
    // allocator may keep the smaller buffers beside the whole one: 11 MiB more for one strip of 64 MB)
    uint64_t read_buffer = 0;
};

// The plan for the first directory of an open image of w x h in a file of file_size bytes; *rgba
// is begun on the image unless the plan refused it before.
TiffPlan PlanTiffDecode(TIFF* tif, uint32_t w, uint32_t h, uint64_t file_size, TiffRgbaReader* rgba);

}  // namespace imgcodec
