/*
 * Sends every message box and file dialog through one responder. When a responder is installed it
 * answers the request; otherwise a modal QMessageBox or QFileDialog is built from the request.
 * MessageBox, GetOpenFileName and GetSaveFileName each pack their arguments into a SeamRequest
 * first, so a responder sees the same request a real dialog would get. MB_ values are split into a
 * button set and an icon, turned into Qt's buttons and icons, and the pressed button is turned
 * back into an ID value. CMessageSeamRecorder is the responder for its lifetime: it logs each
 * request, answers from its queues, and puts the previous responder back when destroyed.
 */
#include "widgets/MessageSeam.h"

#include <QApplication>
#include <QDir>
#include <QStandardPaths>
#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace {

// A function-local static is built on first use. It starts empty, which means real dialogs.
SeamResponder& Responder() {
    static SeamResponder responder;
    return responder;
}

// The low nibble selects the button set and the next nibble the icon: MB_YESNO | MB_ICONQUESTION
// (0x0024) gives set 0x0004 and icon 0x0020.
constexpr int kButtonMask = 0x000F;
constexpr int kIconMask = 0x00F0;

QMessageBox::StandardButtons ButtonsOf(int buttons) {
    switch (buttons & kButtonMask) {
    case MB_OKCANCEL:
        return QMessageBox::Ok | QMessageBox::Cancel;
    case MB_YESNOCANCEL:
        return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    case MB_YESNO:
        return QMessageBox::Yes | QMessageBox::No;
    // MB_OK and any value not listed get a lone OK button.
    default:
        return QMessageBox::Ok;
    }
}

QMessageBox::Icon IconOf(int buttons) {
    switch (buttons & kIconMask) {
    case MB_ICONERROR:
        return QMessageBox::Critical;
    case MB_ICONQUESTION:
        return QMessageBox::Question;
    case MB_ICONWARNING:
        return QMessageBox::Warning;
    case MB_ICONINFORMATION:
        return QMessageBox::Information;
    // Zero or any unlisted icon value shows no icon.
    default:
        return QMessageBox::NoIcon;
    }
}

// exec() returns the pressed standard button. Ok and every value not listed map to IDOK.
int ResultOf(int pressed) {
    switch (pressed) {
    case QMessageBox::Yes:
        return IDYES;
    case QMessageBox::No:
        return IDNO;
    case QMessageBox::Cancel:
        return IDCANCEL;
    default:
        return IDOK;
    }
}

// The file dialog's own filter text: one "label (patterns)" entry per line of the list, with the
// details hidden so the label shows as given.
QString QtFilterOf(const QList<FileFilterEntry>& filters) {
    QStringList entries;
    for (const FileFilterEntry& entry : filters) {
        QString patterns = entry.pattern;
        // Qt separates the patterns of one filter with spaces, so "*.xml;*.txt" becomes "*.xml
        // *.txt". Entries are joined with ";;", e.g. "XML (*.xml);;ALL (*.*)".
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        entries.append(entry.label + QStringLiteral(" (") + patterns + QLatin1Char(')'));
    }
    return entries.join(QStringLiteral(";;"));
}

QString RunFileDialog(QWidget* parent, const SeamRequest& request) {
    QFileDialog dialog(parent, request.caption, request.folder);
    // Saving accepts any typed name, while opening accepts only an existing file.
    dialog.setAcceptMode(request.kind == SeamRequest::kSaveFile ? QFileDialog::AcceptSave
                                                                : QFileDialog::AcceptOpen);
    dialog.setFileMode(request.kind == SeamRequest::kSaveFile ? QFileDialog::AnyFile
                                                              : QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    // Qt's overwrite question is turned off unless the request asks for it.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !request.confirmOverwrite);
    // Without filters, the dialog keeps its own default type list.
    if (!request.filters.isEmpty()) dialog.setNameFilter(QtFilterOf(request.filters));
    // Cancelling, or accepting with nothing selected, yields an empty path.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().front();
}

// A file name from the test's responder when one is set, else from the file dialog.
QString AskFileName(QWidget* parent, const SeamRequest& request) {
    if (Responder()) return Responder()(request).fileName;
    return RunFileDialog(parent, request);
}

} // namespace

QList<FileFilterEntry> ParseFileFilter(const QString& filter) {
    QStringList parts = filter.split(QLatin1Char('|'));
    // Trailing empty parts are dropped so a closing '|' adds no entry. The loop then takes pairs,
    // and a final label without a pattern is ignored: "A|*.a|B" gives one entry.
    while (!parts.isEmpty() && parts.back().isEmpty())
        parts.removeLast();
    QList<FileFilterEntry> entries;
    for (int i = 0; i + 1 < parts.size(); i += 2)
        entries.append({parts[i], parts[i + 1]});
    return entries;
}

SeamResponder SetMessageSeamResponder(SeamResponder responder) {
    // The current responder is moved out before the new one goes in, so a caller can restore it
    // later.
    SeamResponder previous = std::move(Responder());
    Responder() = std::move(responder);
    return previous;
}

int MessageBox(QWidget* parent, const QString& text, const QString& caption, int buttons) {
    // File fields stay empty so a responder sees a plain box request.
    const SeamRequest request{SeamRequest::kMessageBox, text, caption, buttons, {}, {}, false};
    if (Responder()) return Responder()(request).result;

    // An empty caption falls back to kDefaultMessageCaption.
    QMessageBox box(IconOf(buttons), caption.isEmpty() ? QString::fromUtf8(kDefaultMessageCaption) : caption,
                    text, ButtonsOf(buttons), parent);
    // Wide enough for the whole title: a short text would otherwise cut it.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(box.fontMetrics().horizontalAdvance(box.windowTitle()) + 120, 0,
                                      QSizePolicy::Minimum, QSizePolicy::Expanding),
                      grid->rowCount(), 0, 1, grid->columnCount());
    return ResultOf(box.exec());
}

QString GetOpenFileName(QWidget* parent, const QString& title, const QString& folder,
                        const QList<FileFilterEntry>& filters) {
    // Open requests carry no text, MB_OK and no overwrite question.
    return AskFileName(parent, {SeamRequest::kOpenFile, {}, title, MB_OK, folder, filters, false});
}

QString GetSaveFileName(QWidget* parent, const QString& title, const QString& folder,
                        const QList<FileFilterEntry>& filters, bool confirmOverwrite) {
    return AskFileName(parent, {SeamRequest::kSaveFile, {}, title, MB_OK, folder, filters, confirmOverwrite});
}

QString DefaultDocumentFolder() {
#ifdef _WIN32
    return QStringLiteral("D:\\");
#else
    // A folder that does not exist would be offered as the file name.
    QDir folder(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    // Climbs one level at a time to the nearest existing folder. If cdUp fails, the search
    // continues from the home folder instead.
    while (!folder.exists() && !folder.isRoot())
        if (!folder.cdUp()) folder.setPath(QDir::homePath());
    return folder.absolutePath();
#endif
}

CMessageSeamRecorder::CMessageSeamRecorder() {
    // The lambda captures this, which is why the destructor must put the previous responder back.
    m_previous = SetMessageSeamResponder([this](const SeamRequest& request) { return Answer(request); });
}

CMessageSeamRecorder::~CMessageSeamRecorder() {
    SetMessageSeamResponder(std::move(m_previous));
}

QStringList CMessageSeamRecorder::BoxTexts() const {
    QStringList texts;
    for (const SeamRequest& request : m_requests)
        if (request.kind == SeamRequest::kMessageBox) texts.append(request.text);
    return texts;
}

SeamAnswer CMessageSeamRecorder::Answer(const SeamRequest& request) {
    m_requests.push_back(request);
    SeamAnswer answer;
    if (request.kind == SeamRequest::kMessageBox) {
        // Queued answers are used first, in order. Otherwise the first button wins: MB_YESNOCANCEL
        // | MB_ICONQUESTION masks to 0x0003 and gives IDYES.
        if (!m_boxAnswers.empty()) {
            answer.result = m_boxAnswers.front();
            m_boxAnswers.pop_front();
        } else {
            const int set = request.buttons & kButtonMask;
            answer.result = (set == MB_YESNO || set == MB_YESNOCANCEL) ? IDYES : IDOK;
        }
    } else if (!m_fileAnswers.empty()) {
        answer.fileName = m_fileAnswers.front();
        m_fileAnswers.pop_front();
    }
    return answer;
}
