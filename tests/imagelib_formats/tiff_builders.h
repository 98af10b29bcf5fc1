// TIFF files built in memory for the reader's tests: hand-laid directories whose strips or tiles may
// share data, lie about their byte counts or hold JPEG frames other than the tags say, and files
// written by libtiff itself through a memory client. Every function returns the whole file (empty
// when libtiff failed); nothing touches the disk.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "jpeg_files.h"

namespace tiff_builders {

using Bytes = std::vector<unsigned char>;

// One little-endian classic TIFF directory. Tags are written in ascending order whatever the order
// they are set in; values that do not fit an entry follow the directory. Each strip or tile names
// one of the blobs, which are stored once each after the values, so units may share data.
class Directory {
public:
    // SHORT (3) or LONG (4) values.
    void Set(uint16_t tag, uint16_t type, std::vector<uint32_t> values);
    // Adds a blob of unit data and returns its index.
    size_t Blob(Bytes data);
    // The units (strips, or tiles when tiled) in order, each the index of its blob; byte counts are the
    // blobs' sizes unless counts gives them (one a unit).
    void Units(bool tiled, std::vector<size_t> blob_of_unit, std::vector<uint32_t> counts = {});
    // The file, padded with zeros to pad_to bytes.
    Bytes Finish(size_t pad_to = 0) const;

private:
    struct Entry {
        uint16_t tag, type;
        std::vector<uint32_t> values;
    };
    std::vector<Entry> entries_;
    std::vector<Bytes> blobs_;
    std::vector<size_t> unit_blob_;
    std::vector<uint32_t> counts_;
    bool tiled_ = false;
};

// Sets the one value of a tag of the first directory of a little-endian file (a SHORT keeps its type
// for values that fit, anything else becomes a LONG); false when the tag is absent.
bool PatchTag(Bytes* file, uint16_t tag, uint32_t value);

// Removes a tag from the first directory of a little-endian file; false when it is absent.
bool RemoveTag(Bytes* file, uint16_t tag);

// libtiff's own RGBA raster of a file (TIFFReadRGBAImageOriented, top row first), read from memory
// mapped as TIFFOpen maps a file; empty when libtiff fails.
std::vector<uint32_t> LibtiffRgba(const Bytes& file, uint32_t* w, uint32_t* h);

// Opens the file in memory for reading, as ReadTiff's memory client does (no mapping), and hands
// libtiff's handle to `use` before closing it; false when libtiff cannot open it.
bool WithOpen(const Bytes& file, const std::function<void(TIFF*)>& use);

// A file written by libtiff into memory: write sets the tags and writes the data of the open handle.
Bytes WithLibtiff(const std::function<bool(TIFF*)>& write);

// Grey or colour 8-bit JPEG (compression 7) in strips of `rows` rows: every strip holds `strip`
// except the last, which holds `last`. Photometric min-is-black for one component, else RGB.
Bytes JpegStrips(uint32_t w, uint32_t h, uint32_t rows, int spp, const Bytes& strip, const Bytes& last);

// JPEG tiles of tw x th, or strips of th rows for tw 0, all holding one JPEG stream; 8-bit R, G, B
// or YCbCr subsampled 2 x 2.
Bytes JpegTiles(uint32_t w, uint32_t h, uint32_t tw, uint32_t th, bool ycbcr, const Bytes& jpeg);

// A Deflate TIFF, min-is-black, whose strips all point at one compressed strip of zero samples.
Bytes SharedStrip(uint32_t w, uint32_t h, unsigned bps, unsigned spp, uint32_t rows, size_t pad_to = 0);

// Grey 8-bit one-row strips of w pixels whose byte counts all name `count` bytes of the same data
// (count above what a row needs): uncompressed, or one row of zeros in Deflate and zeros after it.
Bytes LyingByteCounts(uint32_t w, uint32_t h, uint32_t count, bool deflate = false);

// A LERC tile (or strip for tile 0) of zeros, 8-bit samples, written by libtiff.
Bytes LercZeros(uint32_t w, uint32_t h, int spp, uint32_t tile);

// RGBA 8-bit w x h of zeros in one ZSTD strip: one frame whose window is 2^window_log bytes, of
// RLE blocks of 128 KiB (the most a block holds).
Bytes ZstdWindowZeros(uint32_t w, uint32_t h, unsigned window_log);

// RGBA 8-bit w x h of zeros in one LZMA strip as libtiff writes it, its xz block header then
// rewritten to name an LZMA2 dictionary of 2^dict_log bytes (12 to 30).
Bytes XzDictionaryZeros(uint32_t w, uint32_t h, unsigned dict_log);

// A lossless WebP (VP8L) stream of w x 1 pixels, in RIFF, whose meta-Huffman image names `groups`
// Huffman groups (up to 2^16), each of five one-symbol codes, all taking 20 bits a group and no
// bits a pixel: libwebp builds every group's codes, whatever the few pixels.
Bytes WebpGroupsStream(uint32_t w, uint32_t groups);

// A lossless WebP (VP8L) stream of w x h pixels, in RIFF, whose meta-Huffman image (blocks of 4)
// names each of `groups` Huffman groups once (group 0 for the rest), every group five one-symbol
// codes: libwebp keeps the tables of every group the image uses.
Bytes WebpUsedGroupsStream(uint32_t w, uint32_t h, uint32_t groups);

// RGB 8-bit w x h in one WebP strip that holds `stream`.
Bytes WebpStrip(uint32_t w, uint32_t h, const Bytes& stream);

// RGB 8-bit w x h in one-row WebP strips that all hold `stream` (shared) or each a copy of its own,
// padded with zeros to pad_to bytes.
Bytes WebpStrips(uint32_t w, uint32_t h, const Bytes& stream, bool shared, size_t pad_to = 0);

// Grey JPEG strips of `rows` rows on w x h that all hold one stream.
Bytes JpegGreyStrips(uint32_t w, uint32_t h, uint32_t rows, const Bytes& jpeg);

// Old-style JPEG (compression 6): one strip holding the whole JPEG stream, which the interchange
// format tags point at too. Grey for one component, else YCbCr.
Bytes OldJpeg(uint32_t w, uint32_t h, int spp, const Bytes& jpeg);

// Colour 8-bit tiles of tile x tile on w x h that all share the one tile libtiff encoded in
// `compression`: as many decoder starts as tiles, for the bytes of one.
Bytes SharedTiles(int compression, uint32_t w, uint32_t h, uint32_t tile);

// The pixel helpers of the legitimate layouts: 8-bit samples of a smooth pattern with detail.
Bytes Samples(uint32_t w, uint32_t h, int spp, int bytes_per_sample = 1, unsigned seed = 1);

// libtiff's own file of the samples given: strips of `rows` rows, or tiles of tw x th when tw is not 0.
Bytes Layout(uint32_t w, uint32_t h, int spp, int bps, int photometric, int compression, uint32_t rows, uint32_t tw,
             uint32_t th, const Bytes& samples, const std::vector<uint16_t>* map = nullptr);

// A 16-bit palette image (libtiff's RGBA reader refuses it when it begins).
Bytes Palette16(uint32_t w, uint32_t h);

// PixarLog in one strip whose RowsPerStrip tag is `rows` (2^32 - 1 is the format's default), or
// without the tag for rows 0.
Bytes PixarLogOneStrip(uint32_t w, uint32_t h, int spp, uint32_t rows, const Bytes& samples);

// The hostile constructions of the reader's budget: files of up to 1 MB that once cost far more than
// the decode budget or a second, each under a name fit for a file, with whether it decodes now and
// the name of the reader's rule that refuses it ("none" when it decodes).
struct Construction {
    const char* name;
    Bytes file;
    bool decodes;
    const char* refused_by;
};
std::vector<Construction> Hostile();

}  // namespace tiff_builders
