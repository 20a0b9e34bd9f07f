/*
 * Loads the report module on the first call and hands back its two entry points. Statics keep the
 * result and the load error, so later calls neither load again nor retry a failure.
 */
#include <QLibrary>
#include <QString>

#include "ReportModule.h"
#include "platform/AppPaths.h"

const ReportModule& LoadReportModule(std::string* why) {
    static ReportModule module;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        tried = true;
        // Kept loaded until the process ends: the application object it made lives that long.
        static QLibrary library;
        library.setFileName(QString::fromStdString(AppFoldersOfThisProgram().updateLibrary) +
                            QStringLiteral("/melsa-cli-report"));
        if (library.load()) {
            module.application =
                reinterpret_cast<MelsaReportApplicationFn>(library.resolve(MELSA_REPORT_APPLICATION));
            module.write = reinterpret_cast<MelsaReportWriteFn>(library.resolve(MELSA_REPORT_WRITE));
        }
        // A missing symbol resets the whole struct, so callers see both pointers null together and
        // never only one usable one.
        if (!module.application || !module.write) {
            failure = library.errorString().toStdString();
            module = ReportModule{};
        }
    }
    if (why) *why = failure;
    return module;
}
