#include "shell/TavroApp.h"

#include "platform/AppPaths.h"
#include "shell/MainFrame.h"
#include "shell/Resources.h"
#include "shell/TavroDoc.h"
#include "shell/TavroView.h"

CTavroApp::CTavroApp(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("Melsa"));
    setOrganizationName(QStringLiteral("Tavro"));
    InitMelsaResources();
}

CTavroApp::~CTavroApp() {
    if (m_frame) m_frame->View()->ShutDownLink();
    m_frame.reset();
}

bool CTavroApp::InitInstance() {
    CreateSettingsFolder();
    m_doc = std::make_unique<CTavroDoc>();
    m_doc->OnNewDocument();
    m_frame = std::make_unique<CMainFrame>(m_doc.get());
    m_frame->View()->OnInitialUpdate();
    m_frame->show();
    return true;
}
