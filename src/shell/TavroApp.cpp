#include "shell/TavroApp.h"

#include <QLibraryInfo>
#include <QTranslator>

#include "journal/JournalRecorder.h"
#include "platform/AppPaths.h"
#include "shell/MainFrame.h"
#include "shell/Resources.h"
#include "shell/TavroDoc.h"
#include "shell/TavroView.h"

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
    m_frame.reset();
    journal::StopRecording();
}

bool CTavroApp::InitInstance() {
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
