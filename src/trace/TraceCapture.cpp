/*
 * Parses, prints and tests triggers, runs one triggered capture fed a sample at a time, and
 * measures what was captured. A Capture starts in Filling until its samples cover the pre-trigger
 * time. It is then Armed: Fires tests each sample's trigger-channel value against the previous one
 * while old samples are pruned. After the trigger it is Triggered until the post-trigger time has
 * passed, and then Done. The resulting CaptureData marks time zero by index, and TimeMs,
 * MeasureSpacing, ComputeStepMetrics and CaptureCsv all measure from it. Channel values come from
 * ChannelValue, so every channel used must lie within the capture's span.
 */
#include "trace/TraceCapture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace trace {

namespace {

// Accepts only a whole, finite number and leaves *out untouched otherwise: an empty text, trailing
// characters ("50x", "50 "), inf and nan are all refused.
bool ParseNumber(const std::string& text, double* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// %g keeps at most six significant digits, so a level of 1234567 is written 1.23457e+06.
std::string NumberText(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

} // namespace

// "none" and "alarm" are matched whole first. A text without < or > must name a terminal (a
// channel with a bit), so "speed" alone is refused. Otherwise the first < or > splits name from
// level: "speed>-50" gives speed and -50, while "speed<>5" fails on the level ">5". why is written
// on every failure, so it must not be null then. No text yields LeaveZero.
std::optional<Trigger> ParseTrigger(const std::string& expr, std::string* why) {
    Trigger t;
    if (expr == "none") return t;
    if (expr == "alarm") {
        t.kind = Trigger::Alarm;
        t.channel = FindChannel("alarm");
        return t;
    }
    const size_t op = expr.find_first_of("<>");
    if (op == std::string::npos) {
        const auto channel = FindChannel(expr);
        if (!channel || channel->bit < 0) {
            *why = "a trigger is CHANNEL>LEVEL, CHANNEL<LEVEL, alarm, an input or output (in3, out1) or none";
            return std::nullopt;
        }
        t.kind = Trigger::Change;
        t.channel = channel;
        return t;
    }
    const auto channel = FindChannel(expr.substr(0, op));
    if (!channel) {
        *why = "unknown trigger channel " + expr.substr(0, op);
        return std::nullopt;
    }
    if (!ParseNumber(expr.substr(op + 1), &t.level)) {
        *why = "bad trigger level " + expr.substr(op + 1);
        return std::nullopt;
    }
    t.kind = expr[op] == '>' ? Trigger::Above : Trigger::Below;
    t.channel = channel;
    return t;
}

// Above and Below print their level through NumberText; any kind not listed prints "none".
std::string TriggerText(const Trigger& trigger) {
    switch (trigger.kind) {
    case Trigger::Above:
        return trigger.channel->name + ">" + NumberText(trigger.level);
    case Trigger::Below:
        return trigger.channel->name + "<" + NumberText(trigger.level);
    case Trigger::Change:
        return trigger.channel->name;
    case Trigger::Alarm:
        return "alarm";
    case Trigger::LeaveZero:
        return trigger.channel->name + "!=0";
    default:
        return "none";
    }
}

// Level tests compare as doubles, Change compares the integers. With level 50, Above fires on
// 50→51 and 49→60 but not on 51→52, so a channel that stays above fires only once. None fires on
// any pair.
bool Fires(const Trigger& trigger, int64_t before, int64_t now) {
    const double b = static_cast<double>(before), n = static_cast<double>(now);
    switch (trigger.kind) {
    case Trigger::None:
        return true;
    case Trigger::Above:
        return b <= trigger.level && n > trigger.level;
    case Trigger::Below:
        return b >= trigger.level && n < trigger.level;
    case Trigger::Change:
        return before != now;
    case Trigger::Alarm:
    case Trigger::LeaveZero:
        return before == 0 && now != 0;
    }
    return false;
}

// Sample i must exist; the index of time zero is clamped to the last sample. With time zero at
// 1,000,000 µs, a sample at 998,500 µs reads -1.5 ms.
double CaptureData::TimeMs(size_t i) const {
    if (samples.empty()) return 0;
    return static_cast<double>(samples[i].timeUs - samples[std::min(zero, samples.size() - 1)].timeUs) /
           1000.0;
}

// Example: 2 s with preFraction 0.25 gives m_preUs 500,000 and m_postUs 1,500,000. A fraction of
// 1.5 is clamped to 0.9, and a None trigger puts the whole window after time zero.
Capture::Capture(const Trigger& trigger, const Span& span, double lengthSeconds, double preFraction)
    : m_trigger(trigger) {
    const double pre = trigger.kind == Trigger::None ? 0.0 : std::clamp(preFraction, 0.0, 0.9);
    const auto lengthUs = static_cast<int64_t>(std::llround(lengthSeconds * 1e6));
    m_preUs = static_cast<int64_t>(std::llround(lengthSeconds * pre * 1e6));
    m_postUs = lengthUs - m_preUs;
    m_data.span = span;
}

// With no channel (a None trigger) the value is 0 and words is not read.
int64_t Capture::TriggerValue(const int32_t* words) const {
    return m_trigger.channel ? ChannelValue(*m_trigger.channel, m_data.span, words) : 0;
}

// words must hold span.count values; each sample copies them.
Capture::State Capture::Add(int64_t timeUs, const int32_t* words) {
    if (m_state == Done) return m_state;
    auto push = [&] {
        m_data.samples.push_back({timeUs, std::vector<int32_t>(words, words + m_data.span.count)});
    };
    // While armed the ring holds the samples of the pre-trigger time before the newest one.
    auto prune = [&] {
        // Drops the samples at or before timeUs - m_preUs. With 500 ms before the trigger and a
        // new sample at 10.0 s, those at 9.5 s and earlier go before the new one is pushed.
        size_t drop = 0;
        while (drop < m_data.samples.size() && m_data.samples[drop].timeUs <= timeUs - m_preUs)
            ++drop;
        m_data.samples.erase(m_data.samples.begin(), m_data.samples.begin() + static_cast<long>(drop));
    };
    switch (m_state) {
    case Filling:
        // With no trigger the first sample is time zero, and a zero-length window is Done at once.
        if (m_trigger.kind == Trigger::None) {
            m_zeroUs = timeUs;
            m_data.zero = 0;
            m_state = Triggered;
            push();
            if (m_postUs <= 0) m_state = Done;
            return m_state;
        }
        if (m_data.samples.empty()) m_firstUs = timeUs;
        push();
        // Kept so the first armed sample has a value to compare with; crossings while filling are
        // never tested.
        m_lastTriggerValue = TriggerValue(words);
        // Armed once the ring covers the whole time before a trigger: a crossing is then always
        // preceded by its full pre-trigger part.
        if (timeUs - m_firstUs >= m_preUs) m_state = Armed;
        return m_state;
    case Armed: {
        const int64_t value = TriggerValue(words);
        // The value is compared with the sample just before this one. The ring is pruned before
        // the push, so time zero is the last index.
        const bool fired = m_lastTriggerValue && Fires(m_trigger, *m_lastTriggerValue, value);
        m_lastTriggerValue = value;
        prune();
        push();
        if (fired) {
            m_zeroUs = timeUs;
            m_data.zero = m_data.samples.size() - 1;
            // With no time after the trigger, the crossing sample ends the capture.
            m_state = m_postUs > 0 ? Triggered : Done;
        }
        return m_state;
    }
    case Triggered:
        // The sample that reaches m_postUs is not kept. With 1.5 s after the trigger and time zero
        // at 10 s, a sample at 11.5 s ends the capture without being pushed.
        if (timeUs - m_zeroUs >= m_postUs)
            m_state = Done;
        else
            push();
        return m_state;
    case Done:
        break;
    }
    return m_state;
}

SpacingStats MeasureSpacing(const CaptureData& data) {
    SpacingStats s;
    const auto& v = data.samples;
    // Fewer than two samples leave every figure at 0.
    if (v.size() < 2) return s;
    std::vector<double> gaps;
    gaps.reserve(v.size() - 1);
    for (size_t i = 1; i < v.size(); ++i)
        gaps.push_back(static_cast<double>(v[i].timeUs - v[i - 1].timeUs) / 1000.0);
    // Gaps per second over the whole capture: 101 samples over 2 s give 50 per second.
    s.ratePerSecond =
        static_cast<double>(v.size() - 1) / (static_cast<double>(v.back().timeUs - v.front().timeUs) / 1e6);
    std::sort(gaps.begin(), gaps.end());
    s.medianMs =
        gaps.size() % 2 ? gaps[gaps.size() / 2] : (gaps[gaps.size() / 2 - 1] + gaps[gaps.size() / 2]) / 2;
    // The nearest-rank 99th percentile.
    const size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(gaps.size())));
    // With fewer than 100 gaps the rank is the gap count, so p99 equals the largest gap; for 50
    // gaps, ceil(49.5) = 50.
    s.p99Ms = gaps[std::max<size_t>(rank, 1) - 1];
    s.maxMs = gaps.back();
    return s;
}

StepMetrics ComputeStepMetrics(const CaptureData& data, const Channel& channel, double command) {
    StepMetrics m;
    const size_t n = data.samples.size();
    // At least five samples from time zero on are needed, else valid stays false.
    if (n < data.zero + 5) return m;
    auto value = [&](size_t i) {
        return static_cast<double>(ChannelValue(channel, data.span, data.samples[i].words.data()));
    };
    const size_t after = n - data.zero;
    // Example: n 100 and zero 20 give 80 samples after zero, a tail of 16, and the mean of samples
    // 84..99.
    const size_t tail = std::max<size_t>(1, after / 5);
    double sum = 0;
    for (size_t i = n - tail; i < n; ++i)
        sum += value(i);
    m.finalValue = sum / static_cast<double>(tail);
    // A final value near zero leaves valid false.
    if (std::abs(m.finalValue) < 1e-9) return m;
    // Measured in the direction of the step, so a step to the left reads like one to the right.
    const double sign = m.finalValue > 0 ? 1.0 : -1.0;
    const double goal = std::abs(m.finalValue);
    std::optional<size_t> at10, at90;
    size_t peak = data.zero;
    std::optional<size_t> lastOutside;
    for (size_t i = data.zero; i < n; ++i) {
        const double y = sign * value(i);
        if (!at10 && y >= 0.1 * goal) at10 = i;
        if (!at90 && y >= 0.9 * goal) at90 = i;
        if (y > sign * value(peak)) peak = i;
        // With a goal of 1000, any sample outside 980..1020 moves lastOutside.
        if (std::abs(y - goal) > 0.02 * goal) lastOutside = i;
    }
    // If the response never reaches 10 % or 90 % of the goal, valid stays false.
    if (!at10 || !at90) return m;
    m.rise10 = *at10;
    m.rise90 = *at90;
    m.riseMs = data.TimeMs(*at90) - data.TimeMs(*at10);
    m.peak = peak;
    m.overshootPct = std::max(0.0, (sign * value(peak) - goal) / goal * 100.0);
    // settle is the sample after the last one outside the band, or time zero when none was
    // outside. When the last sample itself is outside, settle equals n and settleMs stays -1.
    m.settle = lastOutside ? *lastOutside + 1 : data.zero;
    m.settleMs = m.settle < n ? data.TimeMs(m.settle) : -1;
    // Uses the signed final value, so a step to the left is compared with a negative command.
    m.steadyError = command - m.finalValue;
    m.valid = true;
    return m;
}

// Values are printed as raw integers from ChannelValue. That call indexes the words unchecked, so
// the channels must lie within data.span, as SpanCovers tests.
std::string CaptureCsv(const CaptureData& data, const std::vector<Channel>& channels) {
    std::string out = "t_ms";
    for (const Channel& c : channels)
        out += "," + c.name;
    out += "\n";
    char number[48];
    for (size_t i = 0; i < data.samples.size(); ++i) {
        std::snprintf(number, sizeof number, "%.3f", data.TimeMs(i));
        out += number;
        for (const Channel& c : channels)
            out += "," + std::to_string(ChannelValue(c, data.span, data.samples[i].words.data()));
        out += "\n";
    }
    return out;
}

} // namespace trace
