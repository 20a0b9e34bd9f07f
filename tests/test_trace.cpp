// Triggered traces: the span a choice of channels reads, the capture's pre-trigger ring and time
// zero, the step figures, and end to end against the simulator through melsa-cli trace and the
// worker.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "drive/DriveCommands.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "monitor/MonitorData.h"
#include "parameters/Catalogue.h"
#include "parameters/DriveRows.h"
#include "parameters/DriveValues.h"
#include "trace/TraceJournal.h"
#include "trace/TraceRun.h"

using namespace trace;

namespace {

// First register of the block every span below is measured from; the CLI prints a nine-register
// span from it as "registers=0x1000+9".
constexpr int kMonitor = 0x1000;

// Parses a comma-separated list and records a test failure, with the parser's complaint, when the
// list is refused, so the cases below can stay one-liners.
std::vector<Channel> Channels(const std::string& list) {
    std::vector<Channel> out;
    std::string bad;
    EXPECT_TRUE(ParseChannelList(list, &out, &bad)) << bad;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Channels and the span

struct SpanCase {
    const char* channels;
    int first, count;
};

// Each case names the channels and the span CoveringSpan must give: the lowest register any of
// them uses and the count up to the highest. For example, speed at word 0 and current at word 8
// give 0x1000 with 9 registers.
class CoveringSpanTest : public testing::TestWithParam<SpanCase> {};

TEST_P(CoveringSpanTest, IsTheSmallestRunOfRegistersThatHoldsEveryChannel) {
    const Span span = CoveringSpan(Channels(GetParam().channels));
    EXPECT_EQ(span.first, GetParam().first);
    EXPECT_EQ(span.count, GetParam().count);
}

// Two-register channels such as position and rotor must bring both of their words into the span.
// Alarm at word 19 stretches a list with speed to 20 registers.
INSTANTIATE_TEST_SUITE_P(
    Trace, CoveringSpanTest,
    testing::Values(SpanCase{"speed,current", kMonitor, 9}, SpanCase{"speed", kMonitor, 1},
                    SpanCase{"current,speed_cmd", kMonitor + 8, 4},
                    SpanCase{"position", kMonitor + 1, 2}, // both halves
                    SpanCase{"deviation,torque", kMonitor + 5, 3}, SpanCase{"rotor", kMonitor + 13, 2},
                    SpanCase{"in3,out1", kMonitor + 15, 2}, SpanCase{"out7", kMonitor + 16, 1},
                    SpanCase{"alarm,speed", kMonitor, 20}, SpanCase{"bus_voltage,alarm", kMonitor + 18, 2}));

// ChannelValue takes words positioned relative to span.first, so word 0 here is register 0x1001,
// not 0x1000.
TEST(TraceChannels, ValuesAreJoinedAndCutAsTheMonitorPageShowsThem) {
    // The span 0x1001..0x1010: position (words 1, 2), temperature (10), inputs (15), outputs (16).
    const Span span{kMonitor + 1, 16};
    std::vector<int32_t> words(16, 0);
    words[0] = -2;    // position low half 0xFFFE
    words[1] = 1;     // high half: 0x0001FFFE
    words[9] = -1536; // temperature 0xFA00 = 64000
    words[14] = 0x0A; // inputs I1 and I3
    words[15] = 0x80; // output O7
    struct Expect {
        const char* name;
        int64_t value;
    } expected[] = {
        {"position", 0x1FFFE}, {"temperature", 64000}, {"in1", 1}, {"in2", 0}, {"in3", 1}, {"out7", 1},
        {"out0", 0},           {"inputs", 0x0A}};
    // FindChannel is dereferenced unchecked, so every name in the table must be a known channel.
    // The single-bit channels read one bit of the inputs or outputs word: 0x0A sets bits 1 and 3,
    // and 0x80 sets bit 7.
    for (const Expect& e : expected)
        EXPECT_EQ(ChannelValue(*FindChannel(e.name), span, words.data()), e.value) << e.name;
}

TEST(TraceChannels, UnknownAndRepeatedNamesAreRefused) {
    std::vector<Channel> out;
    std::string bad;
    // The refused lists are a misspelt name, a repeated name, an empty list, a terminal number the
    // parser does not accept (in0 is accepted below), and a trailing empty name.
    for (const char* list : {"speed,sped", "speed,speed", "", "in8", "speed,"}) {
        EXPECT_FALSE(ParseChannelList(list, &out, &bad)) << list;
    }
    // The same vector is reused after the refusals. A size of exactly 4 shows that a successful
    // parse leaves only this list's channels in it.
    EXPECT_TRUE(ParseChannelList("speed,in0,out7,bus_voltage", &out, &bad));
    EXPECT_EQ(out.size(), 4u);
}

// The figures follow Modbus function 3 framing: an 8-character request and a reply of 5 characters
// plus 2 per register. For 28 registers that is 69 characters × 11 bits / 115200 ≈ 6.59 ms, plus
// 3.5 ms of silence, ≈ 10.09 ms, about 99.1 reads a second.
TEST(TraceChannels, WireLimitOfTheSpanAt115200) {
    // 8N2: 11 bits a character; 1.75 ms of silence before the request and before the reply.
    EXPECT_NEAR(WireReadsPerSecond(115200, 0, 8, 2, 9), 155.2, 0.5);
    EXPECT_NEAR(WireReadsPerSecond(115200, 0, 8, 2, 28), 99.1, 0.5);
    // At 9600 the silence is 3.5 characters: 31 + 7 characters for words 0 to 8.
    EXPECT_NEAR(WireReadsPerSecond(9600, 0, 8, 2, 9), 9600.0 / 11 / 38, 0.1);
}

// ---------------------------------------------------------------------------------------------
// The capture, fed by hand

struct TriggerCase {
    const char* expr;
    int64_t before, now;
    bool fires;
};

// The trigger fires only on a transition between the previous and the current sample, never on a
// level that is merely held.
class TriggerTest : public testing::TestWithParam<TriggerCase> {};

TEST_P(TriggerTest, FiresOnItsEdgeOnly) {
    std::string why;
    const auto t = ParseTrigger(GetParam().expr, &why);
    ASSERT_TRUE(t) << why;
    EXPECT_EQ(Fires(*t, GetParam().before, GetParam().now), GetParam().fires);
}

// For "speed>50", 50→51 fires, but 49→50 (not above) and 60→70 (already above) do not. Terminal
// channels fire on either edge but not on an unchanged value. "alarm" fires only when it leaves
// zero, not when it returns to zero or changes between codes.
INSTANTIATE_TEST_SUITE_P(
    Trace, TriggerTest,
    testing::Values(TriggerCase{"speed>50", 50, 51, true}, TriggerCase{"speed>50", 49, 50, false},
                    TriggerCase{"speed>50", 60, 70, false}, TriggerCase{"speed>50", 70, 40, false},
                    TriggerCase{"speed<-50", -50, -51, true}, TriggerCase{"speed<-50", -60, -70, false},
                    TriggerCase{"current>2.5", 2, 3, true}, TriggerCase{"in3", 0, 1, true},
                    TriggerCase{"in3", 1, 0, true}, TriggerCase{"out1", 1, 1, false},
                    TriggerCase{"alarm", 0, 21, true}, TriggerCase{"alarm", 21, 0, false},
                    TriggerCase{"alarm", 21, 22, false}));

// "speed" alone is refused while "in3" and "alarm" alone are accepted above, so only those
// channels may stand without a comparison. "=" is not an accepted operator.
TEST(TraceTrigger, BadExpressionsAreRefused) {
    std::string why;
    for (const char* expr : {"speed>", "speed>fast", "sped>5", "speed", "in9", ">5", "speed=5"})
        EXPECT_FALSE(ParseTrigger(expr, &why)) << expr;
}

// Feeds a speed that rises by 1 rpm every 10 ms sample from 0: it crosses 50 at sample 51.
CaptureData FeedRamp(Capture& capture, int samples, int crossingIgnoredBefore = 0) {
    // Timestamps are microseconds, 10 ms apart from 1 s on. Samples before the lead are held at
    // 100, already above 50, so they make no rising edge while the ring fills.
    for (int i = 0; i < samples; ++i) {
        const int32_t speed = i < crossingIgnoredBefore ? 100 : i - crossingIgnoredBefore;
        // Feeding stops as soon as Add reports Done; Take then hands over what was captured.
        if (capture.Add(1'000'000 + i * 10'000LL, &speed) == Capture::Done) break;
    }
    return capture.Take();
}

struct PreCase {
    double length, pre;
    size_t before, after; // samples before time zero and from it on
};

class PreTriggerTest : public testing::TestWithParam<PreCase> {};

// The capture is built with a length in seconds and a pre-trigger fraction of it; the cases below
// give both with the sample counts expected on each side of time zero.
TEST_P(PreTriggerTest, PutsTheCrossingAtTimeZeroWithThePreTriggerTimeBeforeIt) {
    const Span span{kMonitor, 1};
    std::string why;
    Capture capture(*ParseTrigger("speed>50", &why), span, GetParam().length, GetParam().pre);
    // The ring must hold the pre-trigger time before the crossing: start the ramp late enough.
    const int lead = static_cast<int>(GetParam().length * GetParam().pre * 100) + 1;
    const CaptureData data = FeedRamp(capture, 10000, lead);
    ASSERT_EQ(capture.GetState(), Capture::Done);
    ASSERT_LT(data.zero, data.samples.size());
    EXPECT_EQ(data.samples[data.zero].words[0], 51); // the first sample past the level
    // With samples before time zero, the one just before the crossing must still be 50. With none,
    // the index stays at zero and the crossing sample itself is checked again.
    EXPECT_EQ(data.samples[data.zero - (data.zero > 0 ? 1 : 0)].words[0], data.zero > 0 ? 50 : 51);
    // Worked: length 2.0 with pre 0.25 gives a 0.5 s pre-trigger, 50 samples, of which 49 lie
    // after its start, and 1.5 s after it, 150 samples. Length 0.2 with pre 0.9 gives 17 and 2.
    EXPECT_EQ(data.zero, GetParam().before);
    EXPECT_EQ(data.samples.size() - data.zero, GetParam().after);
    EXPECT_DOUBLE_EQ(data.TimeMs(data.zero), 0.0);
    if (data.zero > 0) {
        // The earliest kept sample lies strictly inside the pre-trigger window, never at or before
        // its start.
        EXPECT_GT(data.TimeMs(0), -GetParam().length * GetParam().pre * 1000);
    }
}

// 10 ms a sample: the pre-trigger part holds (pre x length) / 10 ms - 1 samples strictly after
// its start, the rest from time zero on.
INSTANTIATE_TEST_SUITE_P(Trace, PreTriggerTest,
                         testing::Values(PreCase{2.0, 0.25, 49, 150}, PreCase{1.0, 0.0, 0, 100},
                                         PreCase{0.2, 0.9, 17, 2}, PreCase{1.0, 0.5, 49, 50}));

TEST(TraceCapture, ACrossingBeforeThePreTriggerTimeIsFullIsNotTheTrigger) {
    const Span span{kMonitor, 1};
    std::string why;
    // At 10 ms a sample the ring needs 50 samples to hold 0.5 s. The first crossing at sample 26
    // arrives with only 27 in the ring, so it must be ignored.
    Capture capture(*ParseTrigger("speed>50", &why), span, 2.0, 0.25);
    // The speed crosses 50 after 0.3 s, before the ring holds 0.5 s: not taken; it crosses
    // again later.
    std::vector<int32_t> speeds;
    for (int i = 0; i < 30; ++i)
        speeds.push_back(i * 2); // 0 .. 58: crosses 50 at sample 26
    for (int i = 0; i < 40; ++i)
        speeds.push_back(0);
    // From sample 70 on, the speed starts at 45 and passes 50 at value 51, six samples in; by then
    // the ring is full, so time zero falls 49 samples into the capture.
    for (int i = 0; i < 300; ++i)
        speeds.push_back(45 + i);
    Capture::State state = Capture::Filling;
    for (size_t i = 0; i < speeds.size() && state != Capture::Done; ++i)
        state = capture.Add(static_cast<int64_t>(i) * 10'000, &speeds[i]);
    ASSERT_EQ(state, Capture::Done);
    const CaptureData data = capture.Take();
    EXPECT_EQ(data.samples[data.zero].words[0], 51);
    EXPECT_EQ(data.zero, 49u);
}

TEST(TraceCapture, NoTriggerStartsAtOnceAndIgnoresThePreTrigger) {
    // A default Trigger means no trigger: time zero is the first sample and the capture is the
    // whole length, 0.5 s = 50 samples, whatever the pre-trigger fraction.
    Capture capture(Trigger{}, Span{kMonitor, 1}, 0.5, 0.5);
    const CaptureData data = FeedRamp(capture, 1000);
    EXPECT_EQ(data.zero, 0u);
    EXPECT_EQ(data.samples.size(), 50u);
}

// ---------------------------------------------------------------------------------------------
// The step figures

TEST(TraceStep, FiguresComeFromTheSamplesTheyName) {
    // 10 ms a sample, time zero at index 2; the last fifth (4 samples) averages 100.
    const std::vector<int32_t> speeds = {0,   0,   0,   5,   20,  60,  95,  112, 108, 103, 99,
                                         100, 101, 100, 100, 100, 100, 100, 100, 100, 100, 100};
    // The samples are built by hand with time zero at index 2, so the first two samples lie before
    // the step and the figures are measured from index 2.
    CaptureData data;
    data.span = {kMonitor, 1};
    data.zero = 2;
    for (size_t i = 0; i < speeds.size(); ++i)
        data.samples.push_back({static_cast<int64_t>(i) * 10'000, {speeds[i]}});
    // Worked: 22 samples give a last fifth of 4, all 100. Rise runs from index 4 (20 ≥ 10) to
    // index 6 (95 ≥ 90), 20 ms. The peak of 112 gives 12 %. After the last sample outside 98..102
    // (103 at index 9), index 10 settles at (10 − 2) × 10 = 80 ms. The command 104 minus 100 gives
    // 4.
    const StepMetrics m = ComputeStepMetrics(data, *FindChannel("speed"), 104);
    ASSERT_TRUE(m.valid);
    EXPECT_DOUBLE_EQ(m.finalValue, 100);
    EXPECT_EQ(m.rise10, 4u); // 20 is the first at 10 or more
    EXPECT_EQ(m.rise90, 6u); // 95
    EXPECT_DOUBLE_EQ(m.riseMs, 20);
    EXPECT_EQ(m.peak, 7u);
    EXPECT_DOUBLE_EQ(m.overshootPct, 12);
    EXPECT_EQ(m.settle, 10u); // 103 is the last outside 98..102: from 99 on all stay within
    EXPECT_DOUBLE_EQ(m.settleMs, 80);
    EXPECT_DOUBLE_EQ(m.steadyError, 4);

    // The same step to the left reads the same.
    for (auto& s : data.samples)
        s.words[0] = -s.words[0];
    // The figures are computed against the direction of the command. Only the steady error keeps
    // its sign: −104 − (−100) = −4.
    const StepMetrics left = ComputeStepMetrics(data, *FindChannel("speed"), -104);
    EXPECT_DOUBLE_EQ(left.riseMs, 20);
    EXPECT_DOUBLE_EQ(left.overshootPct, 12);
    EXPECT_DOUBLE_EQ(left.settleMs, 80);
    EXPECT_DOUBLE_EQ(left.steadyError, -4);
}

TEST(TraceStep, AResponseThatNeverLeavesZeroHasNoFigures) {
    CaptureData data;
    data.span = {kMonitor, 1};
    for (int i = 0; i < 20; ++i)
        data.samples.push_back({i * 10'000LL, {0}});
    // With a final value of 0, the 10 %, 90 % and overshoot levels are undefined, so the result
    // must say it is not valid rather than give figures.
    EXPECT_FALSE(ComputeStepMetrics(data, *FindChannel("speed"), 100).valid);
}

// ---------------------------------------------------------------------------------------------
// End to end: melsa-cli trace against the simulator

struct CsvTable {
    // The header holds the column names from the first CSV line; each later line becomes one row
    // of numbers in the same order.
    std::vector<std::string> header;
    std::vector<std::vector<double>> rows;
    // Returns −1 for a missing column; callers that index with it must know the column is there.
    int Column(const std::string& name) const {
        for (size_t i = 0; i < header.size(); ++i)
            if (header[i] == name) return static_cast<int>(i);
        return -1;
    }
};

CsvTable ReadCsv(const std::string& path) {
    CsvTable t;
    std::ifstream f(path);
    std::string line;
    bool first = true;
    while (std::getline(f, line)) {
        std::stringstream ss(line);
        std::string cell;
        std::vector<std::string> cells;
        // A plain comma split, with no quoting, which is enough for the numeric CSV the tool
        // writes.
        while (std::getline(ss, cell, ','))
            cells.push_back(cell);
        if (first) {
            t.header = cells;
            first = false;
            continue;
        }
        std::vector<double> row;
        for (const auto& c : cells)
            row.push_back(std::stod(c));
        t.rows.push_back(row);
    }
    return t;
}

// "key=value" from the tool's standard error.
double Figure(const std::string& err, const std::string& key) {
    // Returns NaN when the key is absent, so any EXPECT_NEAR against it fails instead of matching
    // a stale number. std::stod stops at the first character after the number.
    const size_t at = err.find(key + "=");
    if (at == std::string::npos) return NAN;
    return std::stod(err.substr(at + key.size() + 1));
}

class TraceCliTest : public testing::Test {
  protected:
    // Each test gets its own temporary directory and simulator, and TearDown removes both, so CSV
    // and journal files never carry over between tests.
    void SetUp() override {
        dir = MakeTempDir();
        ASSERT_TRUE(sim.Start());
    }
    void TearDown() override {
        sim.Stop();
        std::filesystem::remove_all(dir);
    }
    // The tool runs with reply-driven timing at 115200, the setting the wire-rate comments below
    // reason from.
    CommandRun Trace(const std::string& args) {
        return RunCommand(std::string(MELSA_CLI_PATH) + " --port " + sim.Device() +
                              " --baud 115200 --timing reply trace " + args,
                          dir);
    }
    // The trace reads of the span (first register, count) in the simulator's log so far.
    size_t SpanReads(int first, int count) const {
        // Counts only reads whose function, first register and count all match, so monitor reads
        // of other spans are left out.
        size_t n = 0;
        for (const SimRequest& r : sim.Requests())
            n += r.function == 3 && r.reg == first && r.count == count;
        return n;
    }
    // The drive jogs when told: speed mode, jog by input terminals, a quick ramp, 1000 rpm.
    void ReadyToJog() {
        // These are simulator control lines; the step test and the pre-trigger test need them, and
        // the refusal test below leaves them out on purpose.
        for (const char* line : {"set 0x1009 1", "set 22 5", "set 40 1", "set 21 1000"})
            sim.Control(line);
    }

    SimulatorProcess sim;
    std::string dir;
};

TEST_F(TraceCliTest, TriggerWithPreTriggerPutsTheCrossingAtTimeZero) {
    ReadyToJog();
    CommandRun run;
    // The tool blocks until its trigger fires, so it runs on its own thread while this thread
    // watches the simulator's log and starts the motor.
    std::thread tool([&] {
        run = Trace("--channels speed,current --length 2 --trigger \'speed>50\' --pre 25 --csv " + dir +
                    "/t.csv");
    });
    // Once the ring has filled (0.5 s of reads), the motor starts.
    // The ring holds 0.5 s: reply-driven reads at 115200 bit/s take at least the 23 characters of
    // the reply and the 1.75 ms silence (about 4 ms), so 300 reads take longer than that.
    const bool filled = sim.WaitForRequests([](const std::vector<SimRequest>& log) {
        return std::count_if(log.begin(), log.end(),
                             [](const SimRequest& r) { return r.reg == kMonitor && r.count == 9; }) > 300;
    });
    // The tool is joined before FAIL, because the thread may not be left running when the test
    // returns.
    if (!filled) {
        tool.join();
        FAIL() << "the trace did not read\n" << run.err;
    }
    // Writing 32 to 0x111 starts the jog, so the crossing of 50 rpm happens only after the ring is
    // full. The matching write of 0 at the end stops it.
    sim.Control("set 0x111 32"); // JOGP
    tool.join();
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("registers=0x1000+9"), std::string::npos) << run.err;
    const CsvTable csv = ReadCsv(dir + "/t.csv");
    ASSERT_EQ(csv.header, (std::vector<std::string>{"t_ms", "speed", "current"}));
    ASSERT_GT(csv.rows.size(), 10u);
    EXPECT_EQ(static_cast<double>(csv.rows.size()), Figure(run.err, "samples"));
    // Time zero is the first row with a non-negative time. At least one row must come before it,
    // and the speed must cross 50 exactly there.
    size_t zero = 0;
    while (zero < csv.rows.size() && csv.rows[zero][0] < 0)
        ++zero;
    ASSERT_GT(zero, 0u);
    ASSERT_LT(zero, csv.rows.size());
    EXPECT_EQ(csv.rows[zero][0], 0.0);
    EXPECT_GT(csv.rows[zero][1], 50);
    EXPECT_LE(csv.rows[zero - 1][1], 50);
    // The part before holds the 0.5 s before the crossing: its first sample no more than one
    // spacing after -500 ms, as many samples as the rate gives, and the window ends by 1.5 s.
    double widest = 0;
    // The largest gap between rows serves as the tolerance for where the window's two ends may
    // fall. With --pre 25 on a 2 s length, those ends are −500 ms and +1500 ms.
    for (size_t i = 1; i < csv.rows.size(); ++i)
        widest = std::max(widest, csv.rows[i][0] - csv.rows[i - 1][0]);
    EXPECT_GT(csv.rows.front()[0], -500);
    EXPECT_LE(csv.rows.front()[0], -500 + widest);
    EXPECT_LT(csv.rows.back()[0], 1500);
    EXPECT_GE(csv.rows.back()[0], 1500 - widest);
    sim.Control("set 0x111 0");
}

// The figures as the README defines them, from the CSV alone.
struct CsvStep {
    double rise, overshoot, settle, steadyError;
};

CsvStep StepFromCsv(const CsvTable& csv) {
    const int speed = csv.Column("speed"), command = csv.Column("speed_cmd");
    std::vector<double> t, v;
    // Only rows from time zero on take part, as in ComputeStepMetrics, so the pre-trigger part
    // never enters the final value or the rise.
    for (const auto& row : csv.rows)
        if (row[0] >= 0) {
            t.push_back(row[0]);
            v.push_back(row[static_cast<size_t>(speed)]);
        }
    // The final value averages the last fifth of the post-zero samples, at least one sample,
    // matching the tool's own definition in the unit test above.
    const size_t tail = std::max<size_t>(1, v.size() / 5);
    double sum = 0;
    for (size_t i = v.size() - tail; i < v.size(); ++i)
        sum += v[i];
    const double final = sum / static_cast<double>(tail);
    double t10 = -1, t90 = -1, peak = v[0], settle = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        if (t10 < 0 && v[i] >= 0.1 * final) t10 = t[i];
        if (t90 < 0 && v[i] >= 0.9 * final) t90 = t[i];
        peak = std::max(peak, v[i]);
    }
    // The scan runs from the end back to the last sample outside ±2 % of final; the settle time is
    // the time of the sample after it. When every sample is inside the band, it stays 0.
    for (size_t i = v.size(); i-- > 0;)
        if (std::abs(v[i] - final) > 0.02 * final) {
            settle = t[i + 1];
            break;
        }
    // The steady error takes the last row's speed_cmd, the command at the end of the capture,
    // minus the final speed.
    return {t90 - t10, (peak - final) / final * 100, settle,
            csv.rows.back()[static_cast<size_t>(command)] - final};
}

TEST_F(TraceCliTest, StepTestFiguresMatchTheCsvAndAHigherGainOvershootsMore) {
    ReadyToJog();
    double overshoot[2] = {0, 0};
    const int gains[2] = {60, 600};
    for (int k = 0; k < 2; ++k) {
        // Each gain must be read back through the tool before stepping. Clearing the log
        // afterwards keeps the jog writes checked below to this step alone.
        sim.Control("set 5 " + std::to_string(gains[k]));
        ASSERT_TRUE(WaitUntil([&] {
            CommandRun r =
                RunCommand(std::string(MELSA_CLI_PATH) + " --port " + sim.Device() + " get PA-5", dir);
            return r.out.find("PA-5 " + std::to_string(gains[k])) != std::string::npos;
        }));
        sim.ClearLog();
        const std::string csvPath = dir + "/step" + std::to_string(gains[k]) + ".csv";
        const CommandRun run = Trace("--channels speed --length 1.5 --step right --yes --csv " + csvPath);
        ASSERT_EQ(run.code, 0) << run.err;
        const CsvTable csv = ReadCsv(csvPath);
        ASSERT_EQ(csv.header, (std::vector<std::string>{"t_ms", "speed", "speed_cmd"}));
        const CsvStep independent = StepFromCsv(csv);
        SCOPED_TRACE("PA-5=" + std::to_string(gains[k]) + "\n" + run.err);
        // A tolerance of 0.06 allows only for how the tool rounds what it prints; the figures must
        // come from the same samples the CSV holds.
        EXPECT_NEAR(Figure(run.err, "rise_ms"), independent.rise, 0.06);
        EXPECT_NEAR(Figure(run.err, "overshoot_pct"), independent.overshoot, 0.06);
        EXPECT_NEAR(Figure(run.err, "settle_ms"), independent.settle, 0.06);
        EXPECT_NEAR(Figure(run.err, "steady_error"), independent.steadyError, 0.06);
        EXPECT_NE(run.err.find("PA-5=" + std::to_string(gains[k]) + " PA-6=75"), std::string::npos);
        overshoot[k] = independent.overshoot;
        // The jog started through P3-17 and was stopped after the capture, with nothing after it.
        const auto jog = WrittenValues(sim.Requests(), 0x111);
        EXPECT_EQ(jog, (std::vector<int>{32, 0}));
        ASSERT_TRUE(WaitUntil([&] {
            CommandRun r = RunCommand(
                std::string(MELSA_CLI_PATH) + " --port " + sim.Device() + " raw read 0x1000 1", dir);
            return r.out.find("0x1000 0\n") != std::string::npos;
        })); // at rest again before the next step
    }
    // A tenfold gain must raise the overshoot by more than five percentage points, so the step
    // figures follow the drive's tuning and are not fixed.
    EXPECT_GT(overshoot[1], overshoot[0] + 5);
}

TEST_F(TraceCliTest, ALinkFailureEndsTheCaptureAndKeepsWhatWasCaptured) {
    CommandRun run;
    std::thread tool([&] { run = Trace("--channels speed,current --length 20 --csv " + dir + "/kept.csv"); });
    // Waiting for 30 span reads makes the CSV hold at least that many samples before the simulator
    // stops replying at 0x1000.
    const bool reading = WaitUntil([&] { return SpanReads(kMonitor, 9) >= 30; });
    sim.Control("fault drop:0x1000");
    tool.join();
    ASSERT_TRUE(reading) << run.err;
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("trace failed: no reply ("), std::string::npos) << run.err;
    const CsvTable csv = ReadCsv(dir + "/kept.csv");
    EXPECT_GE(csv.rows.size(), 30u);
    // The error text must give the very row count found in the CSV, so the message and the file
    // agree.
    EXPECT_NE(run.err.find(std::to_string(csv.rows.size()) + " samples kept in " + dir + "/kept.csv"),
              std::string::npos)
        << run.err;
}

TEST_F(TraceCliTest, NoTriggerWithinTheTimeoutIsAFailure) {
    // Nothing in this test makes the simulator raise an alarm, so the trigger cannot fire and the
    // 1 s timeout ends the run with exit code 1.
    const CommandRun run = Trace("--channels alarm --length 0.2 --trigger alarm --timeout 1");
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("no trigger within 1.0 s"), std::string::npos) << run.err;
}

TEST_F(TraceCliTest, StepTestRefusesADriveThatIsNotReadyToJogAndMovesNothing) {
    // Without ReadyToJog the drive is not set up to jog. The check must come before any write: the
    // log may hold reads but no write at all.
    const CommandRun run = Trace("--channels speed --length 1 --step left --yes");
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("not ready to jog"), std::string::npos) << run.err;
    EXPECT_TRUE(Writes(sim.Requests()).empty());
}

TEST_F(TraceCliTest, EveryCaptureIsKeptInTheJournalAndComesBackAsTheSameCsv) {
    const std::string journal = " --journal " + dir + "/journal.sqlite ";
    const std::string tool =
        std::string(MELSA_CLI_PATH) + journal + "--port " + sim.Device() + " --baud 115200 --timing reply ";
    const CommandRun first =
        RunCommand(tool + "trace --channels speed,current --length 0.3 --csv " + dir + "/1.csv", dir);
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_NE(first.err.find("capture=1 "), std::string::npos) << first.err;
    const CommandRun second = RunCommand(
        tool + "trace --channels in0,alarm --length 0.3 --trigger alarm --timeout 1 --csv " + dir + "/2.csv",
        dir);
    // A run that ends for want of a trigger still stores a capture, as the listing's second entry
    // shows.
    EXPECT_EQ(second.code, 1); // no trigger: what the ring held is kept all the same
    const CommandRun list = RunCommand(std::string(MELSA_CLI_PATH) + journal + "traces", dir);
    ASSERT_EQ(list.code, 0) << list.err;
    // Entries are numbered from 1 in the order they were taken, and the listing puts the newest
    // first. "\n1 " keeps the older search from matching the 1 inside other text.
    const size_t newest = list.out.find("2 "), older = list.out.find("\n1 ");
    ASSERT_NE(newest, std::string::npos) << list.out;
    ASSERT_NE(older, std::string::npos) << list.out;
    EXPECT_LT(newest, older);
    EXPECT_NE(list.out.find("channels=in0,alarm trigger=alarm pre=0% length=0.3s"), std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("channels=speed,current trigger=none pre=0% length=0.3s samples=" +
                            std::to_string(ReadCsv(dir + "/1.csv").rows.size())),
              std::string::npos)
        << list.out;
    const CommandRun csv =
        RunCommand(std::string(MELSA_CLI_PATH) + journal + "traces --csv 1 " + dir + "/back.csv", dir);
    ASSERT_EQ(csv.code, 0) << csv.err;
    // The CSV exported back from the journal must be byte-for-byte the file written at capture
    // time. An id with no capture, 9, exits 1.
    EXPECT_EQ(ReadFileText(dir + "/back.csv"), ReadFileText(dir + "/1.csv"));
    EXPECT_EQ(
        RunCommand(std::string(MELSA_CLI_PATH) + journal + "traces --csv 9 " + dir + "/x.csv", dir).code, 1);
    // The journal's own commands still read the file.
    EXPECT_EQ(RunCommand(std::string(MELSA_CLI_PATH) + journal + "journal", dir).code, 0);
}

TEST(TraceJournal, SamplesSurviveTheBlobAndADamagedBlobIsRefused) {
    CaptureData data;
    data.span = {kMonitor + 7, 3};
    data.zero = 1;
    for (int i = 0; i < 4; ++i)
        data.samples.push_back({1'000'000LL * i + 17, {i, -32768, 32767 - i}});
    CaptureData back;
    ASSERT_TRUE(DecodeSamples(EncodeSamples(data), &back));
    EXPECT_EQ(back.span.first, data.span.first);
    EXPECT_EQ(back.span.count, 3);
    EXPECT_EQ(back.zero, 1u);
    ASSERT_EQ(back.samples.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(back.samples[i].timeUs, data.samples[i].timeUs);
        EXPECT_EQ(back.samples[i].words, data.samples[i].words);
    }
    // The encoded blob is qCompress output. The damaged copies change the uncompressed bytes and
    // recompress them, so each one reaches the decoder's own checks instead of failing
    // decompression.
    QByteArray raw = qUncompress(EncodeSamples(data));
    const QByteArray truncated = qCompress(raw.left(raw.size() - 3));
    QByteArray badMagic = raw;
    badMagic[0] = 'X';
    QByteArray zeroPastEnd = raw;
    zeroPastEnd[19] = 9; // the zero index's low byte: past the four samples
    for (const QByteArray& blob :
         {truncated, qCompress(badMagic), qCompress(zeroPastEnd), QByteArray("junk")})
        EXPECT_FALSE(DecodeSamples(blob, &back));
}

TEST(TraceCliArguments, BadArgumentsExitTwoBeforeAnyPortIsOpened) {
    const std::string dir = MakeTempDir();
    const char* cases[] = {
        "--length 1",
        "--channels speed",
        "--channels speed --length 0.1",
        "--channels speed --length 61",
        "--channels speed --length 1 --pre 95",
        "--channels sped --length 1",
        "--channels speed --length 1 --trigger 'speed>'",
        "--channels speed --length 1 --step right",
        "--channels speed --length 1 --step up --yes",
        "--channels speed --length 1 --step right --yes --trigger alarm",
        "--channels speed --length 1 --timeout 0",
        "--channels speed --length 1 --frequency 5",
    };
    // Exit code 2 with no "cannot open" message shows each argument check runs before the port, a
    // path that does not exist, is opened.
    for (const char* args : cases) {
        const CommandRun run =
            RunCommand(std::string(MELSA_CLI_PATH) + " --port /nonexistent/tty trace " + args, dir);
        EXPECT_EQ(run.code, 2) << args << "\n" << run.err;
        EXPECT_EQ(run.err.find("cannot open"), std::string::npos) << args;
    }
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// The worker: a trace holds the link; queued commands wait and monitoring pauses

class RecordingTarget : public CCommandTarget {
  public:
    bool IsWindow() const override { return true; }
    // Called from the worker thread, so the (command kind, result) pair is stored under the mutex.
    // Snapshot copies it under the same lock for the test thread.
    long SendMessage(unsigned, CSerialCommandBase* command, int result) override {
        std::lock_guard<std::mutex> lock(mutex);
        kinds.push_back({command->kind, result});
        return 1;
    }
    std::vector<std::pair<int, int>> Snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return kinds;
    }
    std::mutex mutex;
    std::vector<std::pair<int, int>> kinds;
};

class TraceWorkerTest : public LinkStateFixture {
  protected:
    void TearDown() override {
        // The worker is stopped before the target is cleared and the simulator stopped, so the
        // fixture's teardown follows only after the worker has been told to end.
        Pool().StopWorker(0);
        Pool().SetTargetWindow(nullptr);
        sim.Stop();
        LinkStateFixture::TearDown();
    }
    SimulatorProcess sim;
    RecordingTarget target;
};

TEST_F(TraceWorkerTest, QueuedCommandsWaitForTheTraceAndMonitoringResumesAfterIt) {
    ASSERT_TRUE(OpenSimulatorPort(sim));
    SetLinkTiming(LinkTiming::ReplyDriven);
    Pool().SetTargetWindow(&target);
    Pool().StartWorker();
    g_bMonitoring = 1;
    // Monitoring must already be reading the monitor block before the trace is queued, so the log
    // shows monitor reads before the trace's span.
    ASSERT_TRUE(sim.WaitForRequests([](const std::vector<SimRequest>& log) {
        return !log.empty() && log.back().reg == kMonitor && log.back().count == kMonitorWordCount;
    }));
    auto session = std::make_shared<TraceSession>();
    session->request.channels = Channels("speed,current");
    session->request.lengthSeconds = 1.0;
    QueueTrace(session);
    // Five samples show the trace holds the link before the write is queued, so the write has to
    // wait behind it.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(session->mutex);
        return session->samples >= 5;
    }));
    const int pa5 = 5;
    ASSERT_EQ(RegisterAddress(ParameterGroup::PA, pa5), 5);
    // The value goes into g_ParameterValues first, since QueueIntWrite is given only the group and
    // row, not the number; the log check below expects 130 at register 5.
    g_ParameterValues.Set(ParameterGroup::PA, pa5, 130);
    QueueIntWrite(pa5, static_cast<int>(ParameterGroup::PA), WriteSource::GridEdit);
    ASSERT_TRUE(WaitUntil([&] {
        const auto done = target.Snapshot();
        return std::any_of(done.begin(), done.end(), [](auto k) { return k.first == kCommandIntWrite; });
    }));
    // Monitor reads again after the write.
    const size_t before = sim.Requests().size();
    // Requests after the write that end on a monitor-sized read show monitoring resumed once the
    // trace and the write had run.
    ASSERT_TRUE(sim.WaitForRequests([&](const std::vector<SimRequest>& log) {
        return log.size() > before + 2 && log.back().count == kMonitorWordCount;
    }));
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        ASSERT_TRUE(session->finished);
        EXPECT_EQ(session->outcome.end, TraceEnd::Completed);
        ASSERT_EQ(session->captures.size(), 1u);
    }
    // In the log: monitor reads, then only the trace's span, then the write, then monitor reads.
    const auto log = sim.Requests();
    // firstSpan and write start at log.size() to mean not found, and lastSpan starts at 0, so the
    // ASSERT_LT below fails if no span read appears twice.
    size_t firstSpan = log.size(), lastSpan = 0, write = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].reg == kMonitor && log[i].count == 9) {
            firstSpan = std::min(firstSpan, i);
            lastSpan = i;
        }
        if (log[i].function == 16 && write == log.size()) write = i;
    }
    ASSERT_LT(firstSpan, lastSpan);
    for (size_t i = firstSpan; i <= lastSpan; ++i)
        EXPECT_EQ(log[i].count, 9) << "request " << i << " in the middle of the trace";
    // The write must be the very next request after the trace's last span read: queued commands
    // wait for the trace, and they run before monitoring comes back.
    EXPECT_EQ(write, lastSpan + 1);
    EXPECT_TRUE(HasWrite(log, 5, 130));
    const auto done = target.Snapshot();
    const auto traceDone =
        std::find_if(done.begin(), done.end(), [](auto k) { return k.first == kCommandTrace; });
    const auto writeDone =
        std::find_if(done.begin(), done.end(), [](auto k) { return k.first == kCommandIntWrite; });
    ASSERT_NE(traceDone, done.end());
    // The trace reports result 1 when it completes, and its report reaches the target before the
    // write's.
    EXPECT_EQ(traceDone->second, 1);
    EXPECT_LT(traceDone, writeDone);
}

TEST_F(TraceWorkerTest, ALinkFailureEndsTheTraceWithItsCauseAndKeepsTheSamples) {
    ASSERT_TRUE(OpenSimulatorPort(sim));
    SetLinkTiming(LinkTiming::ReplyDriven);
    Pool().SetTargetWindow(&target);
    Pool().StartWorker();
    auto session = std::make_shared<TraceSession>();
    session->request.channels = Channels("speed");
    session->request.lengthSeconds = 30;
    QueueTrace(session);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(session->mutex);
        return session->samples >= 10;
    }));
    // A CRC fault on replies at 0x1000 after ten samples must end a 30 s trace early with
    // LinkFailed, the cause text, and the samples taken so far.
    sim.Control("fault crc:0x1000");
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(session->mutex);
        return session->finished;
    }));
    std::lock_guard<std::mutex> lock(session->mutex);
    EXPECT_EQ(session->outcome.end, TraceEnd::LinkFailed);
    EXPECT_EQ(session->outcome.failure, "bad CRC");
    EXPECT_GE(session->outcome.partial.samples.size(), 10u);
    ASSERT_TRUE(WaitUntil([&] { return !target.Snapshot().empty(); }));
    // A failed trace reports result 0, and it is the first command reported, since nothing else
    // was queued.
    EXPECT_EQ(target.Snapshot().front(), (std::pair<int, int>{kCommandTrace, 0}));
}

} // namespace
