// The commissioning report of `melsa-cli report` lives in a module of its own (melsa-cli-report,
// a shared library beside the update library), loaded only by that command: laying out text
// needs Qt Gui and its fonts, and linking them into the tool would make every other command load
// them at start.
#pragma once

#include <string>

class QCoreApplication;

// The names and types of the module's two entry points.
extern "C" {
// Creates the application object the report needs (a QGuiApplication on the offscreen platform).
using MelsaReportApplicationFn = QCoreApplication* (*)(int* argc, char** argv);
// Writes the report of the journal at journalPath to pdfPath, covering changes and alarms from
// fromUtcMs on; 1 when written, else 0 with the cause in error (UTF-8, cut to errorSize).
using MelsaReportWriteFn = int (*)(const char* journalPath, const char* pdfPath, long long fromUtcMs,
                                   char* error, int errorSize);
}
#define MELSA_REPORT_APPLICATION "melsa_report_application"
#define MELSA_REPORT_WRITE "melsa_report_write"

// The loaded module's entry points, or null ones with *why when it cannot be loaded.
struct ReportModule {
    MelsaReportApplicationFn application = nullptr;
    MelsaReportWriteFn write = nullptr;
};
const ReportModule& LoadReportModule(std::string* why);
