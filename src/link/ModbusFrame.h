// Modbus RTU request frames, the CRC and register decoding.
#pragma once

#include <cstddef>
#include <cstdint>

class CModbusFrame {
  public:
    static constexpr int kReadAreaSize = 8;
    static constexpr int kWriteAreaSize = 256;
    static constexpr int kMaxWriteRegisters = 123;

    // Fills the 8-byte read area with a function-3 request and returns it.
    uint8_t* BuildReadRequest(uint8_t slave, int firstRegister, int count);
    // Fills the write area with a function-16 request carrying values[firstIndex .. firstIndex+count-1]
    // (low 16 bits each) and returns it; the frame is 9 + 2 * count bytes long. Returns nullptr
    // when count does not fit the area.
    uint8_t* BuildWriteRequest(uint8_t slave, int firstRegister, int firstIndex, int count,
                               const int32_t* values);

    static uint16_t Crc16(const uint8_t* bytes, size_t length);
    // The signed 16-bit register whose high byte is at offset + 1 and low byte at offset + 2.
    static int32_t DecodeRegister(const uint8_t* bytes, int offset);
    // True when the last two of length bytes are the CRC of the bytes before them.
    static bool CheckCrc(const uint8_t* bytes, size_t length);

  private:
    uint8_t m_read[kReadAreaSize] = {};
    uint8_t m_write[kWriteAreaSize] = {};
};

// The length of the reply frame these first bytes begin: function 3, 5 + byte count; function 16,
// 8; an exception reply, 5. 0 while it cannot be told yet, or for any other function.
size_t ReplyFrameLength(const uint8_t* bytes, size_t got);
