// The two help commands: which document each opens, and that nothing shows when a document or
// the viewer is missing.
#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QTest>

#include <filesystem>

#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "link/SerialLink.h"
#include "widgets/MessageSeam.h"
#include "widgets/ShellOpen.h"
#include "shell/MainFrame.h"
#include "shell/TavroDoc.h"
#include "shell/TavroView.h"
#include "shell/UpdateCheck.h"

namespace {

using HelpCommands = LinkStateFixture;

// Four cases trigger each help command twice, once with the opener reporting success and once with
// it reporting failure. Every case must hand the opener exactly one path and must ask for no
// message box.
TEST_F(HelpCommands, EachCommandOpensItsDocumentBesideTheProgramAndReportsNothing) {
    // No-op update hooks are set before the frame is built and cleared only after it is destroyed,
    // so the frame never runs the real update logic during the test.
    SetUpdateHooksForTesting([](bool, CMainFrame*) {}, [](int32_t) {});
    CTavroDoc doc;
    doc.OnNewDocument();
    auto frame = std::make_unique<CMainFrame>(&doc);

    const QString exeDir = QString::fromStdString(GetExeDirectory());
    struct Case {
        int command;
        QString menuText;
        QString path;
        bool viewerOpens;
    };
    // The last two cases repeat the first two with viewerOpens false and keep the same
    // expectations. A viewer that cannot open the file must still produce no message box.
    const Case cases[] = {
        {ID_HELP_DOCUMENT, QStringLiteral("帮助文档"), exeDir + "/ZAVU001.pdf", true},
        {ID_HELP_GUIDE, QStringLiteral("软件使用说明"), exeDir + "/HelpWord.pdf", true},
        {ID_HELP_DOCUMENT, QStringLiteral("帮助文档"), exeDir + "/ZAVU001.pdf", false},
        {ID_HELP_GUIDE, QStringLiteral("软件使用说明"), exeDir + "/HelpWord.pdf", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.menuText.toStdString());
        QStringList opened;
        // The hook captures `opened` and `c` by reference, so it must not outlive this iteration.
        // The next iteration replaces it, and the line after the loop clears it.
        SetShellOpenHookForTesting([&](const QString& path) {
            opened << path;
            return c.viewerOpens;
        });
        // A fresh recorder for each case, so Requests() holds only the boxes asked for by this
        // trigger.
        CMessageSeamRecorder boxes;
        QAction* action = frame->Action(c.command);
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->text(), c.menuText);
        action->trigger();
        EXPECT_EQ(opened, QStringList{c.path});
        EXPECT_TRUE(boxes.Requests().empty());
    }
    SetShellOpenHookForTesting(nullptr);
    // The link is shut down while the frame and its view still exist, then the frame is destroyed,
    // and only then are the update hooks removed.
    frame->View()->ShutDownLink();
    frame.reset();
    SetUpdateHooksForTesting(nullptr, nullptr);
}

TEST_F(HelpCommands, DesktopViewerGetsTheFileAndAMissingFileIsNotHandedOn) {
    // A stand-in for the desktop's opener, first on the search path: it notes what it was given.
    const std::string dir = MakeTempDir();
    const QString record = QString::fromStdString(dir + "/opened.txt");
    const QString opener = QString::fromStdString(dir + "/xdg-open");
    {
        QFile script(opener);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // `"$1"` is quoted and only the first argument is recorded, so a path split at its space
        // would leave just its first part in the record.
        script.write(("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record + "'\n").toUtf8());
        // Without the owner's execute bit, the shell could not run the script found on PATH.
        script.setPermissions(script.permissions() | QFile::ExeOwner);
    }
    qputenv("PATH", QByteArray(dir.c_str()) + ":" + qgetenv("PATH"));
    const QString document = QString::fromStdString(dir + "/帮助 文档.pdf");
    {
        QFile pdf(document);
        ASSERT_TRUE(pdf.open(QIODevice::WriteOnly));
        pdf.write("%PDF-1.4\n");
    }

    EXPECT_FALSE(ShellOpenDocument(QString::fromStdString(dir + "/missing.pdf")));
    EXPECT_TRUE(ShellOpenDocument(document));
    auto recorded = [&] {
        QFile file(record);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    // The opener may finish after ShellOpenDocument returns, so the test polls for up to 10 s
    // until a complete line has been written.
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorded().endsWith('\n'); }, 10000));
    const QString line = recorded().trimmed();
    // Only the existing document reached the opener, its path whole as one argument.
    EXPECT_EQ(line, document);
    std::filesystem::remove_all(dir);
}

} // namespace
