// The application object: starts the program's windows in their order and runs them.
#pragma once

#include <QApplication>
#include <memory>

class CMainFrame;
class CTavroDoc;

class CTavroApp : public QApplication {
  public:
    CTavroApp(int& argc, char** argv);
    ~CTavroApp() override;
    // Creates the document, the main frame (with the monitor-list window) and the view's pages,
    // worker and port; shows the main window.
    bool InitInstance();
    CMainFrame* MainFrame() const { return m_frame.get(); }

  private:
    std::unique_ptr<CTavroDoc> m_doc;
    std::unique_ptr<CMainFrame> m_frame;
};
