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
    // SIGTERM, SIGINT and SIGHUP end the program as closing its window does (the worker stops
    // after its transaction, the journal gets its record, the port is closed and its exclusive
    // flag cleared); the program then exits with 128 + the signal's number.
    void HandleTerminationSignals();
    void OnTerminationSignal();

    std::unique_ptr<CTavroDoc> m_doc;
    std::unique_ptr<CMainFrame> m_frame;
};
