// The main window's status bar: the link and the drive's address, the timing, the link's state,
// monitor reads per second, failed transactions since the port was opened, the last thing that
// happened on the link, and a slot for the journal's health (hidden while empty). It shows a
// LinkStatusModel, which the view keeps up to date.
#pragma once

#include <QStatusBar>

class QLabel;
class LinkStatusModel;

class CLinkStatusBar : public QStatusBar {
    Q_OBJECT

  public:
    explicit CLinkStatusBar(const LinkStatusModel* model, QWidget* parent = nullptr);

    // Shows the model's texts.
    void Refresh();
    // The journal's health in a few words (another part of the program reports it); an empty text
    // hides the field.
    void SetJournalStatus(const QString& text);

    QLabel* LinkField() const { return m_link; }
    QLabel* TimingField() const { return m_timing; }
    QLabel* StateField() const { return m_state; }
    QLabel* RateField() const { return m_rate; }
    QLabel* FailedField() const { return m_failed; }
    QLabel* MessageField() const { return m_message; }
    QLabel* JournalField() const { return m_journal; }
    // The count of journal rows waiting to be uploaded to the team's server (shell/TeamUploadWatch);
    // hidden when no server is set.
    QLabel* PendingField() const { return m_pending; }

  private:
    const LinkStatusModel* m_model;
    QLabel* m_link;
    QLabel* m_timing;
    QLabel* m_state;
    QLabel* m_rate;
    QLabel* m_failed;
    QLabel* m_message;
    QLabel* m_journal;
    QLabel* m_pending;
};
