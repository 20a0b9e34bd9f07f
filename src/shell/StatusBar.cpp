/*
 * Fills the main window's status bar from a LinkStatusModel. Each field is a padded, named QLabel:
 * the last message stretches on the left, and the link's figures sit as permanent widgets on the
 * right. Refresh copies the model's texts into the labels and colours the state text by the link's
 * state. The journal field is shown only while SetJournalStatus has given it text.
 */
#include "shell/StatusBar.h"

#include <QLabel>
#include <QPalette>

#include "drive/LinkStatus.h"

namespace {

// Returns early when the colour is unchanged, so repeated refreshes do not set the palette again.
void SetTextColour(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    if (palette.color(QPalette::WindowText) == colour) return;
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

QLabel* Field(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setContentsMargins(4, 0, 4, 0);
    return label;
}

} // namespace

CLinkStatusBar::CLinkStatusBar(const LinkStatusModel* model, QWidget* parent)
    : QStatusBar(parent), m_model(model), m_link(Field(this, "statusLink")),
      m_timing(Field(this, "statusTiming")), m_state(Field(this, "statusState")),
      m_rate(Field(this, "statusRate")), m_failed(Field(this, "statusFailed")),
      m_message(Field(this, "statusMessage")), m_journal(Field(this, "statusJournal")),
      m_pending(Field(this, "statusPending")) {
    setSizeGripEnabled(true);
    // The last message takes the room that is left; the link's figures keep their places.
    addWidget(m_message, 1);
    // Permanent widgets line up in the order added, so the journal and pending fields come before
    // the link's figures.
    addPermanentWidget(m_journal);
    addPermanentWidget(m_pending);
    addPermanentWidget(m_link);
    addPermanentWidget(m_timing);
    addPermanentWidget(m_state);
    addPermanentWidget(m_rate);
    addPermanentWidget(m_failed);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Dark red; the field stays hidden until SetJournalStatus gives it text, and pending stays
    // hidden here.
    SetTextColour(m_journal, QColor(0xb0, 0, 0));
    m_journal->hide();
    m_pending->hide();
    Refresh();
}

void CLinkStatusBar::Refresh() {
    // Without a model, the labels keep whatever text they had.
    if (!m_model) return;
    m_link->setText(QString::fromStdString(m_model->LinkText()));
    m_timing->setText(QString::fromStdString(m_model->TimingText()));
    m_state->setText(QString::fromStdString(m_model->StateText()));
    // Green when connected, grey when not connected, and dark red for any other state.
    const QColor colour = m_model->State() == LinkState::Connected      ? QColor(0, 0x60, 0)
                          : m_model->State() == LinkState::NotConnected ? QColor(0x60, 0x60, 0x60)
                                                                        : QColor(0xb0, 0, 0);
    SetTextColour(m_state, colour);
    m_rate->setText(QString::fromStdString(m_model->RateText()));
    m_failed->setText(QString::fromStdString(m_model->FailedText()));
    const QString message = QString::fromStdString(m_model->Message());
    m_message->setText(message);
    m_message->setToolTip(message);
}

void CLinkStatusBar::SetJournalStatus(const QString& text) {
    m_journal->setText(text);
    m_journal->setToolTip(text);
    m_journal->setVisible(!text.isEmpty());
}
