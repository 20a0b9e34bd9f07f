/*
 * Builds each drive command on the heap and queues it in the link's command pool, returning the
 * pool's result.
 */
#include "drive/DriveCommands.h"

static int Queue(CSerialCommandBase* command) {
    const int ok = CSerialCommandPool::GetInstance().AddCommand(command, 1);
    // The pool refused the command, so it is freed here; no caller ever owns it.
    if (!ok) delete command;
    return ok;
}

int QueueIntRead() {
    return Queue(new CSerialCommandIntRead);
}
int QueueIntReadMonitor() {
    return Queue(new CSerialCommandIntReadMonitor);
}
int QueueIntReadTEXT() {
    return Queue(new CSerialCommandIntReadTEXT);
}
int QueueIntWrite(int row, int group, WriteSource source) {
    auto* write =
        new CSerialCommandIntWrite(static_cast<uint16_t>(row), static_cast<uint16_t>(group), source);
    write->madeFor = ActiveDriveTarget();
    return Queue(write);
}
