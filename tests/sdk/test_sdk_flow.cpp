// Enrolment, capture and matching end to end: the driver copy drives the simulated scanner
// (udev tree from umockdev, system calls answered in this executable) with generated fingers.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "finger_gen.h"
#include "fvdev.h"
#include "sdk_api.h"
#include "sdk_scanner.h"
#include "sim_clock.h"
#include "sim_scanner.h"
#include "udev_fixture.h"

namespace {

using qvtest::Api;
using qvtest::ChildResult;
using qvtest::DriverDir;
using qvtest::Env;
using qvtest::FakeBin;
using qvtest::frame_of;
using qvtest::kFingerReg;
using Clock = std::chrono::steady_clock;

const char* const kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// An empty sensor for the thousands of polls of a time-out: a camera that settles on raw YUYV
// (nothing to decode) and shows a dark frame. Before the driver opens the camera.
void empty_sensor(sim::Scanner& cam) {
    cam.set_format(V4L2_PIX_FMT_YUYV, fingergen::kWidth, fingergen::kHeight, 2 * fingergen::kWidth);
    std::vector<uint8_t> yuyv(2 * static_cast<size_t>(fingergen::kWidth) * fingergen::kHeight, 16);
    for (size_t i = 1; i < yuyv.size(); i += 2) yuyv[i] = 128;
    cam.set_idle_frame(yuyv);
}

// What one operation reported through its callback (and when, on a simulated clock).
struct Progress {
    std::vector<int> codes;
    std::vector<std::string> texts;
    std::vector<int64_t> at_ms;
    const sim::Clock* clock = nullptr;
    sim::Scanner* cam = nullptr;
    int finger = 7;
    int presses = 0;
    bool lift_on_1001 = true;
    std::function<void(int)> on_code;
};

// Places the finger on 1000 (a new capture of it each time) and lifts it on 1001.
void follow_hints(int code, const char* msg, void* ctx) {
    Progress* p = static_cast<Progress*>(ctx);
    p->codes.push_back(code);
    p->texts.push_back(msg != nullptr ? msg : "(null)");
    if (p->clock != nullptr) p->at_ms.push_back(p->clock->now_ms());
    if (p->cam != nullptr) {
        if (code == 1000) {
            p->cam->set_idle_frame(frame_of(p->finger, p->presses++));
            p->cam->set_register(kFingerReg, 1);
        } else if (code == 1001 && p->lift_on_1001) {
            p->cam->set_register(kFingerReg, 0);
        }
    }
    if (p->on_code) p->on_code(code);
}

std::string str_pid(int pid) {
    char buf[16];
    snprintf(buf, sizeof buf, " %04x", pid);
    return buf;
}

std::string last(const std::vector<std::string>& v) { return v.empty() ? "(none)" : v.back(); }
int last_code(const std::vector<int>& v) { return v.empty() ? 12345 : v.back(); }

template <class T>
std::string codes_text(const std::vector<T>& codes) {
    std::string s;
    for (T c : codes) s += (s.empty() ? "" : " ") + std::to_string(c);
    return s;
}

// Every sleep in microseconds, runs of one length written as "length*count".
std::string sleeps_text(const std::vector<int64_t>& us) {
    std::string s;
    for (size_t i = 0; i < us.size();) {
        size_t j = i;
        while (j < us.size() && us[j] == us[i]) j++;
        s += (s.empty() ? "" : " ") + std::to_string(us[i]) + (j - i > 1 ? "*" + std::to_string(j - i) : "");
        i = j;
    }
    return s;
}

// Getter answering from a "key=value;..." text in ctx.
int table_getter(const char* key, char* value, void* ctx) {
    std::string t = static_cast<const char*>(ctx);
    std::string k = std::string(key) + "=";
    size_t p = t.find(k);
    if (p == std::string::npos) return 0;
    size_t e = t.find(';', p);
    snprintf(value, 256, "%s", t.substr(p + k.size(), e - p - k.size()).c_str());
    return 0;
}

const char* kConfig = R"({"dev_vpid": "3a5c:0610", "play_sound": "2",
  "en_press_finger": "press", "en_raise_finger": "lift", "en_enroll_succ": "enrolled",
  "en_enroll_fail": "enrol failed", "en_enroll_error": "enrol device error", "en_enroll_cancel": "enrol cancelled",
  "en_enroll_timeotu": "enrol timed out", "en_capture_succ": "captured", "en_capture_error": "capture device error",
  "en_capture_cancel": "capture cancelled", "en_capture_timeout": "capture timed out"})";

// A driver folder (scripted or real recognition library), fake tools and one scanner per child.
struct Flow : qvtest::ScannerRig {
    explicit Flow(bool real_alg = false, const char* config = kConfig) : ScannerRig(config) {
        d.install_alg(real_alg ? VEINALG_PATH : FAKE_ALG_PATH);
    }
    explicit Flow(DriverDir::Installed i) : ScannerRig(i) {}
    void script(const std::string& text) { qvtest::write_text(work + "script", text); }
    std::vector<std::string> calls() const { return qvtest::split_lines(qvtest::read_text(work + "calls")); }
    int count_calls(const std::string& prefix) const {
        int n = 0;
        for (const std::string& c : calls()) n += c.rfind(prefix, 0) == 0;
        return n;
    }
    std::vector<std::string> sounds() const {
        std::vector<std::string> s;
        for (const std::string& c : bin.calls("aplay")) s.push_back(c.substr(c.rfind('/') + 1));
        return s;
    }
    // body runs in a child with a scanner attached at /dev/video0, idle without a finger.
    ChildResult run(const std::function<void(Api&, sim::Scanner&)>& body) {
        qvtest::ScannerChild how;
        how.deadline_s = deadline_s;
        return run_on_scanner(
            [&](void* h, sim::Scanner& cam) {
                Api api(h);
                body(api, cam);
            },
            how);
    }
    int deadline_s = 0;  // the child's; 0 is the harness's limit
};

// The child of a case that ends or closes an operation takes seconds (0.4 to 2.3 s, 4.3 s under
// ASan and 10.5 s under TSan at most): an operation that a stop, close or time-out no longer ends
// fails its case by name at the short deadline instead of the harness's limit.
const int kEndingDeadlineS = qvtest::short_child_deadline_s();

enum class Time { Real, Simulated };
enum class Sensor { FingerFollowsHints, NoFinger, Empty };

// One enrolment or capture in the child: how it is set up...
struct OpSetup {
    const char* settings = nullptr;              // the getter's "key=value;..." table; nullptr: no getter
    Time time = Time::Real;                      // Simulated: a sim::Clock from before init, the progress stamped on it
    Sensor sensor = Sensor::FingerFollowsHints;  // NoFinger: never placed; Empty: nor on empty_sensor()
};

// ...and what it had: made by run_enrol / run_capture, changed by `prepare` after open, read by `report`.
struct Operation {
    Api& api;
    sim::Scanner& cam;
    sim::Clock* clock;  // with Time::Simulated
    Progress p;
    std::vector<char> out;  // zeroed, the size the operation needs
    int opened = 12345;
    int result = 12345;
    int64_t t0_ms = 0;    // simulated time just before the operation (its records cleared then)
    int64_t took_ms = 0;  // simulated time the operation took
};
using OpStep = std::function<void(Operation&)>;

ChildResult run_operation(Flow& f, bool enrol, const OpSetup& setup, const OpStep& report, const OpStep& prepare) {
    return f.run([&](Api& api, sim::Scanner& cam) {
        std::unique_ptr<sim::Clock> clock;
        if (setup.time == Time::Simulated) clock = std::make_unique<sim::Clock>();
        if (setup.sensor == Sensor::Empty) empty_sensor(cam);
        Operation op{api, cam, clock.get(), {}, std::vector<char>(enrol ? 4000 : 34400, 0)};
        if (setup.sensor == Sensor::FingerFollowsHints) op.p.cam = &cam;
        op.p.clock = clock.get();
        api.init(setup.settings != nullptr ? table_getter : nullptr, const_cast<char*>(setup.settings));
        op.opened = api.open();
        if (prepare) prepare(op);
        if (clock) {
            clock->clear_records();
            op.t0_ms = clock->now_ms();
        }
        op.result =
            enrol ? api.enroll(op.out.data(), follow_hints, &op.p) : api.capture(op.out.data(), follow_hints, &op.p);
        if (clock) op.took_ms = clock->now_ms() - op.t0_ms;
        report(op);
    });
}

ChildResult run_enrol(Flow& f, const OpSetup& setup, const OpStep& report, const OpStep& prepare = {}) {
    return run_operation(f, true, setup, report, prepare);
}
ChildResult run_capture(Flow& f, const OpSetup& setup, const OpStep& report, const OpStep& prepare = {}) {
    return run_operation(f, false, setup, report, prepare);
}

TEST(Enrolment, ThreePressesGiveATemplate) {
    Flow f;
    ChildResult r = run_enrol(
        f, {},
        [](Operation& op) {
            printf("@%d %d [%s] %zu %c streaming=%d\n", op.opened, op.result, codes_text(op.p.codes).c_str(),
                   std::string(op.out.data(), 3964).find_first_not_of(kB64), op.out[3964], op.cam.streaming());
            std::string texts;
            for (const std::string& t : op.p.texts) texts += t + "|";
            printf("@%s\n", texts.c_str());
        },
        [](Operation& op) { op.out.assign(op.out.size(), '#'); });
    SKIP_WITHOUT_BED(r);
    std::vector<std::string> out = qvtest::results(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_EQ(out[0], "0 0 [1000 1001 1000 1001 1000 0] " + std::to_string(std::string::npos) + " # streaming=1");
    EXPECT_EQ(out[1], "press|lift|press|lift|press|enrolled|");
    EXPECT_EQ(f.sounds(), (std::vector<std::string>{"enroll_template_start.wav", "press_finger.wav", "raise_finger.wav",
                                                    "press_finger.wav", "raise_finger.wav", "press_finger.wav",
                                                    "enroll_template_success.wav"}));
    // Same-finger check (template of the first image three times, features of the others), then the template.
    std::vector<std::string> alg;
    for (const std::string& c : f.calls())
        if (c.rfind("quality", 0) != 0) alg.push_back(c);
    EXPECT_EQ(
        alg, (std::vector<std::string>{"init null 0", "make_tmpl null 3 77878BM 77878BM 77878BM params0",
                                       "make_feature null 1 77878BM out=50000 params0", "match null 2972 25764 params0",
                                       "make_feature null 1 77878BM out=50000 params0", "match null 2972 25764 params0",
                                       "make_tmpl null 3 77878BM 77878BM 77878BM params0"}));
    EXPECT_EQ(f.count_calls("quality 320x240"), 3);
}

TEST(Capture, OnePressGivesAFeature) {
    Flow f;
    ChildResult r = run_capture(
        f, {},
        [](Operation& op) {
            printf("@%d [%s] %zu %c %s\n", op.result, codes_text(op.p.codes).c_str(),
                   std::string(op.out.data(), 34352).find_first_not_of(kB64), op.out[34352], last(op.p.texts).c_str());
        },
        [](Operation& op) { op.out.assign(op.out.size(), '#'); });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out),
              std::vector<std::string>{"0 [1000 0] " + std::to_string(std::string::npos) + " # captured"});
    EXPECT_EQ(f.sounds(), (std::vector<std::string>{"capture_feature_start.wav", "press_finger.wav",
                                                    "capture_feature_success.wav"}));
    EXPECT_NE(r.out.find("capture_feature veinalg_make_feature = 25764"), std::string::npos);
}

TEST(Enrolment, SoundsByMode) {
    struct Case {
        const char* mode;
        size_t enrol_sounds;
    } cases[] = {{"0", 0}, {"1", 7}, {"2", 7}};
    for (const Case& c : cases) {
        std::string config = std::string(kConfig);
        config.replace(config.find("\"2\""), 3, std::string("\"") + c.mode + "\"");
        Flow f(false, config.c_str());
        // The settling and load waits pass at once.
        ChildResult r = run_enrol(f, {nullptr, Time::Simulated}, [](Operation&) {});
        SKIP_WITHOUT_BED(r);
        EXPECT_EQ(f.sounds().size(), c.enrol_sounds) << c.mode;
    }
}

TEST(Enrolment, SameFingerBoundary) {
    struct Case {
        const char* scores;
        int want;
    } cases[] = {{"0.6 0.6", 0}, {"0.6 0.5999", -6}, {"0.5999 0.9", -6}};
    for (const Case& c : cases) {
        Flow f;
        f.script(std::string("match ") + c.scores + "\n");
        ChildResult r = run_enrol(f, {nullptr, Time::Simulated}, [](Operation& op) {
            printf("@%d %d %s\n", op.result, last_code(op.p.codes), last(op.p.texts).c_str());
        });
        SKIP_WITHOUT_BED(r);
        if (c.want == 0) {
            EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{"0 0 enrolled"}) << c.scores;
        } else {
            EXPECT_EQ(qvtest::results(r.out),
                      std::vector<std::string>{"-6 -6 enroll templet: It is not the same finger. nret = [-6]"})
                << c.scores;
            EXPECT_EQ(last(f.sounds()), "enroll_template_fail.wav");
            EXPECT_NE(r.out.find("is not the same finger. score = [59.99]"), std::string::npos) << r.out;
        }
    }
}

TEST(Enrolment, TemplateFailure) {
    Flow f;
    f.script("make_tmpl 2972 0\n");
    ChildResult r = run_enrol(f, {}, [](Operation& op) {
        printf("@%d %d %s %d\n", op.result, last_code(op.p.codes), last(op.p.texts).c_str(), op.out[0]);
    });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{"-1 -1 enrol failed 0"});
    EXPECT_EQ(last(f.sounds()), "enroll_template_fail.wav");
}

// The failure log of today: only forced lines reach it when no operator's full log exists.
std::string failure_log(const DriverDir& d) {
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    char day[16];
    strftime(day, sizeof day, "%Y%m%d", &t);
    return qvtest::read_text(d.log_dir() + "runlog_" + day + "_.txt");
}

TEST(Logging, FailuresAreForcedAndProgressIsNot) {
    Flow f;
    f.script("quality 0 1\nmatch 0.9 0.5\n");
    ChildResult r = run_enrol(f, {}, [](Operation& op) { printf("@%d\n", op.result); });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{"-6"});
    std::string log = failure_log(f.d);
    for (const char* forced : {" qvfv_sdk_cls ", "fvd_captureimg return 1 but veinalg_image_quality failed. nret = [0]",
                               "samesrc_match veinalg_match failed. is not the same finger. score = [50.00]",
                               "enroll templet: It is not the same finger. nret = [-6]"})
        EXPECT_NE(log.find(forced), std::string::npos) << forced << "\n" << log;
    for (const char* progress :
         {" press\n", " lift\n", "samesrc_match 1v2 score = [90.00]", "veinalg_make_feature nret = [25764]",
          "succ to load fingervein alg lib", "libfile: ["}) {
        EXPECT_NE(r.out.find(progress), std::string::npos) << progress << " printed";
        EXPECT_EQ(log.find(progress), std::string::npos) << progress << " not forced";
    }
}

TEST(Capture, EmptyFeaturesKeepPollingUntilTheTimeOut) {
    Flow f;
    f.script("make_feature 0\n");
    ChildResult r = run_capture(f, {"CaptureTimeout=1", Time::Simulated}, [](Operation& op) {
        printf("@%d [%s] %s %lld\n", op.result, codes_text(op.p.codes).c_str(), last(op.p.texts).c_str(),
               static_cast<long long>(op.took_ms));
        printf("@%s\n", sleeps_text(op.clock->sleeps_us()).c_str());
    });
    SKIP_WITHOUT_BED(r);
    // The finger stays: each pass settles 200 ms, gets no feature and waits 10 ms; the fifth pass
    // ends at 1050 ms, and the check at its end has one whole second behind it.
    EXPECT_EQ(qvtest::results(r.out),
              (std::vector<std::string>{"-13 [1000 -13] capture timed out 1050",
                                        "200000 10000 200000 10000 200000 10000 200000 10000 200000 10000"}));
    EXPECT_EQ(f.count_calls("make_feature"), 5);
    EXPECT_EQ(last(f.sounds()), "capture_feature_timeout.wav");
}

TEST(Capture, PoorImagesAreLoggedWhenTheResultChanges) {
    Flow f;
    f.script("quality 0 0 0 2 2 1\n");
    ChildResult r = run_capture(f, {}, [](Operation& op) { printf("@%d\n", op.result); });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{"0"});
    auto count = [&](const std::string& s) {
        int n = 0;
        for (size_t p = r.out.find(s); p != std::string::npos; p = r.out.find(s, p + 1)) n++;
        return n;
    };
    EXPECT_EQ(count("fvd_captureimg return 1 but veinalg_image_quality failed. nret = [0]"), 1);
    EXPECT_EQ(count("fvd_captureimg return 1 but veinalg_image_quality failed. nret = [2]"), 1);
    EXPECT_EQ(f.count_calls("quality"), 6);
}

TEST(Endings, TimeOutSettingsThatEndAtOnce) {
    for (const char* setting : {"EnrollTimeout=0", "EnrollTimeout=-5", "EnrollTimeout=abc"}) {
        Flow f;
        f.deadline_s = kEndingDeadlineS;
        ChildResult r = run_enrol(f, {setting, Time::Simulated}, [](Operation& op) {
            printf("@%d [%s] %s %lld\n", op.result, codes_text(op.p.codes).c_str(), last(op.p.texts).c_str(),
                   static_cast<long long>(op.took_ms));
        });
        SKIP_WITHOUT_BED(r);
        EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{"-13 [1000 -13] enrol timed out 0"}) << setting;
        EXPECT_EQ(f.count_calls("quality"), 0) << setting;
        EXPECT_EQ(last(f.sounds()), "enroll_template_timeout.wav");
    }
}

// Settings beyond the int range are clamped, never wrapped: a huge time-out runs until stopped and
// a hugely negative one expires at once. Text after the number is ignored, as before. The stop comes
// after 11 s, beyond the 10 s of a capture without the setting. One case a test: each one polls the
// empty sensor a thousand times, which takes long under a sanitizer.
struct ClampCase {
    const char* name;
    std::string setting;
    std::string want;  // result and when the ending came, in simulated ms
};

// The case's name, which ctest puts into the test's name.
void PrintTo(const ClampCase& c, std::ostream* os) { *os << c.name; }

class TimeOutSetting : public ::testing::TestWithParam<ClampCase> {};

TEST_P(TimeOutSetting, IsClampedNotWrapped) {
    const ClampCase& c = GetParam();
    Flow f;
    f.deadline_s = kEndingDeadlineS;
    std::string settings = "CaptureTimeout=" + c.setting;
    ChildResult r = run_capture(
        f, {settings.c_str(), Time::Simulated, Sensor::Empty},
        [](Operation& op) {
            printf("@%d %lld\n", op.result,
                   static_cast<long long>(op.p.at_ms.empty() ? -1 : op.p.at_ms.back() - op.t0_ms));
        },
        [](Operation& op) { op.clock->after_ms(11000, [&api = op.api] { api.stop(); }); });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{c.want}) << c.setting;
}

const ClampCase kClampCases[] = {
    {"WrappedWas2s", "4294967298", "-17 11000"},
    {"WrappedWasIntMin", "2147483648", "-17 11000"},
    {"WrappedWasMinus1", std::string(255, '9'), "-17 11000"},
    {"WrappedWas1s", "-4294967295", "-13 0"},
    {"HugelyNegative", "-" + std::string(254, '9'), "-13 0"},
    {"LeadingSpace", " 3", "-13 3000"},
    {"TextAfterTheNumber", "3abc", "-13 3000"},
};
INSTANTIATE_TEST_SUITE_P(Endings, TimeOutSetting, ::testing::ValuesIn(kClampCases));

TEST(Endings, CaptureWithoutAGetterTimesOutAfterTenSeconds) {
    Flow f;
    f.deadline_s = kEndingDeadlineS;
    ChildResult r = run_capture(f, {nullptr, Time::Simulated, Sensor::Empty}, [](Operation& op) {
        for (int64_t& t : op.p.at_ms) t -= op.t0_ms;
        printf("@%d [%s] at [%s]\n", op.result, codes_text(op.p.codes).c_str(), codes_text(op.p.at_ms).c_str());
        printf("@%s\n", sleeps_text(op.clock->sleeps_us()).c_str());
    });
    SKIP_WITHOUT_BED(r);
    // A 10 ms wait per pass without a finger; the pass that finds ten whole seconds gone ends it.
    EXPECT_EQ(qvtest::results(r.out), (std::vector<std::string>{"-13 [1000 -13] at [0 10000]", "10000*1000"}));
}

TEST(Endings, EnrolmentWithAnEmptyReplyTimesOutAfterThirtySeconds) {
    Flow f;
    f.deadline_s = kEndingDeadlineS;
    ChildResult r = run_enrol(f, {"EnrollTimeout=;", Time::Simulated, Sensor::Empty}, [](Operation& op) {
        for (int64_t& t : op.p.at_ms) t -= op.t0_ms;
        printf("@%d [%s] at [%s] %s\n", op.result, codes_text(op.p.codes).c_str(), codes_text(op.p.at_ms).c_str(),
               last(op.p.texts).c_str());
        printf("@%s\n", sleeps_text(op.clock->sleeps_us()).c_str());
    });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out),
              (std::vector<std::string>{"-13 [1000 -13] at [0 30000] enrol timed out", "10000*3000"}));
}

TEST(Endings, StopFromAnotherThread) {
    for (bool enrol : {true, false}) {
        Flow f;
        f.deadline_s = kEndingDeadlineS;
        std::atomic<long> stopped_at{0};
        Clock::time_point t0;
        std::thread stopper;
        auto since_t0 = [&] {
            return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
        };
        const OpStep prepare = [&](Operation& op) {
            t0 = Clock::now();
            stopper = std::thread([&, &api = op.api] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                stopped_at = since_t0();
                api.stop();
            });
        };
        const OpStep report = [&](Operation& op) {
            const long ended = since_t0();
            stopper.join();
            printf("@%d [%s] %s streaming=%d\n", op.result, codes_text(op.p.codes).c_str(), last(op.p.texts).c_str(),
                   op.cam.streaming());
            // A stop that is not polled would run on into the time-out (-13, after 10 s or more); the
            // bound is loose because the sanitizer builds run the suite in parallel on a loaded machine.
            printf("@latency_ok=%d\n", ended - stopped_at < 5000);
        };
        const OpSetup no_finger{nullptr, Time::Real, Sensor::NoFinger};
        ChildResult r = enrol ? run_enrol(f, no_finger, report, prepare) : run_capture(f, no_finger, report, prepare);
        SKIP_WITHOUT_BED(r);
        std::string text = enrol ? "enrol cancelled" : "capture cancelled";
        EXPECT_EQ(qvtest::results(r.out),
                  (std::vector<std::string>{"-17 [1000 -17] " + text + " streaming=1", "latency_ok=1"}));
        EXPECT_EQ(last(f.sounds()), enrol ? "enroll_template_cancel.wav" : "capture_feature_cancel.wav");
    }
}

TEST(Endings, StopBeforeTheOperationHasNoEffect) {
    Flow f;
    f.deadline_s = kEndingDeadlineS;
    ChildResult r = run_capture(
        f, {}, [](Operation& op) { printf("@%d\n", op.result); }, [](Operation& op) { op.api.stop(); });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{"0"});
}

TEST(Endings, UnplugDuringCapture) {
    Flow f;
    f.deadline_s = kEndingDeadlineS;
    ChildResult r = run_capture(
        f, {nullptr, Time::Real, Sensor::NoFinger},
        [](Operation& op) {
            printf("@%d [%s] %s\n", op.result, codes_text(op.p.codes).c_str(), last(op.p.texts).c_str());
        },
        [](Operation& op) {
            op.p.on_code = [&cam = op.cam](int code) {
                if (code == 1000) cam.unplug();
            };
        });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{"-15 [1000 -15] capture device error"});
    EXPECT_NE(r.out.find("capture device error, nret = -15"), std::string::npos) << r.out;
    EXPECT_EQ(last(f.sounds()), "capture_feature_abnormal.wav");
}

TEST(Enrolment, AFingerLeftOnTheSensorGivesNoNewImage) {
    Flow f;
    int lifts = 0;
    ChildResult r = run_enrol(
        f, {nullptr, Time::Simulated},
        [&](Operation& op) {
            for (int64_t& t : op.p.at_ms) t -= op.t0_ms;
            printf("@%d [%s] at [%s] %d\n", op.result, codes_text(op.p.codes).c_str(), codes_text(op.p.at_ms).c_str(),
                   lifts);
        },
        [&](Operation& op) {
            op.p.lift_on_1001 = false;
            op.p.on_code = [&lifts, clock = op.clock, &cam = op.cam](int code) {
                if (code != 1001) return;
                // The finger stays 400 ms before it is lifted.
                lifts++;
                clock->after_ms(400, [&cam] { cam.set_register(kFingerReg, 0); });
            };
        });
    SKIP_WITHOUT_BED(r);
    // Each image comes 200 ms after the finger is seen; the press hint follows the first grab
    // without the finger, at the moment of the lift.
    EXPECT_EQ(qvtest::results(r.out),
              std::vector<std::string>{"0 [1000 1001 1000 1001 1000 0] at [0 200 600 800 1200 1400] 2"});
    EXPECT_EQ(f.count_calls("quality"), 3) << "no image while the finger stays";
}

TEST(Endings, DeviceErrorOnTheSecondGrab) {
    // The frame after the settling wait is the one that fails: the device has gone.
    for (bool enrol : {true, false}) {
        Flow f;
        f.deadline_s = kEndingDeadlineS;
        const OpStep prepare = [](Operation& op) {
            op.p.on_code = [&cam = op.cam](int code) {
                if (code == 1000) cam.fail(VIDIOC_DQBUF, ENODEV, -1, 1);
            };
        };
        const OpStep report = [](Operation& op) {
            printf("@%d [%s] %s\n", op.result, codes_text(op.p.codes).c_str(), last(op.p.texts).c_str());
        };
        ChildResult r = enrol ? run_enrol(f, {}, report, prepare) : run_capture(f, {}, report, prepare);
        SKIP_WITHOUT_BED(r);
        EXPECT_EQ(qvtest::results(r.out),
                  std::vector<std::string>{std::string("-15 [1000 -15] ") +
                                           (enrol ? "enrol device error" : "capture device error")});
        EXPECT_EQ(f.count_calls("quality"), 0);
    }
}

TEST(Callbacks, MayCallBackIntoTheDriver) {
    Flow f;
    ChildResult r = f.run([&](Api& api, sim::Scanner& cam) {
        Progress p;
        p.cam = &cam;
        p.on_code = [&](int) { api.enum_device(); };  // changes the driver's current message
        std::vector<char> out(34400, 0);
        api.init(nullptr, nullptr);
        api.open();
        int c = api.capture(
            out.data(),
            [](int code, const char* msg, void* ctx) {
                Progress* pp = static_cast<Progress*>(ctx);
                follow_hints(code, msg, ctx);
                // The text stays readable for the whole call.
                pp->texts.back() += std::string("/") + msg;
            },
            &p);
        std::string seen;
        for (const std::string& t : p.texts) seen += t + "|";
        printf("@%d %s\n", c, seen.c_str());
    });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{"0 press/press|captured/captured|"});
}

// ---------------------------------------------------------------- a host that closes during an operation

enum class Op { Enrol, Capture, Match };
const char* op_name(Op op) { return op == Op::Enrol ? "enrol" : op == Op::Capture ? "capture" : "match"; }

// The template and feature texts of the scripted recognition library, for matching.
struct Texts {
    std::vector<char> tmpl = std::vector<char>(3996, 0), feat = std::vector<char>(34384, 0);
};

int run_op(Api& api, Op op, std::vector<char>& out, Progress& p, const Texts& t) {
    switch (op) {
    case Op::Enrol: return api.enroll(out.data(), follow_hints, &p);
    case Op::Capture: return api.capture(out.data(), follow_hints, &p);
    case Op::Match: return api.match(t.tmpl.data(), t.feat.data());
    }
    return 12345;
}

// Both texts from one enrolment and one capture, with the finger placed at every hint.
void make_texts(Api& api, sim::Scanner& cam, Texts& t) {
    Progress pe, pc;
    pe.cam = pc.cam = &cam;
    api.enroll(t.tmpl.data(), follow_hints, &pe);
    api.capture(t.feat.data(), follow_hints, &pc);
    cam.set_register(kFingerReg, 0);
}

// Nothing of the camera is left open or mapped.
bool released(const sim::Scanner& cam) {
    return !cam.streaming() && cam.open_descriptors() == 0 && sim::live_mappings() == 0;
}

const char* const kLongTimeouts = "EnrollTimeout=100000;CaptureTimeout=100000";

// The configuration without sounds: each one starts a program, which makes many rounds slow.
std::string quiet_config() {
    std::string config = kConfig;
    config.replace(config.find("\"2\""), 3, "\"0\"");
    return config;
}

TEST(HostCloses, FromAnotherThreadWhileTheOperationWaits) {
    // The finger never comes and the time-outs are long: only the close or free ends the operation.
    // It must end as a stop does, before the close returns, and leave nothing open.
    Flow f(false, quiet_config().c_str());
    f.deadline_s = kEndingDeadlineS;
    ChildResult r = f.run([&](Api& api, sim::Scanner& cam) {
        sim::Clock clock;  // this thread's waits take no real time
        empty_sensor(cam);
        api.init(table_getter, const_cast<char*>(kLongTimeouts));
        std::mt19937 rng(7);
        Texts t;
        for (Op op : {Op::Enrol, Op::Capture}) {
            for (bool free_ : {false, true}) {
                const int rounds = 30;
                int opened = 0, stopped = 0, ended_first = 0, closed_ok = 0, idle = 0, unloaded = 0;
                for (int round = 0; round < rounds; round++) {
                    opened += api.open() == 0;
                    Progress p;
                    std::atomic<bool> started{false}, ended{false}, ended_before_return{false};
                    std::atomic<int> closed{12345};
                    p.on_code = [&](int code) {
                        if (code == 1000) started = true;
                        if (code <= 0) ended = true;
                    };
                    const int delay_us = static_cast<int>(rng() % 3000);
                    std::thread host([&] {
                        while (!started) std::this_thread::yield();
                        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
                        closed = free_ ? api.free_() : api.close();
                        ended_before_return = ended.load();
                    });
                    std::vector<char> out(40000, 0);
                    int res = run_op(api, op, out, p, t);
                    host.join();
                    stopped += res == -17 && codes_text(p.codes) == "1000 -17" &&
                               last(p.texts) == (op == Op::Enrol ? "enrol cancelled" : "capture cancelled");
                    ended_first += ended_before_return;
                    closed_ok += closed == 0;
                    idle += released(cam);
                    if (free_) unloaded += api.match(t.tmpl.data(), t.feat.data()) == -19;
                }
                printf("@%s %s %d %d %d %d %d %d\n", op_name(op), free_ ? "free" : "close", opened, stopped,
                       ended_first, closed_ok, idle, unloaded);
            }
        }
    });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out),
              (std::vector<std::string>{"enrol close 30 30 30 30 30 0", "enrol free 30 30 30 30 30 30",
                                        "capture close 30 30 30 30 30 0", "capture free 30 30 30 30 30 30"}))
        << r.out.substr(0, 4000);
}

TEST(HostCloses, FromAnotherThreadAtAnyMoment) {
    // The finger follows the hints, so the close or free comes at any point of an operation, or
    // before or after it. Whatever the order, the results are those of a stop, a finished operation
    // or an unloaded library, and a finished one hands out its whole text.
    Flow f(false, quiet_config().c_str());
    f.deadline_s = kEndingDeadlineS;
    ChildResult r = f.run([&](Api& api, sim::Scanner& cam) {
        sim::Clock clock;
        api.init(nullptr, nullptr);
        api.open();
        Texts t;
        make_texts(api, cam, t);
        std::mt19937 rng(11);
        for (Op op : {Op::Enrol, Op::Capture, Op::Match}) {
            for (bool free_ : {false, true}) {
                const int rounds = 40;
                int bad = 0, idle = 0;
                std::string seen;
                for (int round = 0; round < rounds; round++) {
                    api.open();
                    Progress p;
                    p.cam = &cam;
                    p.presses = round;
                    const int delay_us = static_cast<int>(rng() % 4000);
                    std::atomic<int> closed{12345};
                    std::thread host([&] {
                        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
                        closed = free_ ? api.free_() : api.close();
                    });
                    std::vector<char> out(40000, 0);
                    int res = run_op(api, op, out, p, t);
                    host.join();
                    cam.set_register(kFingerReg, 0);
                    const size_t text = op == Op::Enrol ? 3964 : 34352;
                    bool ok = closed == 0;
                    if (op == Op::Match)
                        ok = ok && (res == 0 || (free_ && res == -19));
                    else if (res == 0)
                        ok = ok && last_code(p.codes) == 0 && strlen(out.data()) == text;
                    else if (res == -17)
                        ok = ok && last_code(p.codes) == -17 && out[0] == 0;
                    else
                        ok = ok && free_ && res == -19 && p.codes.empty();
                    bad += !ok;
                    if (!ok) seen += " " + std::to_string(res) + "[" + codes_text(p.codes) + "]";
                    api.close();
                    idle += released(cam);
                }
                printf("@%s %s %d %d%s\n", op_name(op), free_ ? "free" : "close", bad, idle, seen.c_str());
            }
        }
    });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out),
              (std::vector<std::string>{"enrol close 0 40", "enrol free 0 40", "capture close 0 40",
                                        "capture free 0 40", "match close 0 40", "match free 0 40"}))
        << r.out.substr(0, 4000);
}

TEST(HostCloses, FromTheOperationsOwnCallback) {
    // A close or free inside the callback stops the operation and is done when it returns; on the
    // final callback the operation has nothing left to stop and keeps its result.
    struct Case {
        Op op;
        int at;            // the callback code that closes
        const char* want;  // result, callback codes
    } cases[] = {
        {Op::Enrol, 1000, "-17 [1000 -17]"},
        {Op::Enrol, 1001, "-17 [1000 1001 -17]"},
        {Op::Enrol, 0, "0 [1000 1001 1000 1001 1000 0]"},
        {Op::Capture, 1000, "-17 [1000 -17]"},
        {Op::Capture, 0, "0 [1000 0]"},
    };
    Flow f(false, quiet_config().c_str());
    f.deadline_s = kEndingDeadlineS;
    ChildResult r = f.run([&](Api& api, sim::Scanner& cam) {
        sim::Clock clock;
        api.init(nullptr, nullptr);
        Texts t;
        for (const Case& c : cases) {
            for (bool free_ : {false, true}) {
                for (int round = 0; round < 5; round++) {
                    int opened = api.open();
                    Progress p;
                    p.cam = &cam;
                    int closed = 12345, streaming_inside = -1;
                    p.on_code = [&](int code) {
                        if (code != c.at || closed != 12345) return;
                        closed = free_ ? api.free_() : api.close();
                        streaming_inside = cam.streaming();
                    };
                    std::vector<char> out(40000, 0);
                    int res = run_op(api, c.op, out, p, t);
                    cam.set_register(kFingerReg, 0);
                    const int matched = api.match(out.data(), out.data());
                    printf("@%s %d %s %d %d [%s] %d %d %d %d\n", op_name(c.op), c.at, free_ ? "free" : "close", opened,
                           res, codes_text(p.codes).c_str(), closed, streaming_inside, released(cam), matched);
                }
            }
        }
    });
    SKIP_WITHOUT_BED(r);
    // Inside the callback the camera still streams; afterwards nothing is open. Matching after the
    // operation gives -19 once the library is unloaded, else -7 (one text is no template and feature pair).
    std::vector<std::string> want;
    for (const Case& c : cases)
        for (bool free_ : {false, true})
            for (int round = 0; round < 5; round++)
                want.push_back(std::string(op_name(c.op)) + " " + std::to_string(c.at) +
                               (free_ ? " free 0 " : " close 0 ") + c.want + " 0 1 1 " + (free_ ? "-19" : "-7"));
    EXPECT_EQ(qvtest::results(r.out), want);
}

// ---------------------------------------------------------------- sessions

// A getter's context: its name and its "key=value;..." table. Every call is written down with the
// name it finds, so a call with a context the host has ended shows up as "ended".
struct SessionCtx {
    std::string name;
    std::string table;
    std::string* seen;
};

int session_getter(const char* key, char* value, void* ctx) {
    SessionCtx* c = static_cast<SessionCtx*>(ctx);
    *c->seen += c->name + ":" + key + " ";
    return table_getter(key, value, const_cast<char*>(c->table.c_str()));
}

TEST(Sessions, ANewSessionAfterFreeTakesTheNewGetter) {
    // The host ends a session (free, then it ends the getter's context) and starts another with a
    // new context: every later getter call, in matching, capture and enrolment, sees the new one,
    // and the forced line for an odd "MatchThreshold" comes again in the new session.
    Flow f(false, quiet_config().c_str());
    ChildResult r = f.run([&](Api& api, sim::Scanner& cam) {
        sim::Clock clock;
        std::string seen;
        SessionCtx one{"one", "MatchThreshold=80%", &seen}, two{"two", "MatchThreshold=80%", &seen};
        int a = api.init(session_getter, &one);
        int opened = api.open();
        Texts t;
        make_texts(api, cam, t);
        int matched = api.match(t.tmpl.data(), t.feat.data());
        printf("@first %d %d %d [%s]\n", a, opened, matched, seen.c_str());
        seen.clear();
        int freed = api.free_();
        one.name = "ended";
        int b = api.init(session_getter, &two);
        int again = api.init(session_getter, &one);  // within the session the first getter stays
        opened = api.open();
        matched = api.match(t.tmpl.data(), t.feat.data());
        Progress pc, pe;
        pc.cam = pe.cam = &cam;
        std::vector<char> feat(34384, 0), tmpl(3996, 0);
        int captured = api.capture(feat.data(), follow_hints, &pc);
        cam.set_register(kFingerReg, 0);
        int enrolled = api.enroll(tmpl.data(), follow_hints, &pe);
        printf("@second %d %d %d %d %d %d %d [%s]\n", freed, b, again, opened, matched, captured, enrolled,
               seen.c_str());
    });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(
        qvtest::results(r.out),
        (std::vector<std::string>{"first 0 0 0 [one:EnrollTimeout one:CaptureTimeout one:MatchThreshold ]",
                                  "second 0 0 0 0 0 0 0 [two:MatchThreshold two:CaptureTimeout two:EnrollTimeout ]"}))
        << r.out.substr(0, 4000);
    const std::string line = "MatchThreshold [80%] is not a whole number from 1 to 100, the threshold 80 is used";
    size_t n = 0;
    for (size_t p = r.out.find(line); p != std::string::npos; p = r.out.find(line, p + 1)) n++;
    EXPECT_EQ(n, 2u) << "once in each session";
}

TEST(Callbacks, AnOperationInsideAnotherIsRefused) {
    Flow f;
    std::vector<char> inner(40000, 0);
    int nested_capture = 12345, nested_enrol = 12345;
    ChildResult r = run_capture(
        f, {},
        [&](Operation& op) {
            printf("@%d %d %d [%s] %d\n", op.result, nested_capture, nested_enrol, codes_text(op.p.codes).c_str(),
                   inner[0]);
        },
        [&](Operation& op) {
            op.p.on_code = [&, &api = op.api](int code) {
                if (code != 1000) return;
                nested_capture = api.capture(inner.data(), nullptr, nullptr);
                nested_enrol = api.enroll(inner.data(), nullptr, nullptr);
            };
        });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{"0 -14 -14 [1000 0] 0"});
}

using CapturImgFn = int (*)(void*, char*);
using SetDevIdxFn = int (*)(void*, int);

TEST(DeviceControl, SingleFramesAndTheDeviceIndex) {
    Flow f;
    ChildResult r = f.run([&](Api& api, sim::Scanner& cam) {
        void* h = dlopen(f.d.lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
        void* sdk = qvtest::symbol(h, "fvsdk");
        auto capturimg = qvtest::fn<CapturImgFn>(h, "_ZN13CQvfv_sdk_cls9capturimgEPc");
        auto setdevidx = qvtest::fn<SetDevIdxFn>(h, "_ZN13CQvfv_sdk_cls9setdevidxEi");
        std::vector<char> frame(320 * 240, 0x55);
        int before = capturimg(sdk, frame.data());
        api.init(nullptr, nullptr);
        int closed = capturimg(sdk, frame.data());
        int untouched = frame[0] == 0x55;
        api.open();
        cam.set_register(kFingerReg, 1);
        int finger = capturimg(sdk, frame.data());
        int filled = frame[0] != 0x55;
        cam.set_register(kFingerReg, 0);
        int none = capturimg(sdk, frame.data());
        api.close();
        int idx = setdevidx(sdk, 5);
        usleep(600 * 1000);
        int beyond = api.open();
        setdevidx(sdk, 0);
        int back = api.open();
        printf("@%d %d %d %d %d %d %d %d %d\n", before, closed, untouched, finger, filled, none, idx, beyond, back);
        dlclose(h);
    });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{"-19 -1 1 1 1 0 0 -3 0"});
    EXPECT_NE(r.out.find("capturimg: sdk not initialize or initialize failed"), std::string::npos);
}

TEST(DeviceList, SupportedIdsAgreeEverywhere) {
    // Two scanners attached; the records, the lsusb count and the device object's list must name the
    // same scanners whatever blanks the configured list carries.
    struct Case {
        const char* ids;   // JSON text of "dev_vpid"
        const char* want;  // records, lsusb count, then the device object's count and product ids
    } cases[] = {
        {"3a5c:0610, 3a5c:0611", "2 2 2 0610 0611"},
        {" 3a5c:0610 ,\\t3a5c:0611 ", "2 2 2 0610 0611"},
        {"3a5c:0611 , ", "1 1 1 0611"},
        {"3a5c:0610", "1 1 1 0610"},
    };
    for (const Case& c : cases) {
        Flow f(false, ("{\"dev_vpid\": \"" + std::string(c.ids) + "\"}").c_str());
        f.bin.set_lsusb(
            "Bus 001 Device 002: ID 3a5c:0610 Quvera QVR610\nBus 001 Device 003: ID 3a5c:0611 Quvera QVR610\n");
        std::string path = f.bin.path_env();
        ChildResult r = qvtest::run_child(
            [&] {
                if (!sim::UdevBed::available()) return 77;
                sim::UdevBed bed;
                bed.add_scanner("3a5c", "0610", "video0");
                bed.add_scanner("3a5c", "0611", "video1");
                void* h = qvtest::load_driver(f.d);
                Api api(h);
                int records = api.support_devs(nullptr, 0);
                int counted = api.enum_device();
                api.init(nullptr, nullptr);
                int opened = api.open();
                CFvdev* dev = qvtest::fn<CFvdev*>(h, "fvd");
                std::string listed = std::to_string(dev->m_devCount);
                for (const dev_id_t& id : dev->m_devices) listed += str_pid(id.pid);
                printf("@%d %d %s open=%d\n", records, counted, listed.c_str(), opened);
                api.close();
                fflush(stdout);
                dlclose(h);
                return 0;
            },
            Env{{"PATH", path.c_str()}, {"LANG", "en_US.UTF-8"}, {"QV_FAKE_ALG", f.work.c_str()}});
        SKIP_WITHOUT_BED(r);
        EXPECT_EQ(qvtest::results(r.out), std::vector<std::string>{std::string(c.want) + " open=0"}) << c.ids;
    }
}

TEST(EndToEnd, RealRecognitionLibrary) {
    Flow f(true);
    ChildResult r = f.run([&](Api& api, sim::Scanner& cam) {
        Progress pe, pc, po;
        pe.cam = pc.cam = po.cam = &cam;
        std::vector<char> tmpl(3996, 0), feat(34384, 0), other(34384, 0);
        api.init(nullptr, nullptr);
        int o = api.open();
        int e = api.enroll(tmpl.data(), follow_hints, &pe);
        pc.presses = 5;
        int c = api.capture(feat.data(), follow_hints, &pc);
        po.finger = 12;
        int c2 = api.capture(other.data(), follow_hints, &po);
        printf("@%d %d %d %d %zu %zu\n", o, e, c, c2, strlen(tmpl.data()), strlen(feat.data()));
        int same = api.match(tmpl.data(), feat.data());
        int diff = api.match(tmpl.data(), other.data());
        printf("@%d %d\n", same, diff);
    });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out), (std::vector<std::string>{"0 0 0 0 3964 34352", "0 -7"})) << r.out;
    std::vector<std::string> sounds = f.sounds();
    ASSERT_EQ(sounds.size(), 7u + 3u + 3u + 2u);
    EXPECT_EQ(sounds[6], "enroll_template_success.wav");
    EXPECT_EQ(sounds[9], "capture_feature_success.wav");
    EXPECT_EQ(sounds[13], "match_feature_success.wav");
    EXPECT_EQ(sounds[14], "match_feature_fail.wav");
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the heap holds for the program now.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

TEST(EndToEnd, OpenFreeCyclesLeaveTheHeapFlat) {
    // A service may free the driver and open it again for every authentication: each cycle loads
    // the recognition library, so nothing that a load allocates may stay behind per cycle.
    Flow f(true);
    ChildResult r = f.run([&](Api& api, sim::Scanner& cam) {
        sim::Clock clock;  // the waits of open and close pass at once
        api.init(nullptr, nullptr);
        auto cycle = [&] {
            int o = api.open();
            int fr = api.free_();
            cam.clear_records();  // the simulator's own record of the calls is no leak
            return o == 0 && fr == 0;
        };
        bool ok = true;
        for (int i = 0; i < 5; ++i) ok = cycle() && ok;
        const size_t before = heap_in_use();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        const int cycles = 20;  // slow there, and the runtime is shared, not linked into the library
#else
        const int cycles = 100;
#endif
        for (int i = 0; i < cycles; ++i) ok = cycle() && ok;
        const long long grown = static_cast<long long>(heap_in_use()) - static_cast<long long>(before);
        printf("@%d\n", ok ? 1 : 0);
        printf("grown %lld\n", grown);
        // One leaked exception pool a cycle would be 7 MiB; allow the log's and udev's noise.
        printf("@%s\n", grown < 64 * 1024 ? "flat" : "grows");
    });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out), (std::vector<std::string>{"1", "flat"})) << r.out;
}

// Records with recomputed checksums whose content the recognition library cannot make.
namespace forged {

uint32_t crc32(const unsigned char* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

// Recomputes the checksum of a 2,972-byte template or of each 8,588-byte item of a feature.
void seal(std::vector<unsigned char>& r) {
    const size_t item = r.size() == 2972 ? 2972 : 8588;
    for (size_t at = 0; at < r.size(); at += item) {
        uint32_t c = crc32(&r[at + 8], item - 8);
        for (int k = 0; k < 4; ++k) r[at + 4 + k] = static_cast<unsigned char>(c >> (8 * k));
    }
}

std::string base64(const std::vector<unsigned char>& b) {
    std::string out;
    for (size_t i = 0; i < b.size(); i += 3) {
        uint32_t v = b[i] << 16 | (i + 1 < b.size() ? b[i + 1] << 8 : 0) | (i + 2 < b.size() ? b[i + 2] : 0);
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += i + 1 < b.size() ? kB64[(v >> 6) & 63] : '=';
        out += i + 2 < b.size() ? kB64[v & 63] : '=';
    }
    return out;
}

std::vector<unsigned char> filled(size_t size, int byte, bool tag) {
    std::vector<unsigned char> r(size, static_cast<unsigned char>(byte));
    const size_t item = size == 2972 ? 2972 : 8588;
    for (size_t at = 0; tag && at < size; at += item) std::memcpy(&r[at], "v1.1", 4);
    seal(r);
    return r;
}

}  // namespace forged

TEST(EndToEnd, ForgedRecordsAreReportedAsDamaged) {
    // A genuine template and feature of one finger, made by a copy of the recognition library of
    // this test's own, against forgeries of the other kind in both argument orders.
    Flow f(true);
    ChildResult r = f.run([&](Api& api, sim::Scanner&) {
        api.init(nullptr, nullptr);
        int o = api.open();
        void* alg = dlopen(VEINALG_PATH, RTLD_NOW | RTLD_LOCAL);
        if (alg == nullptr) return;
        using InitFn = int (*)(void*, unsigned long);
        using MakeFn = int (*)(void*, const void*, int, void*, int, void*);
        using TmplFn = int (*)(void*, const void*, int, void*, void*);
        struct Image {
            unsigned char* data;
            int length;
        };
        reinterpret_cast<InitFn>(dlsym(alg, "veinalg_init_handle"))(nullptr, 0);
        std::vector<unsigned char> bmps[4];
        Image images[4];
        for (int c = 0; c < 4; ++c) {
            bmps[c] = fingergen::grey_to_bmp(fingergen::finger_image(6, c).data(), 320, 240);
            images[c] = {bmps[c].data(), static_cast<int>(bmps[c].size())};
        }
        std::vector<unsigned char> tmpl(2972, 0), feat(50000, 0);
        auto make_tmpl = reinterpret_cast<TmplFn>(dlsym(alg, "veinalg_make_tmpl"));
        auto make_feature = reinterpret_cast<MakeFn>(dlsym(alg, "veinalg_make_feature"));
        int tl = make_tmpl(nullptr, images, 3, tmpl.data(), nullptr);
        int fl = make_feature(nullptr, &images[3], 1, feat.data(), 50000, nullptr);
        feat.resize(25764);
        const std::string t = forged::base64(tmpl), ft = forged::base64(feat);
        printf("@%d %d %d %d %d\n", o, tl, fl, api.match(t.c_str(), ft.c_str()), api.match(ft.c_str(), t.c_str()));
        // Each line: the forged template against the feature and the forged feature against the
        // template, each in both orders.
        auto row = [&](const std::vector<unsigned char>& forged_tmpl, const std::vector<unsigned char>& forged_feat) {
            const std::string a = forged::base64(forged_tmpl), b = forged::base64(forged_feat);
            const int r[4] = {api.match(a.c_str(), ft.c_str()), api.match(ft.c_str(), a.c_str()),
                              api.match(t.c_str(), b.c_str()), api.match(b.c_str(), t.c_str())};
            return std::to_string(r[0]) + " " + std::to_string(r[1]) + " " + std::to_string(r[2]) + " " +
                   std::to_string(r[3]);
        };
        printf("@%s\n", row(forged::filled(2972, 0xFF, false), forged::filled(25764, 0xFF, false)).c_str());
        printf("@%s\n", row(forged::filled(2972, 0xFF, true), forged::filled(25764, 0xFF, true)).c_str());
        printf("@%s\n", row(forged::filled(2972, 0, true), forged::filled(25764, 0, true)).c_str());
        // Random records with the tags: every one is refused.
        std::mt19937 rng(61);
        int refused = 0, matched = 0;
        for (int n = 0; n < 100; ++n) {
            std::vector<unsigned char> a(2972), b(25764);
            for (auto& x : a) x = static_cast<unsigned char>(rng());
            for (auto& x : b) x = static_cast<unsigned char>(rng());
            std::memcpy(&a[0], "v1.1", 4);
            for (int k = 0; k < 3; ++k) std::memcpy(&b[k * 8588], "v1.1", 4);
            forged::seal(a);
            forged::seal(b);
            const std::string results = row(a, b);
            refused += results == "-1 -1 -1 -1";
            matched += (" " + results + " ").find(" 0 ") != std::string::npos;
        }
        printf("@%d %d\n", refused, matched);
        dlclose(alg);
    });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out),
              (std::vector<std::string>{"0 2972 25764 0 0", "-1 -1 -1 -1", "-1 -1 -1 -1", "-7 -7 -7 -7", "100 0"}))
        << r.out;
    // Reported as a damaged record is: its result in a forced log line.
    EXPECT_NE(failure_log(f.d).find("match feature failed nret = [-1]"), std::string::npos);
}

TEST(EndToEnd, InstalledDriverFolder) {
    // The folder exactly as installed: shipped ids, sound mode 1, texts and sounds.
    Flow f{DriverDir::Installed{}};
    ChildResult r = f.run([&](Api& api, sim::Scanner& cam) {
        Progress pe, pc;
        pe.cam = pc.cam = &cam;
        std::vector<char> tmpl(3996, 0), feat(34384, 0);
        int i = api.init(nullptr, nullptr);
        int o = api.open();
        int e = api.enroll(tmpl.data(), follow_hints, &pe);
        pc.presses = 3;
        int c = api.capture(feat.data(), follow_hints, &pc);
        int m = api.match(tmpl.data(), feat.data());
        printf("@%d %d %d %d %d %s|%s\n", i, o, e, c, m, pe.texts.front().c_str(), last(pe.texts).c_str());
    });
    SKIP_WITHOUT_BED(r);
    EXPECT_EQ(qvtest::results(r.out),
              std::vector<std::string>{"0 0 0 0 0 Please place your finger on the scanner.|Enrolment succeeded."});
    // Mode 1: every enrolment and capture sound, no match sound.
    std::vector<std::string> sounds = f.sounds();
    ASSERT_EQ(sounds.size(), 7u + 3u);
    EXPECT_EQ(sounds.back(), "capture_feature_success.wav");
    for (const std::string& s : f.bin.calls("aplay")) EXPECT_EQ(s.rfind(f.d.root + "sndfiles/", 0), 0u) << s;
}

}  // namespace
