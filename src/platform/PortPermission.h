// Why a serial device cannot be opened for lack of permission, and what to do about it. On Linux
// serial devices belong to a group (dialout) whose members may read and write them; a user
// outside it is refused.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Who opens the device: the effective user and every group of the process.
struct PortAccessIdentity {
    unsigned uid = 0;
    std::vector<unsigned> groups;
};

// The group to join for a device with these mode bits, owner and group, as seen by who: the
// device's group when its members may read and write it but who may not (by the owner, group and
// other bits, the way the kernel checks them). Nothing when who may already read and write it
// (root always may), or when joining the group would not help.
std::optional<unsigned> PortGroupToJoin(unsigned mode, unsigned ownerUid, unsigned ownerGid,
                                        const PortAccessIdentity& who);

// The line that tells the user how to get access to device (in the program's language, naming
// the group and the user), or an empty text when the device is missing, can be opened by this
// process, or the group would not help. Always empty on Windows.
std::string PortPermissionHint(const std::string& device);

// Tests: the identity PortPermissionHint judges by, in place of the process's own; null restores it.
void SetPortAccessIdentityForTesting(const PortAccessIdentity* who);
