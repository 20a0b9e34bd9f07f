// The words of the monitor block (register 0x1000 + word) the program reads by name, each
// defined once here.
#pragma once

constexpr int kSpeedWord = 0;           // motor speed, rpm
constexpr int kPositionLowWord = 1;     // position, low 16 bits
constexpr int kPositionHighWord = 2;    // position, high 16 bits
constexpr int kCurrentWord = 8;         // motor current
constexpr int kModeWord = 9;            // the control mode the drive runs in: 0 position, 1 speed, 2 torque
constexpr int kTemperatureWord = 10;    // drive temperature
constexpr int kInputTerminalWord = 15;  // input terminals: bit j is terminal Ij
constexpr int kOutputTerminalWord = 16; // output terminals: bit j is terminal Oj
constexpr int kBusVoltageWord = 18;     // main circuit voltage
constexpr int kAlarmWord = 19;          // the active alarm code
