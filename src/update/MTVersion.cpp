// The update-check library: reads the version feed named in the settings, compares its version
// with the program's and answers the window with the outcome. See MTVersion.h for the contract.
#include "update/MTVersion.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVersionNumber>

#include <filesystem>
#include <mutex>
#include <string>

#include "platform/AppPaths.h"
#include "platform/IniFile.h"

namespace {

constexpr const char* kSection = "UPDATE";
constexpr qint64 kFeedLimit = 64 * 1024; // a feed is a few lines; anything larger is refused
constexpr int kNetworkTimeoutMs = 15000;

enum Outcome : uintptr_t { kAutomaticOff = 0, kUnreachable = 1, kUpToDate = 2, kNewer = 3 };

std::mutex g_settingsMutex;
std::mutex g_threadsMutex;
// Checks still running. Never destroyed: a check that is still running when the process ends
// (nobody quit the application) takes itself off the list after the static objects are gone.
QList<QThread*>& g_threads = *new QList<QThread*>;

// Checks still running when the program ends are stopped and waited for, so that none outlives
// the application object.
void StopChecksAtExit() {
    static bool connected = false;
    QCoreApplication* app = QCoreApplication::instance();
    if (connected || !app) return;
    connected = true;
    QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] {
        QList<QThread*> running;
        {
            std::lock_guard<std::mutex> lock(g_threadsMutex);
            running = g_threads;
        }
        for (QThread* t : running)
            t->requestInterruption();
        for (QThread* t : running)
            t->wait(5000);
    });
}
std::string g_settingsOverride;

std::string SettingsPath() {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    if (!g_settingsOverride.empty()) return g_settingsOverride;
    // The program's own settings file: beside the executable, or the user's configuration
    // folder for an installed copy.
    return (std::filesystem::path(AppFoldersOfThisProgram().settings) / "Melsa.ini").string();
}

void Deliver(MTWindowHandle window, uintptr_t outcome) {
#ifdef _WIN32
    PostMessageW(window, MT_WM_UPDATE_CHECK_RESULT, static_cast<WPARAM>(outcome), 0);
#else
    if (window && window->post) window->post(window, MT_WM_UPDATE_CHECK_RESULT, outcome, 0);
#endif
}

struct Feed {
    bool ok = false;
    QVersionNumber version;
    QUrl download;
};

// "version=1.2.0" and "url=https://..." lines; other lines are ignored.
Feed ParseFeed(const QByteArray& text) {
    Feed feed;
    for (const QByteArray& raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        const int eq = line.indexOf('=');
        if (eq <= 0) continue;
        const QByteArray key = line.left(eq).trimmed().toLower();
        const QString value = QString::fromUtf8(line.mid(eq + 1).trimmed());
        if (key == "version") {
            qsizetype suffix = 0;
            feed.version = QVersionNumber::fromString(value, &suffix);
            feed.ok = !feed.version.isNull() && suffix == value.size();
        } else if (key == "url") {
            const QUrl url(value, QUrl::StrictMode);
            // Only a web page is ever opened: never a program or a local file.
            if (url.isValid() && (url.scheme() == "https" || url.scheme() == "http")) feed.download = url;
        }
    }
    return feed;
}

// Reads the feed; runs on the check's own thread.
bool FetchFeed(const QString& location, QByteArray* text) {
    // A web address, a file address, or else a path (relative to the settings file's folder).
    const bool web = location.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
                     location.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    if (!web) {
        QString path = location.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)
                           ? QUrl(location).toLocalFile()
                           : location;
        if (QFileInfo(path).isRelative())
            path = QFileInfo(QString::fromStdString(SettingsPath())).dir().filePath(path);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return false;
        *text = file.read(kFeedLimit + 1);
        return text->size() <= kFeedLimit;
    }
    const QUrl url(location, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setTransferTimeout(kNetworkTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = network.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The program is ending: give up at once.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, reply, [reply] {
        if (QThread::currentThread()->isInterruptionRequested()) reply->abort();
    });
    watch.start(50);
    QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, [reply](qint64 received, qint64) {
        if (received > kFeedLimit) reply->abort();
    });
    loop.exec();
    const bool ok = reply->error() == QNetworkReply::NoError &&
                    reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
    if (ok) *text = reply->read(kFeedLimit + 1);
    delete reply;
    return ok && text->size() <= kFeedLimit;
}

uintptr_t Check(const QString& location, QUrl* download) {
    if (location.trimmed().isEmpty()) return kUnreachable;
    QByteArray text;
    if (!FetchFeed(location.trimmed(), &text)) return kUnreachable;
    const Feed feed = ParseFeed(text);
    if (!feed.ok) return kUnreachable;
    const QVersionNumber ours = QVersionNumber::fromString(QStringLiteral(MELSA_VERSION));
    if (QVersionNumber::compare(feed.version, ours) <= 0) return kUpToDate;
    *download = feed.download;
    return kNewer;
}

} // namespace

extern "C" int MTUpdateInit(uint8_t manual, int32_t constantOne, MTWindowHandle window) {
    (void)constantOne;
    const std::string ini = SettingsPath();
    const bool automaticOn = ReadIniInt(ini, kSection, "AUTO", 1) != 0;
    if (!manual && !automaticOn) {
        if (ReadIniInt(ini, kSection, "ASK", 1) == 0) return 1;
        // The question offers to switch it on: it is on unless the user declines.
        WriteIniString(ini, kSection, "AUTO", "1");
        Deliver(window, kAutomaticOff);
        return 1;
    }
    const QString location =
        QString::fromStdString(ReadIniString(ini, kSection, "FEED").value_or(std::string()));
    StopChecksAtExit();
    QThread* thread = QThread::create([location, manual, window] {
        QUrl download;
        const uintptr_t outcome = Check(location, &download);
        if (outcome == kNewer && download.isValid()) {
            // The desktop's browser is asked from the application's thread.
            if (QCoreApplication* app = QCoreApplication::instance())
                QMetaObject::invokeMethod(
                    app, [download] { QDesktopServices::openUrl(download); }, Qt::QueuedConnection);
        }
        // The start-up check stays quiet unless there is news; nobody waits for an answer once
        // the program ends.
        if ((manual || outcome == kNewer) && !QThread::currentThread()->isInterruptionRequested())
            Deliver(window, outcome);
        std::lock_guard<std::mutex> lock(g_threadsMutex);
        g_threads.removeAll(QThread::currentThread());
    });
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    {
        std::lock_guard<std::mutex> lock(g_threadsMutex);
        g_threads.append(thread);
    }
    thread->start();
    return 1;
}

extern "C" void MTUpdateAuto(int32_t value) {
    const std::string ini = SettingsPath();
    if (value == 1) {
        WriteIniStrings(ini, kSection, {{"AUTO", "0"}, {"ASK", "0"}});
    } else {
        WriteIniString(ini, kSection, "AUTO", "1");
    }
}

extern "C" void MTUpdateSettingsPath(const char* iniPath) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_settingsOverride = iniPath ? iniPath : "";
}
