#include "shell/TeamUploadWatch.h"

#include <QLabel>
#include <QTimer>

#include "team/PgConnection.h"
#include "team/TeamSettings.h"
#include "team/Uploader.h"

CTeamUploadWatch::CTeamUploadWatch(QLabel* field, const QString& journalPath, const std::string& url,
                                   QObject* parent)
    : QObject(parent), m_field(field) {
    if (url.empty()) return;
    if (const std::string why = team::CheckUrl(url); !why.empty()) {
        m_field->setText(QStringLiteral("团队服务器设置有误"));
        m_field->setToolTip(QString::fromStdString(why));
        m_field->show();
        return;
    }
    m_uploader = std::make_unique<team::Uploader>(journalPath, url);
    m_uploader->Start();
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &CTeamUploadWatch::Refresh);
    timer->start(1000);
    m_field->setToolTip(QString::fromStdString(team::UrlForDisplay(url)));
    Refresh();
    m_field->show();
}

CTeamUploadWatch::~CTeamUploadWatch() {
    Finish();
}

void CTeamUploadWatch::Finish() {
    if (m_uploader) m_uploader->Stop(std::chrono::seconds(2));
}

void CTeamUploadWatch::Refresh() {
    if (!m_uploader) return;
    const team::Uploader::Status s = m_uploader->GetStatus();
    const QString pending = s.pending < 0 ? QStringLiteral("—") : QString::number(s.pending);
    if (s.attempted && !s.reachable) {
        m_field->setText(QStringLiteral("待上传 %1 条（团队服务器无法连接）").arg(pending));
        m_field->setToolTip(QString::fromStdString(s.error));
    } else {
        m_field->setText(QStringLiteral("待上传 %1 条").arg(pending));
        m_field->setToolTip(QString());
    }
}
