#include "shell/TavroApp.h"

#include <QLibraryInfo>
#include <QSocketNotifier>
#include <QTranslator>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

#include "journal/JournalRecorder.h"
#include "link/SerialLink.h"
#include "platform/AppPaths.h"
#include "shell/MainFrame.h"
#include "uibase/Resources.h"
#include "shell/TavroDoc.h"
#include "shell/TavroView.h"

#ifndef _WIN32
namespace {

// The signal handler only writes the signal's number into this pipe; the window's thread reads
// it from there (async-signal-safe: nothing else is done in the handler).
int g_signalPipe[2] = {-1, -1};

void OnSignal(int signal) {
    const int saved = errno;
    const char number = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &number, 1);
    errno = saved;
}

} // namespace
#endif

void CTavroApp::HandleTerminationSignals() {
#ifndef _WIN32
    if (g_signalPipe[0] >= 0) return;
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] { OnTerminationSignal(); });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
#endif
    // On Windows the console's close and Ctrl+C events do not reach a window program.
}

void CTavroApp::OnTerminationSignal() {
#ifndef _WIN32
    char number = 0;
    int signal = 0;
    while (::read(g_signalPipe[0], &number, 1) == 1)
        if (signal == 0) signal = number;
    if (signal == 0) return;
    // As if the window were closed: the frame stops the link and keeps its place; the exit code
    // then says which signal ended the program.
    if (m_frame) m_frame->close();
    QCoreApplication::exit(128 + signal);
#endif
}

CTavroApp::CTavroApp(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("Melsa"));
    setOrganizationName(QStringLiteral("Tavro"));
    InitMelsaResources();
    // Qt's own texts (the standard buttons 是, 否, 确定, 取消, the file dialog) in Chinese.
    auto* qtTexts = new QTranslator(this);
    if (qtTexts->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(qtTexts);
}

CTavroApp::~CTavroApp() {
    if (m_frame) m_frame->View()->ShutDownLink();
    {
        // The exclusive flag of the device goes with the port, not with the process.
        std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
        g_SerialPort.Close();
    }
    m_frame.reset();
    journal::StopRecording();
}

bool CTavroApp::InitInstance() {
    HandleTerminationSignals();
    CreateSettingsFolder();
    // Every write, full read and alarm goes into the commissioning journal. A journal that
    // cannot be written never stops the link: the window says nothing about it.
    journal::StartRecording();
    m_doc = std::make_unique<CTavroDoc>();
    m_doc->OnNewDocument();
    m_frame = std::make_unique<CMainFrame>(m_doc.get());
    m_frame->View()->OnInitialUpdate();
    m_frame->show();
    return true;
}
