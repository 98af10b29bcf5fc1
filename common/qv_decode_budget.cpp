#include "qv_decode_budget.h"

#include <algorithm>
#include <atomic>
#include <ctime>

namespace qv {
namespace {
std::atomic<uint64_t> g_pixel_limit{kMaxDecodePixels};
std::atomic<uint64_t> g_time_allowance_for_testing{0};

// One decode's CPU time: 1 s, and 0.4 s more for every MiB of input beyond the first.
constexpr uint64_t kDecodeTimeBaseNs = 1000000000;
constexpr uint64_t kDecodeTimePerMibNs = 400000000;
// Sanitizer builds run the library's own code several times slower (the codec libraries are not
// instrumented): ASan and UBSan about 2 to 3 times, TSan 5 to 10.
#if defined(__SANITIZE_THREAD__)
#define QV_DECODE_TSAN 1
#elif defined(__SANITIZE_ADDRESS__)
#define QV_DECODE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_DECODE_TSAN 1
#elif __has_feature(address_sanitizer)
#define QV_DECODE_ASAN 1
#endif
#endif
#if defined(QV_DECODE_TSAN)
constexpr uint64_t kSanitizerSlowdown = 10;
#elif defined(QV_DECODE_ASAN)
constexpr uint64_t kSanitizerSlowdown = 4;
#else
constexpr uint64_t kSanitizerSlowdown = 1;
#endif

uint64_t clock_ns(clockid_t clock) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
uint64_t thread_cpu_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }
uint64_t wall_ns() { return clock_ns(CLOCK_MONOTONIC); }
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
    // no reader takes more than 2 GiB
    const uint64_t mib = std::min<uint64_t>(input_bytes >> 20, 2048);
    const uint64_t ns = kDecodeTimeBaseNs + (mib > 0 ? mib - 1 : 0) * kDecodeTimePerMibNs;
    // the fuzz hook's smaller images take as much less time
    const uint64_t pixels = decode_pixel_limit();
    return (ns / kMaxDecodePixels * pixels + ns % kMaxDecodePixels * pixels / kMaxDecodePixels) * kSanitizerSlowdown;
}

void set_decode_time_allowance_for_testing(uint64_t ns) {
    g_time_allowance_for_testing.store(ns, std::memory_order_relaxed);
}

DecodeTimeBound::DecodeTimeBound(uint64_t input_bytes)
    : start_cpu_ns_(thread_cpu_ns()), allowance_ns_(decode_time_allowance_ns(input_bytes)), read_at_ns_(wall_ns()) {}

bool DecodeTimeBound::exceeded() {
    if (exceeded_) return true;
    const uint64_t now = wall_ns();
    if (used_ns_ + (now - read_at_ns_) <= allowance_ns_) return false;
    used_ns_ = thread_cpu_ns() - start_cpu_ns_;
    read_at_ns_ = now;
    exceeded_ = used_ns_ > allowance_ns_;
    return exceeded_;
}

void set_decode_pixel_limit_for_fuzzing(uint64_t pixels) {
    g_pixel_limit.store(pixels == 0 || pixels > kMaxDecodePixels ? kMaxDecodePixels : pixels,
                        std::memory_order_relaxed);
}

}  // namespace qv
