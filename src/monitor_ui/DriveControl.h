// Moving and restarting the drive from the PC: jogging left and right and stopping, the soft
// reset and the one-step switch of the control mode (SwitchControlMode, declared in
// uibase/Pages.h). Nothing here talks to the drive directly: each command sets entries of the
// parameter value store and queues single-register writes of those rows, newest first.
#pragma once

#include <cstdint>

#include "parameters/DriveRows.h"

class QWidget;
class CPageBase;

// The jog buttons of the monitor page: "左转" (1008), "停止" (1010), "右转" (1009).
enum JogAction { JogLeft = 0, JogStop = 1, JogRight = 2 };

// Store rows of the parameters the commands use.
constexpr int kForcedInputsRow = kP3ForcedInputsRow; // P3-17, register 0x0111
constexpr int kControlModeRow = kPaControlModeRow;   // PA-4
constexpr int kPulseInputRow = kPaPulseInputRow;     // PA-14
constexpr int kSpeedSourceRow = kPaSpeedSourceRow;   // PA-22
constexpr int kTorqueSourceRow = kPaTorqueSourceRow; // PA-32
constexpr int kResetRow = kPaSoftResetRow;           // PA-60

constexpr int kJogSpeedSource = 5;
constexpr int32_t kJogNegativeBit = 0x40; // JOGN
constexpr int32_t kJogPositiveBit = 0x20; // JOGP

// The caption of every question of these commands.
extern const char* const kDriveControlCaption;  // "提示"
extern const char* const kJogModeQuestion;      // asked when the drive is not ready to jog
extern const char* const kSpeedModeQuestion;    // "是否切换到速度模式？..."
extern const char* const kPositionModeQuestion; // "是否切换到位置模式？..."
extern const char* const kTorqueModeQuestion;   // "是否切换到转矩模式？..."
extern const char* const kConnectPortFirstText; // "请连接串口后再操作"

// The new P3-17 value: bits 0..7 of value with JOGN/JOGP set for the action (left sets JOGN and
// clears JOGP, right the other way round, stop clears both); nothing above bit 7.
int32_t SetJogBits(int32_t value, JogAction action);

// The jog buttons. When the drive runs in speed mode (monitor word 9 = 1) with PA-22 = 5 the
// forced inputs P3-17 are written; otherwise the drive is first switched to jogging by speed mode
// and the user is asked whether to restart it (answered No, PA-4 and PA-22 get back the drive's
// own values, or the store's when the drive has not reported them). parent owns the question; monitorPage
// gets its jog buttons disabled while the drive restarts (either may be null).
void OnJogCommand(JogAction action, QWidget* parent, CPageBase* monitorPage);

// The "软复位" button: stores PA-60 = 1 and, once a port has been opened, stops monitoring and
// queues the write of PA-60.
void OnSoftReset();
