// The catalogue rows the program acts on by name, each defined once here. A constant is the row
// of its group in the catalogue (GetParameterRow) and in the value store; the group is the one its
// name begins with. kNamedRows lists them with their parameter numbers, checked by the tests.
#pragma once

#include "parameters/Catalogue.h"

// Group codes as the queued writes take them.
constexpr int kGroupP3 = static_cast<int>(ParameterGroup::P3);
constexpr int kGroupPA = static_cast<int>(ParameterGroup::PA);

// Group P3.
constexpr int kP3FirstInputFunctionRow = 0;   // P3-0: function of input terminal 1 (P3-0..P3-5)
constexpr int kP3ForcedInputsRow = 10;        // P3-17: forced inputs, bit 6 JOGN, bit 5 JOGP
constexpr int kP3FirstOutputFunctionRow = 13; // P3-20: function of output terminal 1 (P3-20..P3-23)

// Group PA.
constexpr int kPaSoftwareVersionRow = 2;  // PA-2: read only
constexpr int kPaControlModeRow = 4;      // PA-4: 0 position, 1 speed, 2 torque
constexpr int kPaPulsesPerRevRow = 10;    // PA-11: command pulses per motor revolution
constexpr int kPaGearNumeratorRow = 11;   // PA-12: electronic gear, first numerator
constexpr int kPaGearDenominatorRow = 12; // PA-13: electronic gear, denominator
constexpr int kPaPulseInputRow = 13;      // PA-14: position command input
constexpr int kPaSpeedSourceRow = 21;     // PA-22: speed command source, 5 = jog by input terminals
constexpr int kPaTorqueSourceRow = 31;    // PA-32: torque command source
constexpr int kPaSoftResetRow = 56;       // PA-60: soft reset, 1 restarts the drive
constexpr int kPaAlarmClearRow = 57;      // PA-61: alarm clear

struct NamedRow {
    ParameterGroup group;
    int row;
    const char* number; // the catalogue's number text of that row
};

inline constexpr NamedRow kNamedRows[] = {
    {ParameterGroup::P3, kP3FirstInputFunctionRow, "P3-0"},
    {ParameterGroup::P3, kP3ForcedInputsRow, "P3-17"},
    {ParameterGroup::P3, kP3FirstOutputFunctionRow, "P3-20"},
    {ParameterGroup::PA, kPaSoftwareVersionRow, "PA-2"},
    {ParameterGroup::PA, kPaControlModeRow, "PA-4"},
    {ParameterGroup::PA, kPaPulsesPerRevRow, "PA-11"},
    {ParameterGroup::PA, kPaGearNumeratorRow, "PA-12"},
    {ParameterGroup::PA, kPaGearDenominatorRow, "PA-13"},
    {ParameterGroup::PA, kPaPulseInputRow, "PA-14"},
    {ParameterGroup::PA, kPaSpeedSourceRow, "PA-22"},
    {ParameterGroup::PA, kPaTorqueSourceRow, "PA-32"},
    {ParameterGroup::PA, kPaSoftResetRow, "PA-60"},
    {ParameterGroup::PA, kPaAlarmClearRow, "PA-61"},
};
