// Where the program keeps its files (platform/AppPaths) and how it tells a user who may not open a
// serial device which group to join (platform/PortPermission).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStandardPaths>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/AppPaths.h"
#include "platform/PortPermission.h"

namespace fs = std::filesystem;

namespace {

// A temporary folder holding a fake HOME and whatever layout a case builds, with the user's
// folder variables pointed into it for the test's lifetime.
class AppPathsTest : public testing::Test {
  protected:
    // mkdtemp replaces the X's in place, so the pattern holds the new folder's path once it
    // succeeds. Each variable is saved before it changes so that TearDown can restore it. With
    // both XDG variables unset, the default cases fall back to folders below the fake HOME, which
    // is what the expectations build on.
    void SetUp() override {
        char pattern[] = "/tmp/melsa-apppaths-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        home = root + "/home";
        fs::create_directories(home);
        Save("HOME");
        Save("XDG_CONFIG_HOME");
        Save("XDG_STATE_HOME");
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_STATE_HOME");
    }
    // Restores every saved variable, setting it again or unsetting it as it was found. It then
    // adds owner rights back on root and on every folder below it, because a case may make a
    // folder read-only and remove_all could then not delete inside it. Passing the error code
    // keeps the walk from throwing on an entry it cannot read.
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add);
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(root, ec))
            if (entry.is_directory())
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root);
    }
    // Keeps nullopt for a variable that was unset, so that TearDown unsets it rather than setting
    // it to an empty text.
    void Save(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    // Creates the folder, with any missing parents, below the temporary root and returns its
    // absolute path.
    std::string MakeDir(const std::string& relative) {
        const std::string path = root + "/" + relative;
        fs::create_directories(path);
        return path;
    }

    // root is the mkdtemp folder that TearDown deletes; home is the fake HOME inside it.
    std::string root, home;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(AppPathsTest, AWritableFolderOutsideAnInstallTreeKeepsEverythingBesideTheExecutable) {
    // A build folder: bin/ without share/melsa beside it, even with a lib/melsa there.
    const std::string bin = MakeDir("build/bin");
    // Only share/melsa beside bin/ marks an install tree; lib/melsa alone does not.
    MakeDir("build/lib/melsa");
    const AppFolders f = ResolveAppFolders(bin);
    EXPECT_FALSE(f.installed);
    EXPECT_EQ(f.settings, bin);
    EXPECT_EQ(f.helpDocuments, bin);
    EXPECT_EQ(f.updateLibrary, bin);
    // Only crash dumps get a subfolder; the settings, help and library all stay in the
    // executable's folder.
    EXPECT_EQ(f.crashDumps, bin + "/log");
}

TEST_F(AppPathsTest, AnInstallTreeUsesTheUsersFoldersAndThePrefixEvenWhenWritable) {
    struct Case {
        const char* name;
        bool withLibrary;      // <prefix>/lib/melsa exists
        const char* xdgConfig; // XDG_CONFIG_HOME below root, or null
        const char* xdgState;  // XDG_STATE_HOME below root, or null
    };
    const Case cases[] = {
        {"plain HOME", true, nullptr, nullptr},
        {"XDG folders set", true, "xdg-config", "xdg-state"},
        {"no library in the prefix", false, nullptr, nullptr},
    };
    // Each case builds its own prefix named after the case, so no case sees another's share or lib
    // folders. Both XDG variables are set or unset on every pass, because the previous case's
    // setting would otherwise carry over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = MakeDir(std::string("prefix-") + c.name);
        const std::string bin = MakeDir(std::string("prefix-") + c.name + "/bin");
        MakeDir(std::string("prefix-") + c.name + "/share/melsa");
        if (c.withLibrary) MakeDir(std::string("prefix-") + c.name + "/lib/melsa");
        if (c.xdgConfig)
            setenv("XDG_CONFIG_HOME", (root + "/" + c.xdgConfig).c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        if (c.xdgState)
            setenv("XDG_STATE_HOME", (root + "/" + c.xdgState).c_str(), 1);
        else
            unsetenv("XDG_STATE_HOME");

        const AppFolders f = ResolveAppFolders(bin);
        EXPECT_TRUE(f.installed);
        // For "plain HOME" this expects home/.config, so the settings come out as
        // home/.config/Tavro/Melsa; with XDG_CONFIG_HOME set, the expectation is
        // root/xdg-config/Tavro/Melsa instead.
        const std::string config = c.xdgConfig ? root + "/" + c.xdgConfig : home + "/.config";
        const std::string state = c.xdgState ? root + "/" + c.xdgState : home + "/.local/state";
        EXPECT_EQ(f.settings, config + "/Tavro/Melsa");
        EXPECT_EQ(f.crashDumps, state + "/Tavro/Melsa/log");
        EXPECT_EQ(f.helpDocuments, prefix + "/share/melsa");
        // Without <prefix>/lib/melsa, the update library falls back to the executable's own
        // folder.
        EXPECT_EQ(f.updateLibrary, c.withLibrary ? prefix + "/lib/melsa" : bin);
        EXPECT_FALSE(fs::exists(config + "/Tavro")) << "resolving creates nothing";
    }
}

// The application and organization names are process-wide, so they are saved here and put back at
// the end. The test then compares the result with the folder Qt itself derives from these names,
// under the fake HOME set up by SetUp.
TEST_F(AppPathsTest, TheSettingsFolderIsTheProgramsAppConfigLocation) {
    // The program names itself so (CTavroApp); the tool, without an application object, must
    // arrive at the same folder.
    const QString organization = QCoreApplication::organizationName();
    const QString application = QCoreApplication::applicationName();
    QCoreApplication::setOrganizationName(QStringLiteral("Tavro"));
    QCoreApplication::setApplicationName(QStringLiteral("Melsa"));
    const std::string bin = MakeDir("usr/bin");
    MakeDir("usr/share/melsa");
    const AppFolders f = ResolveAppFolders(bin);
    EXPECT_EQ(f.settings, QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation).toStdString());
    QCoreApplication::setOrganizationName(organization);
    QCoreApplication::setApplicationName(application);
}

TEST_F(AppPathsTest, AReadOnlyFlatFolderUsesTheUsersFoldersAndKeepsItsOwnFiles) {
    // Root bypasses permission bits, so for root the folder would still count as writable and the
    // case would not test anything.
    if (geteuid() == 0) GTEST_SKIP() << "root writes every folder";
    const std::string dir = MakeDir("readonly");
    // Mode 0500 makes the folder read-only. With no share/melsa beside it, the help documents and
    // the library stay in the folder itself, while settings and dumps move below HOME.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    const AppFolders f = ResolveAppFolders(dir);
    EXPECT_TRUE(f.installed);
    EXPECT_EQ(f.settings, home + "/.config/Tavro/Melsa");
    EXPECT_EQ(f.crashDumps, home + "/.local/state/Tavro/Melsa/log");
    EXPECT_EQ(f.helpDocuments, dir);
    EXPECT_EQ(f.updateLibrary, dir);
}

// Each case checks the kernel's order: the owner bits apply when the uid owns the device,
// otherwise the group bits apply when any of the user's groups matches, otherwise the other bits
// apply. Take 0460 owned by the user: the owner bits give read only, and joining the group would
// not change which bits apply, so no group helps. With 0606, a member of dialout gets group bits 0
// even though others have rw. Joining dialout is suggested only when the group bits grant read and
// write.
TEST(PortPermission, GroupToJoinFollowsTheKernelsOwnerGroupOtherOrder) {
    constexpr unsigned kUser = 1000, kDialout = 20, kUsers = 100;
    struct Case {
        const char* name;
        unsigned mode, owner, group;
        PortAccessIdentity who;
        std::optional<unsigned> join;
    };
    const Case cases[] = {
        {"usual device, user outside dialout", 0660, 0, kDialout, {kUser, {kUser, kUsers}}, kDialout},
        {"usual device, user in dialout", 0660, 0, kDialout, {kUser, {kUser, kDialout}}, std::nullopt},
        {"root may open anything", 0600, 5, kDialout, {0, {0}}, std::nullopt},
        {"open to everyone", 0666, 0, kDialout, {kUser, {kUser}}, std::nullopt},
        {"owned by the user", 0600, kUser, kDialout, {kUser, {kUser}}, std::nullopt},
        {"owner without write: the group does not help the owner",
         0460,
         kUser,
         kDialout,
         {kUser, {kUser}},
         std::nullopt},
        {"group may only read: joining does not help", 0640, 0, kDialout, {kUser, {kUser}}, std::nullopt},
        {"member of a read-only group", 0640, 0, kDialout, {kUser, {kDialout}}, std::nullopt},
        {"group bits deny a member the others have", 0606, 0, kDialout, {kUser, {kDialout}}, std::nullopt},
        {"type bits of a character device are ignored", 020660, 0, kDialout, {kUser, {kUser}}, kDialout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // nullopt stands both for "already allowed" and for "no group would help".
        EXPECT_EQ(PortGroupToJoin(c.mode, c.owner, c.group, c.who), c.join);
    }
}

TEST_F(AppPathsTest, PermissionHintNamesTheDeviceGroupAndUserOnlyWhenJoiningHelps) {
    // A folder with mode 0660 stands in for the device: only its mode and group matter to the
    // hint.
    const std::string device = MakeDir("device");
    fs::permissions(device, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::group_write);
    struct stat st {};
    ASSERT_EQ(stat(device.c_str(), &st), 0);
    struct group* g = getgrgid(st.st_gid);
    ASSERT_NE(g, nullptr);
    const std::string groupName = g->gr_name;

    // A stranger (no such user: the hint falls back to $USER) outside the device's group.
    const PortAccessIdentity stranger{4242424u, {4242424u}};
    SetPortAccessIdentityForTesting(&stranger);
    const std::string hint = PortPermissionHint(device);
    EXPECT_NE(hint.find(device), std::string::npos) << hint;
    EXPECT_NE(hint.find("sudo usermod -aG " + groupName + " $USER"), std::string::npos) << hint;
    EXPECT_EQ(PortPermissionHint(root + "/missing"), "") << "a missing device is not a permission problem";

    const PortAccessIdentity member{4242424u, {static_cast<unsigned>(st.st_gid)}};
    SetPortAccessIdentityForTesting(&member);
    EXPECT_EQ(PortPermissionHint(device), "");

    // Passing nullptr goes back to the real process identity, which owns the folder it created.
    SetPortAccessIdentityForTesting(nullptr);
    EXPECT_EQ(PortPermissionHint(device), "") << "the process owns the device it made";
}

} // namespace
