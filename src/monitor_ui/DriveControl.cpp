#include "monitor_ui/DriveControl.h"

#include <QString>

#include "drive/DriveCommands.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "monitor/MonitorData.h"
#include "monitor/MonitorWords.h"
#include "parameters/Catalogue.h"
#include "parameters/DriveValues.h"
#include "widgets/MessageSeam.h"
#include "uibase/Pages.h"

const char* const kDriveControlCaption = "提示";
const char* const kJogModeQuestion = "检查到当前模式无法开启点动功能，请问是否需要切换到运动模式？\n\n"
                                     "注意：切换模式系统将复位，编码器位置信息将被清零！";
const char* const kSpeedModeQuestion =
    "是否切换到速度模式？\n\n注意：切换模式系统将复位，编码器位置信息将被清零！";
const char* const kPositionModeQuestion =
    "是否切换到位置模式？\n\n注意：切换模式系统将复位，编码器位置信息将被清零！";
const char* const kTorqueModeQuestion =
    "是否切换到转矩模式？\n\n注意：切换模式系统将复位，编码器位置信息将被清零！";
const char* const kConnectPortFirstText = "请连接串口后再操作";

namespace {

constexpr int kSpeedMode = 1;

int32_t StoredPA(int row) {
    return g_ParameterValues.Get(ParameterGroup::PA, row);
}
void StorePA(int row, int32_t value) {
    g_ParameterValues.Set(ParameterGroup::PA, row, value);
}

// The value to put back when the user declines a change of the row: the drive's own value when
// it is known (read or written in this run), else the store's. The store may hold a value the
// drive never had (a parameter file that was opened); writing that back would set a mode the
// user never chose. Taken before the new values are queued, whose writes change what is known.
int32_t ValueToRestore(int row) {
    return g_DriveValues.IsKnown(ParameterGroup::PA, row) ? g_DriveValues.Get(ParameterGroup::PA, row)
                                                          : StoredPA(row);
}

bool AskYesNo(QWidget* parent, const char* text) {
    return MessageBox(parent, QString::fromUtf8(text), QString::fromUtf8(kDriveControlCaption), MB_YESNO) ==
           IDYES;
}

// Stores a pair of PA entries and queues their writes, the first row first.
void StoreAndWritePair(int firstRow, int32_t firstValue, int secondRow, int32_t secondValue,
                       WriteSource source) {
    StorePA(firstRow, firstValue);
    StorePA(secondRow, secondValue);
    QueueIntWrite(firstRow, kGroupPA, source);
    QueueIntWrite(secondRow, kGroupPA, source);
}

// The drive restarts after PA-60 = 1 is written; until that write completes the jog buttons
// stay disabled (the view enables them again on the completion of every write). The restart is
// recorded as part of the command that asked for it (source).
void RequestRestart(CPageBase* monitorPage, bool stopMonitoring, WriteSource source) {
    if (monitorPage) monitorPage->EnableJogButtons(false);
    StorePA(kResetRow, 1);
    if (stopMonitoring) g_bMonitoring = 0;
    QueueIntWrite(kResetRow, kGroupPA, source);
}

} // namespace

int32_t SetJogBits(int32_t value, JogAction action) {
    int32_t bits = value & 0xFF;
    switch (action) {
    case JogLeft:
        bits = (bits | kJogNegativeBit) & ~kJogPositiveBit;
        break;
    case JogRight:
        bits = (bits | kJogPositiveBit) & ~kJogNegativeBit;
        break;
    case JogStop:
        bits &= ~(kJogNegativeBit | kJogPositiveBit);
        break;
    }
    return bits;
}

void OnJogCommand(JogAction action, QWidget* parent, CPageBase* monitorPage) {
    if (!g_bConnected) return;

    if (g_MonitorBlock[kModeWord].load() == kSpeedMode && StoredPA(kSpeedSourceRow) == kJogSpeedSource) {
        const int32_t forced = g_ParameterValues.Get(ParameterGroup::P3, kForcedInputsRow);
        g_ParameterValues.Set(ParameterGroup::P3, kForcedInputsRow, SetJogBits(forced, action));
        QueueIntWrite(kForcedInputsRow, kGroupP3, WriteSource::Jog);
        return;
    }

    // Not ready to jog: put the drive into speed mode with the jog inputs as speed source first,
    // then ask whether to restart it so that the new mode takes effect. The writes run while the
    // question is open.
    const int32_t oldMode = ValueToRestore(kControlModeRow);
    const int32_t oldSource = ValueToRestore(kSpeedSourceRow);
    StoreAndWritePair(kControlModeRow, kSpeedMode, kSpeedSourceRow, kJogSpeedSource, WriteSource::Jog);
    if (AskYesNo(parent, kJogModeQuestion)) {
        // Monitoring goes on; the restart's write switches it on again anyway.
        RequestRestart(monitorPage, false, WriteSource::Jog);
    } else {
        StoreAndWritePair(kControlModeRow, oldMode, kSpeedSourceRow, oldSource, WriteSource::Jog);
    }
}

void OnSoftReset() {
    StorePA(kResetRow, 1);
    if (!g_bConnected) return;
    g_bMonitoring = 0;
    QueueIntWrite(kResetRow, kGroupPA, WriteSource::SoftReset);
}

void SwitchControlMode(ControlMode mode, QWidget* parent, CPageBase* monitorPage) {
    if (!g_bConnected) {
        // Either answer only closes the box.
        AskYesNo(parent, kConnectPortFirstText);
        return;
    }

    int secondRow = kSpeedSourceRow;
    const char* question = kSpeedModeQuestion;
    switch (mode) {
    case ControlMode::Speed:
        secondRow = kSpeedSourceRow;
        question = kSpeedModeQuestion;
        break;
    case ControlMode::Position:
        secondRow = kPulseInputRow;
        question = kPositionModeQuestion;
        break;
    case ControlMode::Torque:
        secondRow = kTorqueSourceRow;
        question = kTorqueModeQuestion;
        break;
    }

    const int32_t oldMode = ValueToRestore(kControlModeRow);
    const int32_t oldSecond = ValueToRestore(secondRow);
    StoreAndWritePair(kControlModeRow, static_cast<int32_t>(mode), secondRow, 0, WriteSource::ModeSwitch);
    if (AskYesNo(parent, question))
        RequestRestart(monitorPage, true, WriteSource::ModeSwitch);
    else
        StoreAndWritePair(kControlModeRow, oldMode, secondRow, oldSecond, WriteSource::ModeSwitch);
}
