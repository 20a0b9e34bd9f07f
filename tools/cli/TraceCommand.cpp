/*
 * Runs the trace command, which captures drive channels around a trigger and can run a jog step
 * test, and the traces command, which lists or exports the captures stored in the journal.
 * RunTraceCommand checks the options and builds a TraceRequest, then opens the link. For a step
 * test it reads and checks the drive's parameters. It then hands control to RunTrace with two
 * hooks: armed starts the jog and captured keeps the data. Afterwards it stops any jog it started,
 * prints rate statistics, writes the CSV, stores the capture through CaptureKeeper, and maps the
 * trace's end to an exit code.
 */
#include "TraceCommand.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>

#include "link/SerialLink.h"
#include "link/TcpTransport.h"
#include "drive/Transactions.h"
#include "link/WriteSource.h"
#include "platform/NumberText.h"
#include "trace/TraceJournal.h"
#include "trace/TraceKeeper.h"
#include "trace/TraceRun.h"

#include <QCoreApplication>
#include <QDateTime>

#include "journal/Journal.h"

using namespace trace;

// The limits stated here are the ones RunTraceCommand enforces: length 0.2 to 60 s, pre 0 to 90
// percent, and a default time-out of LENGTH + 10.
const char* const kTraceHelp =
    R"(  trace --channels LIST --length SECONDS [--trigger EXPR] [--pre PERCENT] [--csv FILE]
        [--timeout SECONDS] [--step left|right --yes]
                             reads only the registers that cover the channels, back to back,
                             and captures LENGTH seconds (0.2 to 60) around the trigger, PERCENT
                             (0 to 90) of them before it. Channels: speed position position_cmd
                             deviation torque current mode temperature speed_cmd torque_cmd rotor
                             inputs outputs encoder bus_voltage alarm in0..in7 out0..out7.
                             EXPR: CHANNEL>LEVEL, CHANNEL<LEVEL (crossing), alarm (becomes
                             non-zero), in3 / out1 (changes) or none (default: at once). The CSV
                             ("-": standard output) has t_ms (relative to the trigger) and the
                             channels. Standard error: "samples=N rate=R/s registers=FIRST+COUNT
                             wire=W/s". --step jogs the motor (speed mode with PA-22=5 needed),
                             triggers on the speed command leaving zero, stops the jog after the
                             capture and prints "rise_ms= overshoot_pct= settle_ms=
                             steady_error=". Exit 1 when the link fails (what was captured is
                             kept) or no trigger came within the time-out (default LENGTH + 10).
                             Every capture is kept in the journal ("capture=ID" on standard error;
                             while another program holds it locked, beside it until it is free)
  traces [--csv ID FILE]     lists the captures in the journal, newest first: "ID TIME LINK
                             ADDRESS channels= trigger= pre= length= samples=" and a step test's
                             parameters and figures; --csv writes capture ID as trace writes it
)";

namespace {

constexpr int kOk = 0, kFailed = 1, kBadInput = 2;
constexpr int kForcedInputsRegister = 0x111; // P3-17
// Bits of the forced-inputs register that jog forward and backward. The step test sets one of
// them, and clears both to stop.
constexpr int32_t kJogPositive = 0x20, kJogNegative = 0x40;

int Bad(const std::string& message) {
    std::cerr << "melsa-cli: " << message << "\n(see melsa-cli --help)\n";
    return kBadInput;
}

// Accepts only text that parses completely to a finite number: "1.5" passes, "1.5s" and "inf" do
// not. Also used for the --pre percentage.
bool ParseSeconds(const std::string& text, double* out) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Formats with a fixed number of decimals, e.g. Fixed(12.345, 1) gives "12.3".
std::string Fixed(double v, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// "-" goes to standard output. Otherwise the file is replaced, and the stream state after close
// reports a failure to open or to write.
bool WriteCsv(const std::string& path, const std::string& text) {
    if (path == "-") {
        std::cout << text << std::flush;
        return true;
    }
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    return static_cast<bool>(f);
}

// A step test's parameters, read from the drive before it moves.
struct StepParameters {
    // Each field holds one register read by ReadStepParameters. forcedInputs is kept so the jog
    // and stop values can preserve its other bits.
    int32_t gain = 0, integral = 0, accel = 0, decel = 0, inertia = 0, jogSpeed = 0, speedSource = 0;
    int32_t forcedInputs = 0, mode = 0;
};

// Reads the nine registers one at a time in the listed order and returns the first failure. Fields
// after the failing one stay at 0.
LinkFailure ReadStepParameters(StepParameters* p) {
    struct Item {
        int reg;
        int32_t* into;
    } items[] = {{5, &p->gain},         {6, &p->integral},
                 {40, &p->accel},       {41, &p->decel},
                 {63, &p->inertia},     {21, &p->jogSpeed},
                 {22, &p->speedSource}, {kForcedInputsRegister, &p->forcedInputs},
                 {0x1009, &p->mode}};
    for (const Item& item : items)
        if (LinkFailure f = TryReadRegisters(item.reg, 1, item.into); !f.Ok()) return f;
    return {};
}

} // namespace

int RunTraceCommand(const std::vector<std::string>& args, const TraceCommandLink& link) {
    TraceRequest request;
    std::optional<double> length, timeout, pre;
    std::string channels, triggerText, csvPath, step;
    bool yes = false;
    // Every option except --yes takes a value. When such an option is last, a word starting with
    // -- is told it needs a value, and any other word is called unexpected.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        double v = 0;
        if (a == "--yes") {
            yes = true;
        } else if (!hasValue) {
            return Bad(a.rfind("--", 0) == 0 ? a + " needs a value" : "unexpected trace argument " + a);
        } else if (a == "--channels") {
            channels = args[++i];
        } else if (a == "--trigger") {
            triggerText = args[++i];
        } else if (a == "--csv") {
            csvPath = args[++i];
        } else if (a == "--step") {
            step = args[++i];
            if (step != "left" && step != "right") return Bad("--step takes left or right");
        } else if (a == "--length" || a == "--pre" || a == "--timeout") {
            if (!ParseSeconds(args[++i], &v)) return Bad("bad value for " + a + ": " + args[i]);
            (a == "--length" ? length : a == "--pre" ? pre : timeout) = v;
        } else {
            return Bad("unknown trace option " + a);
        }
    }
    if (channels.empty()) return Bad("trace needs --channels");
    // All range checks are inclusive: --length 60 passes and 60.1 fails. --pre is in percent, so
    // 90 is its top.
    if (!length || *length < 0.2 || *length > 60) return Bad("trace needs --length of 0.2 to 60 seconds");
    if (pre && (*pre < 0 || *pre > 90)) return Bad("--pre takes 0 to 90 percent");
    if (timeout && *timeout <= 0) return Bad("--timeout takes a number of seconds above 0");
    std::string bad;
    // ParseChannelList puts the offending name in bad, for an unknown channel and for a repeated
    // one alike.
    if (!ParseChannelList(channels, &request.channels, &bad))
        return Bad("unknown or repeated channel '" + bad + "'");
    if (!step.empty()) {
        if (!yes) return Bad("the step test moves the motor; add --yes to confirm");
        if (!triggerText.empty())
            return Bad("the step test triggers on the speed command; leave out --trigger");
        // The step figures need speed and speed_cmd, so either one left out of --channels is
        // appended to the request.
        for (const char* needed : {"speed", "speed_cmd"})
            if (!FindChannel(needed) || std::none_of(request.channels.begin(), request.channels.end(),
                                                     [&](const Channel& c) { return c.name == needed; }))
                request.channels.push_back(*FindChannel(needed));
        // The step test supplies its own trigger, speed_cmd leaving zero, and defaults the
        // pre-trigger share to 10 percent.
        request.trigger.kind = Trigger::LeaveZero;
        request.trigger.channel = FindChannel("speed_cmd");
        if (!pre) pre = 10;
    } else if (!triggerText.empty()) {
        std::string why;
        const auto trigger = ParseTrigger(triggerText, &why);
        if (!trigger) return Bad(why);
        request.trigger = *trigger;
    } else if (yes) {
        return Bad("--yes belongs to --step");
    }
    request.lengthSeconds = *length;
    // Converts percent to a fraction: --pre 25 gives 0.25, and no --pre gives 0.
    request.preFraction = pre.value_or(0) / 100.0;
    // Without --timeout the trigger wait is the length plus 10 seconds, e.g. 12 s for --length 2.
    request.triggerTimeoutSeconds = timeout.value_or(*length + 10);

    // A non-zero result from open is itself the exit code and is returned unchanged.
    if (const int rc = link.open()) return rc;
    const Span span = RequestSpan(request);
    const double wire = WireReadsPerSecond(g_SerialSettings.BO, g_SerialSettings.PARITY,
                                           g_SerialSettings.DATA, g_SerialSettings.STB, span.count);
    if (ActiveLinkTiming() == LinkTiming::Fixed && ActiveLinkFraming() == LinkFraming::Rtu)
        std::cerr << "melsa-cli: note: the fixed timing waits 100 ms after every request, which limits "
                     "the rate to under 10 reads a second; --timing reply (TIMING=1) reads back to back\n";

    StepParameters params;
    int32_t jogValue = 0;
    bool jogging = false;
    if (!step.empty()) {
        // The parameters are read before anything is written. A failed read or a drive that is not
        // ready returns with the motor untouched; an interruption during the read exits through
        // interruptedExit instead.
        if (const LinkFailure f = ReadStepParameters(&params); !f.Ok()) {
            if (link.interrupted()) return link.interruptedExit();
            std::cerr << "melsa-cli: reading the drive's parameters failed: " << DescribeFailure(f) << "\n";
            return kFailed;
        }
        // Requires speed mode (register 0x1009 reading 1), PA-22 equal to 5, and a non-zero jog
        // speed.
        if (params.mode != 1 || params.speedSource != 5 || params.jogSpeed == 0) {
            std::cerr
                << "melsa-cli: the drive is not ready to jog (it runs in mode " << params.mode
                << ", PA-22=" << params.speedSource << ", PA-21=" << params.jogSpeed
                << "); the step test needs speed mode with PA-22=5 and a jog speed; nothing was moved\n";
            return kFailed;
        }
        std::cerr << "PA-5=" << params.gain << " PA-6=" << params.integral << " PA-40=" << params.accel
                  << " PA-41=" << params.decel << " PA-63=" << params.inertia << " PA-21=" << params.jogSpeed
                  << "\n";
        // Keeps the low byte of the forced inputs with both jog bits cleared, then sets one. For
        // example, 0x1A5 gives 0xA5 for right and 0xC5 for left.
        jogValue = (params.forcedInputs & 0xFF & ~(kJogPositive | kJogNegative)) |
                   (step == "right" ? kJogPositive : kJogNegative);
    }

    std::optional<CaptureData> captured;
    TraceHooks hooks;
    hooks.stopRequested = link.interrupted;
    LinkFailure jogFailure;
    // RunTrace calls this hook. jogging is set before the write, so the stop sequence below runs
    // even when this write fails. jogFailure is what an ArmFailed end reports.
    hooks.armed = [&] {
        if (step.empty()) return true;
        // The jog starts once the ring holds the time before the step.
        jogging = true;
        jogFailure = TryWriteRegister(kForcedInputsRegister, jogValue, WriteSource::ToolCommand);
        return jogFailure.Ok();
    };
    // When this hook never runs, the outcome's partial data is used instead.
    hooks.captured = [&](CaptureData data) { captured = std::move(data); };
    TraceOutcome outcome = RunTrace(request, hooks);
    const std::string linkFailure = outcome.failure;

    bool stopFailed = false;
    if (jogging) {
        // Whatever ended the capture, the jog is stopped; a signal's interrupt is lifted for it.
        g_SerialPort.ClearInterrupt();
        // The same low byte as the jog value with neither jog bit set; 0x1A5 gives 0x85.
        const int32_t stopValue = params.forcedInputs & 0xFF & ~(kJogPositive | kJogNegative);
        stopFailed = true;
        LinkFailure stopFailure;
        // Up to three tries, each reopening the link before writing the stop value. The first
        // successful write ends the loop.
        for (int attempt = 0; attempt < 3 && stopFailed; ++attempt) {
            stopFailure = ReopenLink(16, kForcedInputsRegister, 1);
            if (!stopFailure.Ok()) continue;
            stopFailure = TryWriteRegister(kForcedInputsRegister, stopValue, WriteSource::ToolCommand);
            stopFailed = !stopFailure.Ok();
        }
        if (stopFailed)
            std::cerr << "melsa-cli: THE JOG COULD NOT BE STOPPED: " << DescribeFailure(stopFailure)
                      << "; stop the motor at the drive\n";
        // The interrupt lifted for the stop writes is raised again once they are done.
        if (link.interrupted()) g_SerialPort.Interrupt();
    }

    const CaptureData& data = captured ? *captured : outcome.partial;
    const SpacingStats spacing = MeasureSpacing(data);
    char spanText[32];
    // The span prints as the first register in hexadecimal plus the count: first 0x10 with count 6
    // prints 0x0010+6.
    std::snprintf(spanText, sizeof spanText, "0x%04X+%d", span.first, span.count);
    std::cerr << "samples=" << data.samples.size() << " rate=" << Fixed(spacing.ratePerSecond, 1)
              << "/s registers=" << spanText << " wire=" << Fixed(wire, 1) << "/s\n";
    std::cerr << "spacing_ms median=" << Fixed(spacing.medianMs, 3) << " p99=" << Fixed(spacing.p99Ms, 3)
              << " max=" << Fixed(spacing.maxMs, 3) << " bad_replies=" << outcome.badReplies << "\n";
    // The CSV is written only when there are samples. A failed write returns 1 here, before the
    // capture is stored in the journal.
    if (!csvPath.empty() && !data.samples.empty() && !WriteCsv(csvPath, CaptureCsv(data, request.channels))) {
        std::cerr << "melsa-cli: cannot write " << csvPath << "\n";
        return kFailed;
    }
    // What was captured goes into the journal, step figures and parameters with it.
    std::string figures;
    // Figures come only from a completed step test. The commanded speed is the last sample's
    // speed_cmd, or 0 with no samples, and the speed channel is measured against it. Invalid
    // metrics leave figures empty.
    if (!step.empty() && outcome.end == TraceEnd::Completed) {
        const double commanded = data.samples.empty()
                                     ? 0
                                     : static_cast<double>(ChannelValue(*FindChannel("speed_cmd"), data.span,
                                                                        data.samples.back().words.data()));
        const StepMetrics m = ComputeStepMetrics(data, *FindChannel("speed"), commanded);
        if (m.valid)
            figures = "rise_ms=" + Fixed(m.riseMs, 1) + " overshoot_pct=" + Fixed(m.overshootPct, 1) +
                      " settle_ms=" + (m.settleMs < 0 ? std::string("none") : Fixed(m.settleMs, 1)) +
                      " steady_error=" + Fixed(m.steadyError, 1);
    }
    if (!data.samples.empty()) {
        StoredCapture stored;
        stored.timeUtcMs = QDateTime::currentMSecsSinceEpoch();
        // A link with RTU framing is named by its serial device; otherwise it is named by the
        // gateway text.
        stored.link = QString::fromStdString(
            ActiveLinkFraming() == LinkFraming::Rtu ? g_SerialPort.DeviceName() : GatewayText());
        stored.slave = g_SerialSettings.SLAVE;
        stored.channels = request.channels;
        stored.trigger = QString::fromStdString(TriggerText(request.trigger));
        // With no trigger, the pre-trigger share is stored as 0, whatever --pre said.
        stored.preFraction = request.trigger.kind == Trigger::None ? 0 : request.preFraction;
        stored.lengthSeconds = request.lengthSeconds;
        if (!step.empty())
            stored.parameters = QStringLiteral("PA-5=%1 PA-6=%2 PA-40=%3 PA-41=%4 PA-63=%5 PA-21=%6")
                                    .arg(params.gain)
                                    .arg(params.integral)
                                    .arg(params.accel)
                                    .arg(params.decel)
                                    .arg(params.inertia)
                                    .arg(params.jogSpeed);
        stored.figures = QString::fromStdString(figures);
        // Any end other than Completed, such as a time-out or a link failure, marks the stored
        // capture as ended early.
        stored.endedEarly = outcome.end != TraceEnd::Completed;
        stored.data = data;
        // Qt SQL finds its driver through the application object.
        static int argc = 1;
        static char name[] = "melsa-cli";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) static QCoreApplication app(argc, argv);
        // A journal locked by another program is waited for briefly; the capture then waits
        // beside it, and the next trace or the window records it.
        const CaptureKeeper::Outcome kept = CaptureKeeper(journal::DefaultJournalPath()).Keep(stored);
        // A positive id means the capture was stored. Otherwise waiting means it was set aside
        // beside a locked journal, and any other case carries its reason in why.
        if (kept.id > 0)
            std::cerr << "capture=" << kept.id << " (melsa-cli traces)\n";
        else if (kept.waiting)
            std::cerr << "melsa-cli: the journal is locked by another program; the capture waits beside it ("
                      << kept.pending << " waiting) and goes in when it is free\n";
        else
            std::cerr << "melsa-cli: warning: the capture is not in the journal (" << kept.why.toStdString()
                      << ")\n";
    }
    // An interruption takes precedence over every trace end, success included. It is checked only
    // after any jog is stopped and the capture is kept.
    if (link.interrupted()) return link.interruptedExit();
    switch (outcome.end) {
    case TraceEnd::LinkFailed:
        std::cerr << "melsa-cli: trace failed: " << linkFailure << " (" << data.samples.size()
                  << " samples kept" << (csvPath.empty() ? "" : " in " + csvPath) << ")\n";
        return kFailed;
    case TraceEnd::TimedOut:
        std::cerr << "melsa-cli: no trigger within " << Fixed(request.triggerTimeoutSeconds, 1) << " s\n";
        return kFailed;
    case TraceEnd::ArmFailed:
        std::cerr << "melsa-cli: the jog could not be started: " << DescribeFailure(jogFailure) << "\n";
        return kFailed;
    case TraceEnd::Stopped:
        return kFailed;
    case TraceEnd::Completed:
        break;
    }
    if (!step.empty()) {
        // The step figures are computed again the same way as for the journal, here to print them
        // or to fail when the speed did not follow.
        const Channel speed = *FindChannel("speed");
        const Channel command = *FindChannel("speed_cmd");
        const double commanded =
            data.samples.empty()
                ? 0
                : static_cast<double>(ChannelValue(command, data.span, data.samples.back().words.data()));
        const StepMetrics m = ComputeStepMetrics(data, speed, commanded);
        if (!m.valid) {
            std::cerr << "melsa-cli: the speed did not follow the step; no figures\n";
            return kFailed;
        }
        std::cerr << "rise_ms=" << Fixed(m.riseMs, 1) << " overshoot_pct=" << Fixed(m.overshootPct, 1)
                  << " settle_ms=" << (m.settleMs < 0 ? std::string("none") : Fixed(m.settleMs, 1))
                  << " steady_error=" << Fixed(m.steadyError, 1) << "\n";
    }
    // A jog that could not be stopped makes even a good capture exit 1.
    return stopFailed ? kFailed : kOk;
}

// With no arguments, lists every capture. Otherwise only --csv ID FILE is accepted, where ID is a
// whole number of at least 1 and FILE may be "-" for standard output.
int RunTracesCommand(const std::vector<std::string>& args, const std::string& journalPath) {
    const QString path = QString::fromStdString(journalPath);
    QString why;
    if (args.empty()) {
        const auto captures = ListCaptures(path, &why);
        // A non-empty why is the only failure signal here. An empty list with no why prints
        // nothing and succeeds.
        if (!why.isEmpty()) {
            std::cerr << "melsa-cli: the journal cannot be read: " << why.toStdString() << "\n";
            return kFailed;
        }
        for (const StoredCapture& c : captures) {
            QStringList names;
            for (const Channel& ch : c.channels)
                names << QString::fromStdString(ch.name);
            // pre is stored as a fraction and printed as a whole percent: 0.1 prints pre=10%.
            std::cout << c.id << ' ' << journal::LocalTimeText(c.timeUtcMs).toStdString() << ' '
                      << c.link.toStdString() << ' ' << c.slave
                      << " channels=" << names.join(',').toStdString()
                      << " trigger=" << c.trigger.toStdString() << " pre=" << Fixed(c.preFraction * 100, 0)
                      << "% length=" << Fixed(c.lengthSeconds, 1) << "s samples=" << c.data.samples.size();
            if (!c.parameters.isEmpty()) std::cout << ' ' << c.parameters.toStdString();
            if (!c.figures.isEmpty()) std::cout << ' ' << c.figures.toStdString();
            std::cout << '\n';
        }
        return kOk;
    }
    long long id = 0;
    if (args.size() != 3 || args[0] != "--csv" || !ParseWholeInteger(args[1], &id) || id < 1)
        return Bad("traces takes no arguments, or --csv ID FILE");
    // A failed load gives its reason as text in why and exits 1.
    const auto capture = LoadCapture(path, id, &why);
    if (!capture) {
        std::cerr << "melsa-cli: " << why.toStdString() << "\n";
        return kFailed;
    }
    if (!WriteCsv(args[2], CaptureCsv(capture->data, capture->channels))) {
        std::cerr << "melsa-cli: cannot write " << args[2] << "\n";
        return kFailed;
    }
    return kOk;
}
