// One triggered capture, fed sample by sample: a ring of the samples before the trigger kept while
// armed, the trigger's test between each sample and the one before it, and the samples after it
// until the window is full. Pure: the link loop (TraceRun.h) and the tests feed it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "trace/TraceChannels.h"

namespace trace {

// What starts a capture.
struct Trigger {
    enum Kind {
        None,      // at once: the first sample is time zero
        Above,     // the channel crosses the level upwards: before <= level < now
        Below,     // the channel crosses the level downwards: before >= level > now
        Change,    // the channel (an input or output terminal) changes
        Alarm,     // the alarm word becomes non-zero
        LeaveZero, // the channel leaves zero (the step test: the speed command)
    };
    Kind kind = None;
    std::optional<Channel> channel; // every kind but None
    double level = 0;               // Above, Below
};

// "speed>50", "speed<-50", "alarm", "in3", "out1", "none": the trigger, or none with *why.
std::optional<Trigger> ParseTrigger(const std::string& expr, std::string* why);
// The text ParseTrigger takes for it.
std::string TriggerText(const Trigger& trigger);
// Whether the trigger fires between two successive values of its channel.
bool Fires(const Trigger& trigger, int64_t before, int64_t now);

// One reply of the span: its receive time (the PC's monotonic clock, microseconds) and its words.
struct Sample {
    int64_t timeUs = 0;
    std::vector<int32_t> words;
};

// A capture as it is kept: the span, the samples in time order and which of them is time zero
// (the first sample past the trigger).
struct CaptureData {
    Span span;
    std::vector<Sample> samples;
    size_t zero = 0;
    // The time of sample i relative to time zero, in milliseconds.
    double TimeMs(size_t i) const;
};

class Capture {
  public:
    enum State { Filling, Armed, Triggered, Done };

    // length: the whole window in seconds; pre: its part before the trigger, 0..0.9. With no
    // trigger the capture starts at once and pre is ignored.
    Capture(const Trigger& trigger, const Span& span, double lengthSeconds, double preFraction);

    // Feeds the next sample (the span's words, in time order). Returns the state after it.
    State Add(int64_t timeUs, const int32_t* words);
    State GetState() const { return m_state; }
    // The samples so far: while filling or armed the ring, then the capture.
    const CaptureData& Data() const { return m_data; }
    // Takes the capture (the samples so far when it did not complete).
    CaptureData Take() { return std::move(m_data); }

  private:
    int64_t TriggerValue(const int32_t* words) const;

    Trigger m_trigger;
    int64_t m_preUs = 0;
    int64_t m_postUs = 0;
    State m_state = Filling;
    CaptureData m_data;
    int64_t m_firstUs = 0;
    int64_t m_zeroUs = 0;
    std::optional<int64_t> m_lastTriggerValue;
};

// The sample spacing of a capture: the achieved rate and the jitter of the spacing.
struct SpacingStats {
    double ratePerSecond = 0;
    double medianMs = 0;
    double p99Ms = 0;
    double maxMs = 0;
};
SpacingStats MeasureSpacing(const CaptureData& data);

// The step response of channel after time zero, towards command (the speed command's final value
// or the jog speed): each figure with the sample it was read from, so the window can mark it.
struct StepMetrics {
    double finalValue = 0; // the mean of the last fifth of the samples after time zero
    double riseMs = -1;    // from the first sample at 10 % of the final value to the first at 90 %
    size_t rise10 = 0, rise90 = 0;
    double overshootPct = 0; // how far the peak passes the final value, in percent of it
    size_t peak = 0;
    double settleMs = -1; // from time zero to the first sample from which on every sample stays within 2 %
    size_t settle = 0;
    double steadyError = 0; // command minus the final value
    bool valid = false;     // false when the response never left zero
};
StepMetrics ComputeStepMetrics(const CaptureData& data, const Channel& channel, double command);

// The capture as CSV: "t_ms," and the channel names, then one line per sample (t_ms relative to
// time zero, negative before it, three decimals).
std::string CaptureCsv(const CaptureData& data, const std::vector<Channel>& channels);

} // namespace trace
