// The port dialog when the chosen device is refused for lack of permission: the failure box gains
// a line naming the group to join; the status caption keeps its text; any other failure shows the
// box as before.
#include <gtest/gtest.h>

#include <QComboBox>

#include <filesystem>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>

#include "LinkStateFixture.h"
#include "link_ui/DlgComPort.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "platform/PortPermission.h"
#include "widgets/MessageSeam.h"

namespace fs = std::filesystem;

namespace {

using PortPermissionDialog = LinkStateFixture;

TEST_F(PortPermissionDialog, RefusedDeviceNamesTheGroupToJoin) {
    const std::string root = SettingsDir();
    // A device that never opens as a serial port (a folder), readable and writable by its group only.
    const std::string device = root + "/ttyUSB9";
    fs::create_directory(device);
    fs::permissions(device, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::group_write);
    struct stat st {};
    ASSERT_EQ(stat(device.c_str(), &st), 0);

    std::vector<std::string> captions;
    SetStatusSink([&captions](const std::string& caption) { captions.push_back(caption); });
    CMessageSeamRecorder seam;
    DlgComPort dlg(nullptr);
    const QString path = QString::fromStdString(device);
    DlgComPort::SetPortEnumerator([path] { return QStringList{QStringLiteral("/dev/melsa-none"), path}; });

    struct Case {
        const char* name;
        bool member; // the identity belongs to the device's group
        bool hint;   // the box names the group
    };
    for (const Case c : {Case{"outside the group", false, true}, Case{"in the group", true, false}}) {
        SCOPED_TRACE(c.name);
        PortAccessIdentity who{4242424u, {4242424u}};
        if (c.member) who.groups.push_back(st.st_gid);
        SetPortAccessIdentityForTesting(&who);
        seam.Clear();
        captions.clear();
        dlg.OnInitDialog();
        ASSERT_EQ(dlg.PortList()->currentText(), path);
        dlg.OnOK();
        ASSERT_EQ(seam.Requests().size(), 1u);
        const QString text = seam.Requests().back().text;
        EXPECT_EQ(seam.Requests().back().caption, QStringLiteral("提示"));
        const QString expected = QStringLiteral("打开串口失败 ！");
        if (c.hint) {
            EXPECT_EQ(text,
                      expected + QLatin1Char('\n') + QString::fromStdString(PortPermissionHint(device)));
            EXPECT_TRUE(text.contains(QStringLiteral("sudo usermod -aG "))) << text.toStdString();
        } else {
            EXPECT_EQ(text, expected);
        }
        ASSERT_FALSE(captions.empty());
        EXPECT_EQ(captions.back(), std::string("伺服控制器 - Melsa  ") + kStatusOpenFailed);
        EXPECT_EQ(g_bPortDlgOpen, 0);
    }

    SetPortAccessIdentityForTesting(nullptr);
    DlgComPort::SetPortEnumerator(nullptr);
}

} // namespace
