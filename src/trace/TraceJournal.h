// Captures kept in the commissioning journal's file, in a table of their own (trace_captures):
// when and where, the channels, the trigger, pre-trigger and length, the drive's parameters at the
// time, and the samples as one compressed blob. The journal's other tables are left as they are.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "trace/TraceCapture.h"

namespace trace {

struct StoredCapture {
    qint64 id = 0;
    qint64 timeUtcMs = 0;
    QString link; // the device or gateway
    int slave = 1;
    std::vector<Channel> channels;
    QString trigger; // as the tool writes it: "speed>50", "none", "speed_cmd!=0"
    double preFraction = 0;
    double lengthSeconds = 0;
    QString parameters;       // "PA-5=150 PA-6=75 ..." of a step test, else empty
    QString figures;          // "rise_ms=... overshoot_pct=..." of a step test, else empty
    bool endedEarly = false;  // the trace ended before the window was full (link failure, stop)
    double ratePerSecond = 0; // the achieved rate (listed without the samples; 0: not known)
    // False when a value of the row as read back cannot be taken as what was written (a damaged
    // or foreign row): the list shows it as such.
    bool readable = true;
    CaptureData data;
};

// How long a caller that must not be held up waits for a journal locked by another connection
// (the same short wait as the journal's write records).
constexpr int kCaptureBusyMs = 250;
// How long the tool waits.
constexpr int kCaptureDefaultBusyMs = 5000;

// Adds the capture to the journal file at path (its table created when missing); its id, or 0
// with *why set. busyMs: how long to wait for another connection holding the file locked; when
// that is why it failed, *busy (if given) is set.
qint64 RecordCapture(const QString& path, const StoredCapture& capture, QString* why,
                     int busyMs = kCaptureDefaultBusyMs, bool* busy = nullptr);
// Every capture, newest first, without its samples (data holds only the span).
std::vector<StoredCapture> ListCaptures(const QString& path, QString* why);
// A page of the same list: at most limit rows after skipping offset (limit < 0: all).
std::vector<StoredCapture> ListCapturePage(const QString& path, int offset, int limit, QString* why);
// One capture with its samples; none when it is missing or its blob cannot be read.
std::optional<StoredCapture> LoadCapture(const QString& path, qint64 id, QString* why);

// The samples as stored: the span, the zero index and every sample's time and words, compressed.
QByteArray EncodeSamples(const CaptureData& data);
bool DecodeSamples(const QByteArray& blob, CaptureData* data);

} // namespace trace
