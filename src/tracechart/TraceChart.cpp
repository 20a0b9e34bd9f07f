#include "tracechart/TraceChart.h"

#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QScatterSeries>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <map>
#include <string>

using namespace trace;

namespace {

bool Has(const std::vector<Channel>& channels, const char* name) {
    return std::any_of(channels.begin(), channels.end(), [&](const Channel& c) { return c.name == name; });
}

} // namespace

std::optional<StepMetrics> StepOfCapture(const std::vector<Channel>& channels, const CaptureData& data) {
    if (data.samples.empty() || !Has(channels, "speed") || !Has(channels, "speed_cmd")) return std::nullopt;
    const Channel command = *FindChannel("speed_cmd");
    const Channel speed = *FindChannel("speed");
    if (!SpanCovers(data.span, {command, speed})) return std::nullopt;
    const double commanded =
        static_cast<double>(ChannelValue(command, data.span, data.samples.back().words.data()));
    return ComputeStepMetrics(data, speed, commanded);
}

CaptureAxes DrawCaptures(QChart* chart, const ShownCapture& shown, const ShownCapture* overlay) {
    chart->removeAllSeries();
    // A removed axis is handed back to its caller: deleted here, or every capture shown would
    // leave its axes behind.
    for (QAbstractAxis* axis : chart->axes()) {
        chart->removeAxis(axis);
        delete axis;
    }
    CaptureAxes made;
    if (shown.channels.empty()) return made;
    auto* time = new QValueAxis;
    time->setTitleText(QStringLiteral("时间 (ms)"));
    chart->addAxis(time, Qt::AlignBottom);
    made.time = time;
    // One axis per unit, alternating sides.
    std::map<std::string, QValueAxis*> axes;
    std::map<QValueAxis*, std::pair<double, double>> ranges; // lowest and highest value on each axis
    double firstMs = 0, lastMs = 0;
    auto extend = [&](QValueAxis* axis, double v) {
        auto [it, fresh] = ranges.try_emplace(axis, v, v);
        if (!fresh) it->second = {std::min(it->second.first, v), std::max(it->second.second, v)};
    };
    auto axisFor = [&](const Channel& c) {
        const std::string unit = c.bit >= 0 ? "bit" : c.unit;
        auto& axis = axes[unit];
        if (!axis) {
            axis = new QValueAxis;
            axis->setTitleText(unit.empty() ? QStringLiteral("数值") : QString::fromStdString(unit));
            chart->addAxis(axis, axes.size() % 2 ? Qt::AlignLeft : Qt::AlignRight);
            if (!made.firstValue) made.firstValue = axis;
        }
        return axis;
    };
    auto addCurves = [&](const ShownCapture& capture, bool earlier) {
        // A capture whose span does not hold its channels (never one this program made) draws
        // nothing rather than reading past its samples.
        if (!SpanCovers(capture.data.span, capture.channels)) return;
        for (const Channel& c : capture.channels) {
            auto* series = new QLineSeries;
            series->setName(QString::fromUtf8(c.label) + (earlier ? QStringLiteral("（上次）") : QString()));
            QValueAxis* axis = axisFor(c);
            QList<QPointF> points;
            points.reserve(static_cast<qsizetype>(capture.data.samples.size()));
            for (size_t i = 0; i < capture.data.samples.size(); ++i) {
                const double t = capture.data.TimeMs(i);
                const auto v = static_cast<double>(
                    ChannelValue(c, capture.data.span, capture.data.samples[i].words.data()));
                points.append({t, v});
                extend(axis, v);
                firstMs = std::min(firstMs, t);
                lastMs = std::max(lastMs, t);
            }
            series->replace(points);
            chart->addSeries(series);
            if (earlier) {
                QPen pen = series->pen();
                pen.setStyle(Qt::DashLine);
                series->setPen(pen);
            }
            series->attachAxis(time);
            series->attachAxis(axis);
        }
    };
    if (overlay) addCurves(*overlay, true);
    addCurves(shown, false);
    // The step figures' samples, marked on the speed curve.
    const auto speed = FindChannel("speed");
    if (shown.step && shown.step->valid && SpanCovers(shown.data.span, {*speed})) {
        const StepMetrics& m = *shown.step;
        auto* marks = new QScatterSeries;
        marks->setName(QStringLiteral("阶跃指标取样点"));
        marks->setMarkerSize(9);
        for (size_t i : {m.rise10, m.rise90, m.peak, m.settle})
            if (i < shown.data.samples.size())
                marks->append(shown.data.TimeMs(i),
                              static_cast<double>(
                                  ChannelValue(*speed, shown.data.span, shown.data.samples[i].words.data())));
        chart->addSeries(marks);
        marks->attachAxis(time);
        marks->attachAxis(axisFor(*speed));
    }
    // Every curve whole: each axis spans its values with a margin, the time axis the captures.
    for (auto& [axis, range] : ranges) {
        const double margin = std::max(1.0, (range.second - range.first) * 0.05);
        axis->setRange(range.first - margin, range.second + margin);
    }
    time->setRange(firstMs, std::max(lastMs, firstMs + 1));
    return made;
}

bool SaveCapturePng(const ShownCapture& shown, const QString& title, const QString& path, QSize size) {
    // A view of its own that is laid out but never put on the screen: the chart places its axes,
    // labels and legend on the view's layout pass, which a bare scene would not run.
    auto* chart = new QChart;
    chart->setTitle(title);
    chart->legend()->setAlignment(Qt::AlignBottom);
    chart->setBackgroundRoundness(0);
    QChartView view(chart);
    view.setRenderHint(QPainter::Antialiasing);
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.resize(size);
    DrawCaptures(chart, shown);
    view.show();
    QCoreApplication::sendPostedEvents();
    const QImage image = view.grab().toImage();
    view.hide();
    return image.save(path, "PNG");
}
