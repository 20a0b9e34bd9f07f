#include "platform/AppPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QString>

#include "platform/ExeDirectory.h"

#ifdef _WIN32
#include <QTemporaryFile>
#else
#include <unistd.h>
#endif

// Where an install puts the program's own files, relative to the folder of the executables.
// The build sets both from the install layout (cmake/Install.cmake).
#ifndef MELSA_RELATIVE_DATADIR
#define MELSA_RELATIVE_DATADIR "../share/melsa"
#endif
#ifndef MELSA_RELATIVE_LIBDIR
#define MELSA_RELATIVE_LIBDIR "../lib/melsa"
#endif

namespace {

// QT_LOGGING_RULES="melsa.paths.info=true" shows where the files are taken from.
Q_LOGGING_CATEGORY(lcPaths, "melsa.paths", QtWarningMsg)

// The names the program gives itself (CTavroApp): its AppConfigLocation is
// <GenericConfigLocation>/Tavro/Melsa. The tool has no application object and builds the same
// folder from these names, so both read the same file.
const char* const kUserSubfolder = "Tavro/Melsa";

std::string Std(const QString& s) {
    return QDir::toNativeSeparators(s).toStdString();
}

bool FolderWritable(const QString& dir) {
#ifdef _WIN32
    // Folder permissions on Windows are ACLs that the attribute bits do not show: try it.
    QTemporaryFile probe(dir + QStringLiteral("/.melsa-write-probe-XXXXXX"));
    return probe.open();
#else
    return access(QFile::encodeName(dir).constData(), W_OK) == 0;
#endif
}

// The user's folder for state that may be lost (crash dumps): $XDG_STATE_HOME or
// ~/.local/state on Linux; the local application data folder on Windows.
QString StateHome() {
#ifdef _WIN32
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
#else
    const QString xdg = qEnvironmentVariable("XDG_STATE_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return xdg;
    return QDir::homePath() + QStringLiteral("/.local/state");
#endif
}

} // namespace

AppFolders ResolveAppFolders(const std::string& exeDirectory) {
    const QString exeDir = QDir::cleanPath(QString::fromStdString(exeDirectory));
    const QString dataDir = QDir::cleanPath(exeDir + QStringLiteral("/" MELSA_RELATIVE_DATADIR));
    const QString libDir = QDir::cleanPath(exeDir + QStringLiteral("/" MELSA_RELATIVE_LIBDIR));
    const bool inInstallTree = QFileInfo(dataDir).isDir();

    AppFolders folders;
    folders.installed = inInstallTree || !FolderWritable(exeDir);
    if (!folders.installed) {
        folders.settings = folders.helpDocuments = folders.updateLibrary = folders.journal = Std(exeDir);
        folders.crashDumps = Std(exeDir + QStringLiteral("/log"));
        return folders;
    }
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    folders.settings = Std(config + QLatin1Char('/') + QLatin1String(kUserSubfolder));
    folders.crashDumps =
        Std(StateHome() + QLatin1Char('/') + QLatin1String(kUserSubfolder) + QStringLiteral("/log"));
    // The program's AppDataLocation (<GenericDataLocation>/Tavro/Melsa), built from the same
    // names for the tool.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    folders.journal = Std(data + QLatin1Char('/') + QLatin1String(kUserSubfolder));
    folders.helpDocuments = Std(inInstallTree ? dataDir : exeDir);
    folders.updateLibrary = Std(QFileInfo(libDir).isDir() ? libDir : exeDir);
    return folders;
}

const AppFolders& AppFoldersOfThisProgram() {
    static const AppFolders folders = [] {
        const AppFolders f = ResolveAppFolders(GetExeDirectory());
        qCInfo(lcPaths, "layout %s", f.installed ? "installed" : "beside the executable");
        qCInfo(lcPaths, "settings %s", f.settings.c_str());
        qCInfo(lcPaths, "crash dumps %s", f.crashDumps.c_str());
        qCInfo(lcPaths, "help documents %s", f.helpDocuments.c_str());
        qCInfo(lcPaths, "update library %s", f.updateLibrary.c_str());
        qCInfo(lcPaths, "journal %s", f.journal.c_str());
        return f;
    }();
    return folders;
}

void CreateSettingsFolder() {
    QDir().mkpath(QString::fromStdString(AppFoldersOfThisProgram().settings));
}
