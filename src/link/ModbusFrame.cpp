/*
 * Builds Modbus RTU read and write requests in the object's two fixed areas, computes and checks
 * the CRC, decodes signed registers and tells a reply's length from its first bytes. Each build
 * clears its area and returns a pointer into it, so the next build of the same kind overwrites the
 * frame the last one returned.
 */
#include "link/ModbusFrame.h"

#include <cstring>

uint16_t CModbusFrame::Crc16(const uint8_t* bytes, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        // Each byte is folded in low bit first, shifting right; the result goes on the wire low
        // byte first, the order PutCrc writes and CheckCrc compares.
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

bool CModbusFrame::CheckCrc(const uint8_t* bytes, size_t length) {
    // Fewer than three bytes cannot hold one byte of frame plus the two-byte CRC.
    if (length < 3) return false;
    const uint16_t crc = Crc16(bytes, length - 2);
    return bytes[length - 2] == (crc & 0xFF) && bytes[length - 1] == (crc >> 8);
}

int32_t CModbusFrame::DecodeRegister(const uint8_t* bytes, int offset) {
    // The sign comes from the high byte: bytes 0xFF, 0xFE give -1 * 256 + 254 = -2.
    const auto high = static_cast<int8_t>(bytes[offset + 1]);
    return static_cast<int32_t>(high) * 256 + bytes[offset + 2];
}

static void PutWord(uint8_t* at, int value) {
    at[0] = static_cast<uint8_t>((value >> 8) & 0xFF);
    at[1] = static_cast<uint8_t>(value & 0xFF);
}

static void PutCrc(uint8_t* frame, size_t length) {
    const uint16_t crc = CModbusFrame::Crc16(frame, length);
    frame[length] = static_cast<uint8_t>(crc & 0xFF);
    frame[length + 1] = static_cast<uint8_t>(crc >> 8);
}

uint8_t* CModbusFrame::BuildReadRequest(uint8_t slave, int firstRegister, int count) {
    std::memset(m_read, 0, sizeof m_read);
    m_read[0] = slave;
    m_read[1] = 3;
    PutWord(m_read + 2, firstRegister);
    PutWord(m_read + 4, count);
    PutCrc(m_read, 6);
    return m_read;
}

uint8_t* CModbusFrame::BuildWriteRequest(uint8_t slave, int firstRegister, int firstIndex, int count,
                                         const int32_t* values) {
    std::memset(m_write, 0, sizeof m_write);
    // The area is cleared before the count is checked, so a refused count leaves it zeroed.
    if (count < 1 || count > kMaxWriteRegisters) return nullptr;
    m_write[0] = slave;
    m_write[1] = 16;
    PutWord(m_write + 2, firstRegister);
    PutWord(m_write + 4, count);
    m_write[6] = static_cast<uint8_t>((2 * count) & 0xFF);
    for (int i = 0; i < count; ++i)
        PutWord(m_write + 7 + 2 * i, values[firstIndex + i]);
    PutCrc(m_write, 7 + 2 * static_cast<size_t>(count));
    return m_write;
}

size_t ReplyFrameLength(const uint8_t* bytes, size_t got) {
    if (got < 2) return 0;
    const uint8_t function = bytes[1];
    if (function & 0x80) return 5;
    if (function == 16) return 8;
    if (function == 3 && got >= 3) return 5 + static_cast<size_t>(bytes[2]);
    return 0;
}
