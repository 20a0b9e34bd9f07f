// The one road of every message box and file dialog of the program. By default it shows real
// boxes and dialogs; tests install a responder that records each request and answers at once,
// so no test ever waits in a modal loop.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <vector>

class QWidget;

// A system header may already define these names as macros with the same values.
#ifdef MessageBox
#undef MessageBox
#endif
#ifndef MB_OK
constexpr int MB_OK = 0x0000;
#endif
#ifndef MB_OKCANCEL
constexpr int MB_OKCANCEL = 0x0001;
#endif
#ifndef MB_YESNOCANCEL
constexpr int MB_YESNOCANCEL = 0x0003;
#endif
#ifndef MB_YESNO
constexpr int MB_YESNO = 0x0004;
#endif
#ifndef MB_ICONERROR
constexpr int MB_ICONERROR = 0x0010;
#endif
#ifndef MB_ICONQUESTION
constexpr int MB_ICONQUESTION = 0x0020;
#endif
#ifndef MB_ICONWARNING
constexpr int MB_ICONWARNING = 0x0030;
#endif
#ifndef MB_ICONINFORMATION
constexpr int MB_ICONINFORMATION = 0x0040;
#endif
#ifndef IDOK
constexpr int IDOK = 1;
#endif
#ifndef IDCANCEL
constexpr int IDCANCEL = 2;
#endif
#ifndef IDYES
constexpr int IDYES = 6;
#endif
#ifndef IDNO
constexpr int IDNO = 7;
#endif

// One entry of a file dialog's type list: the text shown and the patterns ("*.xml", "*.*").
struct FileFilterEntry {
    QString label;
    QString pattern;
    bool operator==(const FileFilterEntry&) const = default;
};

// Splits a filter text of alternating labels and patterns separated by '|'
// ("ALL files(*.*)|*.*|*.XML|*.xml") into its entries; empty trailing parts are dropped.
QList<FileFilterEntry> ParseFileFilter(const QString& filter);

struct SeamRequest {
    enum Kind { kMessageBox, kOpenFile, kSaveFile };
    Kind kind = kMessageBox;
    QString text;                   // message box text
    QString caption;                // message box caption or file dialog title
    int buttons = MB_OK;            // message box button set and icon (MB_ values)
    QString folder;                 // file dialog initial folder
    QList<FileFilterEntry> filters; // file dialog type list, the first one selected
    bool confirmOverwrite = false;  // save dialog asks before replacing a file
};

struct SeamAnswer {
    int result = IDOK; // message box: the button pressed (IDOK, IDCANCEL, IDYES, IDNO)
    QString fileName;  // file dialog: the chosen path, empty when cancelled
};

using SeamResponder = std::function<SeamAnswer(const SeamRequest& request)>;

// Installs a responder that answers instead of real boxes; an empty one restores the real ones.
// Returns the responder that was installed before.
SeamResponder SetMessageSeamResponder(SeamResponder responder);

// Shows a message box with a button set of MB_OK, MB_OKCANCEL, MB_YESNO or MB_YESNOCANCEL (plus
// an MB_ICON value) and returns the button pressed. An empty caption takes the program's one
// message title, kDefaultMessageCaption.
inline constexpr const char* kDefaultMessageCaption = "提示";
int MessageBox(QWidget* parent, const QString& text, const QString& caption = QString(), int buttons = MB_OK);

// File dialogs: the chosen path, or an empty text when the user cancelled. The save dialog takes
// the name as typed (no extension is appended).
QString GetOpenFileName(QWidget* parent, const QString& title, const QString& folder,
                        const QList<FileFilterEntry>& filters);
QString GetSaveFileName(QWidget* parent, const QString& title, const QString& folder,
                        const QList<FileFilterEntry>& filters, bool confirmOverwrite = true);

// The folder file dialogs of the program open in: the user's documents folder, or the nearest
// folder above it that exists (D:\ on Windows).
QString DefaultDocumentFolder();

// For tests: installs itself as the responder for its lifetime, records every request and
// answers from queues. With an empty queue a box is answered with its first button (IDOK for
// MB_OK and MB_OKCANCEL, IDYES for MB_YESNO and MB_YESNOCANCEL) and a file dialog is cancelled.
class CMessageSeamRecorder {
  public:
    Q_DISABLE_COPY(CMessageSeamRecorder)
    CMessageSeamRecorder();
    ~CMessageSeamRecorder();

    void QueueBoxAnswer(int result) { m_boxAnswers.push_back(result); }
    void QueueFileAnswer(const QString& fileName) { m_fileAnswers.push_back(fileName); }

    const std::vector<SeamRequest>& Requests() const { return m_requests; }
    // The texts of the message boxes shown so far, in order.
    QStringList BoxTexts() const;
    void Clear() { m_requests.clear(); }

  private:
    SeamAnswer Answer(const SeamRequest& request);

    std::vector<SeamRequest> m_requests;
    std::deque<int> m_boxAnswers;
    std::deque<QString> m_fileAnswers;
    SeamResponder m_previous;
};
