// The curves of a capture on a chart: one curve per channel against the time from the trigger,
// one value axis per unit (alternating sides), an earlier capture laid over it in dashed lines,
// and a step test's figures marked on the speed curve. The trace window shows it; the journal
// window shows a kept capture the same way and writes it as a PNG file.
#pragma once

#include <QSize>
#include <QString>
#include <optional>
#include <vector>

#include "trace/TraceCapture.h"

class QChart;
class QValueAxis;

// One capture as the windows show it: the channels, the samples and what was set at the time.
struct ShownCapture {
    std::vector<trace::Channel> channels;
    trace::CaptureData data;
    QString parameters; // "PA-5=150 PA-6=75 ..." of a step test, empty otherwise
    std::optional<trace::StepMetrics> step;
};

// The step figures of a step test's samples: the speed towards the last speed command. None when
// the capture lacks either channel or holds no sample.
std::optional<trace::StepMetrics> StepOfCapture(const std::vector<trace::Channel>& channels,
                                                const trace::CaptureData& data);

struct CaptureAxes {
    QValueAxis* time = nullptr;
    QValueAxis* firstValue = nullptr; // the first unit's axis (the cursors' lines use it)
};

// Clears the chart (its series and axes deleted) and draws shown, with overlay beneath it when
// given. Each axis spans its curves with a margin. Returns the axes made (none when shown is
// empty of channels).
CaptureAxes DrawCaptures(QChart* chart, const ShownCapture& shown, const ShownCapture* overlay = nullptr);

// Draws the capture with the title on a white image of size and writes it as PNG; false when the
// file cannot be written.
bool SaveCapturePng(const ShownCapture& shown, const QString& title, const QString& path,
                    QSize size = QSize(1200, 700));
