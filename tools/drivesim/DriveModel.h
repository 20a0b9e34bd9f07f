// The simulated drive behind the slave: its holding registers (every catalogued parameter and the
// 28-word monitor block) and a simple motor that the monitor words describe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace drivesim {

using Clock = std::chrono::steady_clock;

constexpr int kMonitorBase = 0x1000;
constexpr int kMonitorWords = 28;
// Registers 0 .. kRegisterSpan-1 are held in one array; only some of them exist on the drive.
constexpr int kRegisterSpan = kMonitorBase + kMonitorWords;

// Registers of the parameters the model reacts to.
constexpr int kRegControlMode = 4;       // PA-4
constexpr int kRegSpeedGain = 5;         // PA-5, Hz
constexpr int kRegSpeedIntegral = 6;     // PA-6, ms
constexpr int kRegJogSpeed = 21;         // PA-21, rpm
constexpr int kRegSpeedSource = 22;      // PA-22, 5 = jog by input terminals
constexpr int kRegAccelTime = 40;        // PA-40, ms per 1000 rpm
constexpr int kRegDecelTime = 41;        // PA-41, ms per 1000 rpm
constexpr int kRegSoftReset = 60;        // PA-60
constexpr int kRegAlarmClear = 61;       // PA-61
constexpr int kRegInertiaRatio = 63;     // PA-63, percent
constexpr int kRegForcedInputs3 = 0x111; // P3-17: bit 5 JOGP, bit 6 JOGN

// How long the drive stays silent after a soft reset.
constexpr std::chrono::milliseconds kRestartTime{1000};

class DriveModel {
  public:
    // registers: kRegisterSpan words, filled here with the factory defaults.
    DriveModel(uint16_t* registers, int initialAlarm, Clock::time_point now);

    bool IsParameter(int reg) const;
    bool IsMonitor(int reg) const { return reg >= kMonitorBase && reg < kRegisterSpan; }
    // Whether every register of the range exists (reads) or exists and is writable (writes).
    bool CanRead(int first, int count) const;
    bool CanWrite(int first, int count) const;

    // Reacts to registers that a function-16 request has just stored: PA-60 starts the
    // restart, PA-61 clears the alarm.
    void AfterWrite(int first, int count, Clock::time_point now);
    bool Restarting() const { return m_restartEnd.has_value(); }

    // Advances the motor to now and rewrites the monitor words; finishes a restart that is due.
    void Tick(Clock::time_point now);

    void SetAlarm(int code);
    // Control line "set": a parameter register takes the value as it stands; a monitor word
    // backed by the motor's state (speed, control mode, temperature, alarm) changes that state,
    // any other monitor word is held at the value until Release. False when reg does not exist.
    bool Set(int reg, int value);
    void Release(int reg);

  private:
    int Param(int reg) const { return static_cast<int16_t>(m_regs[reg]); }
    void Put(int word, int32_t value);
    void Put32(int word, int32_t value);
    void FinishRestart();
    double TargetSpeed() const;
    double CurrentAmperes() const;
    // Advances the speed loop by dt seconds towards the ramped command m_reference.
    void StepSpeedLoop(double dt);
    void WriteMonitor(Clock::time_point now);

    uint16_t* m_regs;
    std::array<bool, kRegisterSpan> m_exists{};
    std::array<bool, kMonitorWords> m_held{};

    Clock::time_point m_start;
    Clock::time_point m_last;
    std::optional<Clock::time_point> m_restartEnd;

    int m_mode = 0;
    int m_alarm = 0;
    double m_speed = 0;         // rpm
    double m_accel = 0;         // rpm per second, of the last step
    double m_target = 0;        // rpm
    double m_reference = 0;     // rpm: the target after the acceleration and deceleration ramps
    double m_integral = 0;      // rpm * s: the speed loop's integral of the error
    double m_drive = 0;         // rpm per second: the acceleration the loop's torque gives the rotor
    double m_position = 0;      // encoder counts, 131072 a turn
    double m_temperature = 352; // tenths of a degree
    double m_torque = 0;        // percent of rated torque
    double m_lastTorqueCommand = 0;
};

} // namespace drivesim
