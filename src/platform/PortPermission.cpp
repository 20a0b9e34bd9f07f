/*
 * Works out which group a user should join to open a serial device. PortGroupToJoin applies the
 * kernel's order of owner, group and other bits to the device's mode. PortPermissionHint stats the
 * device, takes the identity from the process or from a test override under a mutex, and turns
 * that group into a message naming the user, the group and the usermod command.
 */
#include "platform/PortPermission.h"

#include <algorithm>
#include <mutex>

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::mutex g_identityMutex;
// Set only by SetPortAccessIdentityForTesting. While it holds a value, PortPermissionHint judges
// by it instead of the process's ids; it is guarded by g_identityMutex.
std::optional<PortAccessIdentity> g_testIdentity;

} // namespace

std::optional<unsigned> PortGroupToJoin(unsigned mode, unsigned ownerUid, unsigned ownerGid,
                                        const PortAccessIdentity& who) {
    constexpr unsigned kOwnerRW = 0600, kGroupRW = 0060, kOtherRW = 0006;
    if (who.uid == 0) return std::nullopt;
    // As the kernel does: the owner bits for the owner, else the group bits for a member, else
    // the other bits.
    const bool member = std::find(who.groups.begin(), who.groups.end(), ownerGid) != who.groups.end();
    bool granted;
    if (who.uid == ownerUid)
        granted = (mode & kOwnerRW) == kOwnerRW;
    else if (member)
        granted = (mode & kGroupRW) == kGroupRW;
    else
        granted = (mode & kOtherRW) == kOtherRW;
    if (granted) return std::nullopt;
    // Joining helps only a user who is neither the owner nor a member yet, and only when the
    // group's members may read and write.
    if (who.uid == ownerUid || member || (mode & kGroupRW) != kGroupRW) return std::nullopt;
    return ownerGid;
}

void SetPortAccessIdentityForTesting(const PortAccessIdentity* who) {
    std::lock_guard<std::mutex> lock(g_identityMutex);
    if (who)
        g_testIdentity = *who;
    else
        g_testIdentity.reset();
}

#ifdef _WIN32
std::string PortPermissionHint(const std::string&) {
    return {};
}
#else
namespace {

PortAccessIdentity ProcessIdentity() {
    PortAccessIdentity who;
    who.uid = geteuid();
    // The effective group is added explicitly, since getgroups need not list it.
    who.groups.push_back(getegid());
    // The first call with size 0 only counts the groups; the second fills the vector.
    const int n = getgroups(0, nullptr);
    if (n > 0) {
        std::vector<gid_t> groups(static_cast<size_t>(n));
        const int got = getgroups(n, groups.data());
        for (int i = 0; i < got; ++i)
            who.groups.push_back(groups[static_cast<size_t>(i)]);
    }
    return who;
}

std::string GroupName(unsigned gid) {
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->gr_name;
    return std::to_string(gid);
}

std::string UserName(unsigned uid) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
    // Without a passwd entry, the hint names the shell variable instead of a number.
    return "$USER";
}

} // namespace

std::string PortPermissionHint(const std::string& device) {
    struct stat st {};
    if (device.empty() || stat(device.c_str(), &st) != 0) return {};
    PortAccessIdentity who;
    {
        std::lock_guard<std::mutex> lock(g_identityMutex);
        who = g_testIdentity ? *g_testIdentity : ProcessIdentity();
    }
    const std::optional<unsigned> group = PortGroupToJoin(st.st_mode, st.st_uid, st.st_gid, who);
    if (!group) return {};
    const std::string name = GroupName(*group);
    const std::string user = UserName(who.uid);
    return "没有权限打开串口 " + device + "：请将用户 " + user + " 加入 " + name + " 组（sudo usermod -aG " +
           name + " " + user + "），然后注销并重新登录。";
}
#endif
