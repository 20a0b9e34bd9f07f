// The window's uploader to the team's journal (when a server is set: [JOURNAL] URL in Melsa.ini
// or MELSA_JOURNAL_URL) and its field in the status bar beside the link: the rows waiting to be
// uploaded ("待上传 12 条"), and whether the server can be reached. Closing the window gives the
// uploader at most 2 s; what is left goes next time.
#pragma once

#include <QObject>

#include <memory>
#include <string>

class QLabel;
namespace team {
class Uploader;
}

class CTeamUploadWatch : public QObject {
    Q_OBJECT
  public:
    // field: the status bar's pending field (shown only when a server is set).
    CTeamUploadWatch(QLabel* field, const QString& journalPath, const std::string& url,
                     QObject* parent = nullptr);
    ~CTeamUploadWatch() override;

    // Reads the uploader's state into the field (every second by itself).
    void Refresh();
    // Ends the uploader now (at most 2 s); the window calls it when it closes.
    void Finish();

  private:
    QLabel* m_field;
    std::unique_ptr<team::Uploader> m_uploader;
};
