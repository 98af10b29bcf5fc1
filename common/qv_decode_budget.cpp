#include "qv_decode_budget.h"

#include <atomic>
#include <ctime>

namespace qv {
namespace {
std::atomic<uint64_t> g_pixel_limit{kMaxDecodePixels};
std::atomic<uint64_t> g_time_allowance_for_testing{0};

uint64_t thread_cpu_ns() {
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
}  // namespace

uint64_t decode_pixel_limit() { return g_pixel_limit.load(std::memory_order_relaxed); }

uint64_t decode_sample_limit() {
    const uint64_t pixels = decode_pixel_limit();
    return pixels == kMaxDecodePixels ? kMaxDecodeSamples : 2 * pixels;
}

uint64_t decode_raster_byte_limit() { return kRasterPixelBytes * decode_pixel_limit(); }

// 200 MiB x 2^24 stays far below 2^64.
uint64_t decode_memory_limit() { return kMaxDecodeMemory * decode_pixel_limit() / kMaxDecodePixels; }

uint64_t decode_time_allowance_ns(uint64_t input_bytes) {
    const uint64_t forced = g_time_allowance_for_testing.load(std::memory_order_relaxed);
    if (forced != 0) return forced;
    // 1 s, and 0.4 s for every MiB beyond the first (provisional: calibrated on libtiff's own
    // slowest legitimate layouts).
    const uint64_t mib = input_bytes >> 20;
    return 1000000000u + (mib > 0 ? (mib - 1) : 0) * 400000000u;
}

void set_decode_time_allowance_for_testing(uint64_t ns) {
    g_time_allowance_for_testing.store(ns, std::memory_order_relaxed);
}

DecodeTimeBound::DecodeTimeBound(uint64_t input_bytes)
    : start_ns_(thread_cpu_ns()), allowance_ns_(decode_time_allowance_ns(input_bytes)) {}

bool DecodeTimeBound::exceeded() {
    if (!exceeded_) exceeded_ = thread_cpu_ns() - start_ns_ > allowance_ns_;
    return exceeded_;
}

void set_decode_pixel_limit_for_fuzzing(uint64_t pixels) {
    g_pixel_limit.store(pixels == 0 || pixels > kMaxDecodePixels ? kMaxDecodePixels : pixels,
                        std::memory_order_relaxed);
}

}  // namespace qv
