// The module that writes the commissioning report for melsa-cli (see ../ReportModule.h).
#include <QByteArray>
#include <QGuiApplication>
#include <QString>

#include <algorithm>
#include <cstring>

#include "../ReportModule.h"
#include "journal/Journal.h"

#if defined(_WIN32)
#define MELSA_REPORT_EXPORT __declspec(dllexport)
#else
#define MELSA_REPORT_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

MELSA_REPORT_EXPORT QCoreApplication* melsa_report_application(int* argc, char** argv) {
    // Without a display the report still lays out its text: the offscreen platform has the fonts.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QGuiApplication(*argc, argv);
}

MELSA_REPORT_EXPORT int melsa_report_write(const char* journalPath, const char* pdfPath, long long fromUtcMs,
                                           char* error, int errorSize) {
    journal::Journal j(QString::fromUtf8(journalPath), journal::Journal::Access::ReadOnly);
    journal::ReportOptions options;
    options.fromUtcMs = fromUtcMs;
    if (j.WriteReport(QString::fromUtf8(pdfPath), options)) return 1;
    if (error && errorSize > 0) {
        const QByteArray why = j.LastError().toUtf8();
        const size_t n = std::min(static_cast<size_t>(why.size()), static_cast<size_t>(errorSize - 1));
        std::memcpy(error, why.constData(), n);
        error[n] = '\0';
    }
    return 0;
}

} // extern "C"
