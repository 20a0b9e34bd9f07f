// The commissioning report (PDF).
#include "journal/Journal.h"
#include "journal/JournalInternal.h"

namespace journal {

bool Journal::WriteReport(const QString& pdfPath, const ReportOptions& options) {
    (void)pdfPath;
    (void)options;
    detail::SetError(QStringLiteral("the report is not written yet"));
    return false;
}

} // namespace journal
