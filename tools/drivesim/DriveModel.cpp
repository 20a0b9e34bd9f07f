#include "DriveModel.h"

#include "parameters/Catalogue.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace drivesim {

namespace {

constexpr double kCountsPerTurn = 131072.0;
constexpr int kLogicVersion = 102;

// Monitor words (register 0x1000 + word).
enum Word : int {
    kSpeed = 0,
    kPosition = 1,        // 1 low, 2 high
    kPositionCommand = 3, // 3, 4
    kDeviation = 5,       // 5, 6
    kTorque = 7,
    kCurrent = 8,
    kMode = 9,
    kTemperature = 10,
    kSpeedCommand = 11,
    kTorqueCommand = 12,
    kRotorAngle = 13, // 13, 14
    kInputs = 15,
    kOutputs = 16,
    kEncoder = 17,
    kBusVoltage = 18,
    kAlarm = 19,
    kVersion = 20,
    kRelay = 21,
    kRunState = 22,
    kExternalVoltage = 23,
    kAbsolutePosition = 24, // 24..27, least significant word first
};

// Moves value towards goal by at most step.
double Approach(double value, double goal, double step) {
    if (value < goal) return std::min(goal, value + step);
    return std::max(goal, value - step);
}

} // namespace

DriveModel::DriveModel(uint16_t* registers, int initialAlarm, Clock::time_point now)
    : m_regs(registers), m_start(now), m_last(now), m_alarm(initialAlarm) {
    std::fill(m_regs, m_regs + kRegisterSpan, uint16_t{0});
    for (int g = 0; g < kParameterGroupCount; ++g) {
        const auto group = static_cast<ParameterGroup>(g);
        for (int row = 0; row < RowCount(group); ++row) {
            const int reg = RegisterAddress(group, row);
            if (reg < 0 || reg >= kMonitorBase) continue;
            m_exists[reg] = true;
            m_regs[reg] = static_cast<uint16_t>(GetParameterRow(group, row).factoryDefault);
        }
    }
    for (int reg = kMonitorBase; reg < kRegisterSpan; ++reg)
        m_exists[reg] = true;
    m_mode = Param(kRegControlMode);
    WriteMonitor(now);
}

bool DriveModel::IsParameter(int reg) const {
    return reg >= 0 && reg < kMonitorBase && m_exists[reg];
}

bool DriveModel::CanRead(int first, int count) const {
    if (first < 0 || count < 1 || first + count > kRegisterSpan) return false;
    return std::all_of(m_exists.begin() + first, m_exists.begin() + first + count, [](bool e) { return e; });
}

bool DriveModel::CanWrite(int first, int count) const {
    if (!CanRead(first, count)) return false;
    // The monitor block is read-only.
    return first + count <= kMonitorBase;
}

void DriveModel::AfterWrite(int first, int count, Clock::time_point now) {
    for (int reg = first; reg < first + count; ++reg) {
        if (reg == kRegSoftReset && m_regs[reg] != 0) m_restartEnd = now + kRestartTime;
        if (reg == kRegAlarmClear && m_regs[reg] != 0) {
            m_regs[reg] = 0;
            SetAlarm(0);
        }
    }
}

void DriveModel::FinishRestart() {
    m_restartEnd.reset();
    m_regs[kRegSoftReset] = 0;
    // The drive comes back with the jog inputs released, the motor at rest, the position cleared
    // and the control mode of PA-4.
    m_regs[kRegForcedInputs3] &= static_cast<uint16_t>(~0x60u);
    m_speed = 0;
    m_reference = 0;
    m_integral = 0;
    m_drive = 0;
    m_accel = 0;
    m_torque = 0;
    m_position = 0;
    m_mode = Param(kRegControlMode);
}

double DriveModel::TargetSpeed() const {
    if (Restarting() || m_alarm != 0) return 0;
    if (m_mode != 1 || Param(kRegSpeedSource) != 5) return 0;
    const bool jogp = m_regs[kRegForcedInputs3] & 0x20;
    const bool jogn = m_regs[kRegForcedInputs3] & 0x40;
    const double jogSpeed = std::abs(Param(kRegJogSpeed));
    if (jogp && !jogn) return jogSpeed;
    if (jogn && !jogp) return -jogSpeed;
    return 0;
}

void DriveModel::Tick(Clock::time_point now) {
    if (m_restartEnd && now >= *m_restartEnd) FinishRestart();
    const double dt = std::max(0.0, std::chrono::duration<double>(now - m_last).count());
    m_last = now;

    // The command: the target ramped by PA-40 (the time for 1000 rpm when its size grows) and
    // PA-41 (when it shrinks); a reversal first ramps to standstill. The motor follows it through
    // the speed loop.
    m_target = TargetSpeed();
    const double before = m_speed;
    StepSpeedLoop(dt);
    m_accel = dt > 0 ? (m_speed - before) / dt : 0;
    m_position += m_speed / 60.0 * kCountsPerTurn * dt;

    // Torque: friction growing with speed plus the share that accelerates the rotor; the actual
    // torque follows the command within about 10 ms.
    double torqueCommand = 0;
    if (m_speed != 0) torqueCommand = (m_speed > 0 ? 1 : -1) * (3.0 + std::abs(m_speed) / 600.0);
    torqueCommand += m_accel * 0.004;
    m_torque += (torqueCommand - m_torque) * std::min(1.0, dt / 0.01);
    if (m_speed == 0 && m_accel == 0 && std::abs(m_torque) < 0.5) m_torque = 0;

    // The drive warms up while the motor runs and cools down towards 35 degrees at rest.
    const double current = CurrentAmperes();
    const double warm = std::min(450.0, 352.0 + std::abs(m_speed) / 6000.0 * 60.0 + current * 4.0);
    const double tau = warm > m_temperature ? 120.0 : 300.0;
    m_temperature += (warm - m_temperature) * (1.0 - std::exp(-dt / tau));

    m_lastTorqueCommand = torqueCommand;
    WriteMonitor(now);
}

// The speed loop: a PI controller on the speed error whose torque reaches the rotor through a lag
// (current loop, filters, coupling) and moves an inertia PA-63 percent above the motor's own,
// against a constant friction. Proportional gain 0.272/s per Hz of PA-5 divided by (1 + PA-63/100);
// integral time 10 x PA-6 ms; lag 30 ms. The loop is slower than a real drive's so that a trace
// resolves it even with samples 20 ms apart (a busy PC). The lag makes a high gain ring (underdamped) and a
// low gain creep (overdamped); the integral removes the error the friction leaves. Integrated in steps of 0.2
// ms, whatever the time between requests.
void DriveModel::StepSpeedLoop(double dt) {
    constexpr double kStep = 0.0002;       // s
    constexpr double kTorqueLag = 0.030;   // s
    constexpr double kFriction = 500.0;    // rpm per second while turning
    constexpr double kMaxAccel = 300000.0; // rpm per second: the torque limit
    constexpr double kGainPerHz = 0.272;   // 1/s per Hz of PA-5 at an inertia ratio of 0
    const double gain =
        kGainPerHz * std::max(1, Param(kRegSpeedGain)) / (1.0 + std::max(0, Param(kRegInertiaRatio)) / 100.0);
    const double integral = std::max(1, Param(kRegSpeedIntegral)) / 100.0; // 10 x PA-6 ms, in s
    for (double left = dt; left > 0; left -= kStep) {
        const double h = std::min(kStep, left);
        // The ramp moves in the same small steps, so the motor answers the same however often
        // the model is advanced (every request, or every 20 ms when nobody asks).
        if (m_reference != m_target) {
            const bool growing =
                (m_reference >= 0 && m_target > m_reference) || (m_reference <= 0 && m_target < m_reference);
            const int msPer1000 = std::max(1, Param(growing ? kRegAccelTime : kRegDecelTime));
            const bool reversing = (m_reference > 0 && m_target < 0) || (m_reference < 0 && m_target > 0);
            m_reference = Approach(m_reference, reversing ? 0.0 : m_target, 1000.0 / msPer1000 * h * 1000.0);
        }
        const double error = m_reference - m_speed;
        double command = gain * (error + m_integral / integral);
        // The integral stops growing while the torque is at its limit (no wind-up).
        if (std::abs(command) < kMaxAccel) m_integral += error * h;
        command = std::clamp(command, -kMaxAccel, kMaxAccel);
        m_drive += (command - m_drive) * std::min(1.0, h / kTorqueLag);
        const double friction = std::abs(m_speed) > 0.5 ? (m_speed > 0 ? kFriction : -kFriction) : 0.0;
        m_speed += (m_drive - friction) * h;
        // At rest with nothing commanded the brake of friction holds the rotor.
        if (m_reference == 0 && m_target == 0 && std::abs(m_speed) < 0.5 && std::abs(m_drive) < kFriction) {
            m_speed = 0;
            m_integral = 0;
            m_drive = 0;
        }
    }
}

double DriveModel::CurrentAmperes() const {
    if (std::abs(m_speed) < 0.5 && std::abs(m_accel) < 1.0) return 0;
    return std::min(16.0, 0.5 + std::abs(m_speed) / 2000.0 + std::abs(m_torque) * 0.1);
}

void DriveModel::Put(int word, int32_t value) {
    if (!m_held[word]) m_regs[kMonitorBase + word] = static_cast<uint16_t>(value);
}

void DriveModel::Put32(int word, int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    Put(word, static_cast<int32_t>(bits & 0xFFFF));
    Put(word + 1, static_cast<int32_t>(bits >> 16));
}

void DriveModel::WriteMonitor(Clock::time_point now) {
    const double t = std::chrono::duration<double>(now - m_start).count();
    const auto position = static_cast<int64_t>(std::llround(m_position));
    const auto deviation = static_cast<int64_t>(std::llround(m_speed * 2.0));
    const int64_t turn = static_cast<int64_t>(kCountsPerTurn);
    const int64_t angle = ((position % turn) + turn) % turn;
    const double current = CurrentAmperes();
    const bool alarm = m_alarm != 0;
    const bool moving = std::abs(m_speed) >= 0.5 || m_target != 0;

    Put(kSpeed, static_cast<int32_t>(std::lround(m_speed)));
    Put32(kPosition, static_cast<int32_t>(static_cast<uint32_t>(position)));
    Put32(kPositionCommand, static_cast<int32_t>(static_cast<uint32_t>(position + deviation)));
    Put32(kDeviation, static_cast<int32_t>(deviation));
    Put(kTorque, static_cast<int32_t>(std::lround(m_torque)));
    Put(kCurrent, static_cast<int32_t>(std::lround(current)));
    Put(kMode, m_mode);
    Put(kTemperature, static_cast<int32_t>(std::lround(m_temperature)));
    Put(kSpeedCommand, static_cast<int32_t>(std::lround(m_target)));
    Put(kTorqueCommand, static_cast<int32_t>(std::lround(m_lastTorqueCommand)));
    Put32(kRotorAngle, static_cast<int32_t>(angle));

    // Inputs: D|1 (servo on) while there is no alarm; the forced jog inputs show on D|5 and D|6.
    const uint16_t forced = m_regs[kRegForcedInputs3];
    int inputs = alarm ? 0 : 0x01;
    if (forced & 0x20) inputs |= 0x10;
    if (forced & 0x40) inputs |= 0x20;
    Put(kInputs, inputs);
    // Outputs: DO1 servo ready, DO2 running, DO3 zero speed, DO4 alarm.
    int outputs = 0;
    if (!alarm) outputs |= 0x01;
    if (std::abs(m_speed) >= 10)
        outputs |= 0x02;
    else
        outputs |= 0x04;
    if (alarm) outputs |= 0x08;
    Put(kOutputs, outputs);
    // Encoder: the hall sensor state (1..6) of the rotor's electrical sector.
    static constexpr int kHall[6] = {1, 5, 4, 6, 2, 3};
    Put(kEncoder, kHall[static_cast<int>(angle * 6 / turn)]);

    const double ripple = 2.0 * std::sin(2.0 * std::numbers::pi * t / 2.0);
    Put(kBusVoltage, static_cast<int32_t>(std::lround(310.0 + ripple - current / 3.0)));
    Put(kAlarm, m_alarm);
    Put(kVersion, kLogicVersion);
    Put(kRelay, alarm ? 2 : 1);
    Put(kRunState, alarm ? 2 : (moving ? 3 : 1));
    Put(kExternalVoltage, alarm ? 2 : 1);

    const auto absolute = static_cast<uint64_t>(position);
    for (int i = 0; i < 4; ++i)
        Put(kAbsolutePosition + i, static_cast<int32_t>((absolute >> (16 * i)) & 0xFFFF));
}

void DriveModel::SetAlarm(int code) {
    m_alarm = static_cast<int16_t>(code);
    Put(kAlarm, m_alarm);
}

bool DriveModel::Set(int reg, int value) {
    if (IsParameter(reg)) {
        m_regs[reg] = static_cast<uint16_t>(value);
        return true;
    }
    if (!IsMonitor(reg)) return false;
    const int word = reg - kMonitorBase;
    const auto word16 = static_cast<int16_t>(value);
    switch (word) {
    case kSpeed:
        m_speed = word16;
        break;
    case kMode:
        m_mode = word16;
        break;
    case kTemperature:
        m_temperature = static_cast<uint16_t>(value);
        break;
    case kAlarm:
        m_alarm = word16;
        break;
    default:
        m_held[word] = true;
        break;
    }
    m_regs[reg] = static_cast<uint16_t>(value);
    return true;
}

void DriveModel::Release(int reg) {
    if (IsMonitor(reg)) m_held[reg - kMonitorBase] = false;
}

} // namespace drivesim
