#include "FuzzEntries.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QVariant>

#include "journal/Journal.h"
#include "journal/JournalSpool.h"
#include "link/Exchange.h"
#include "link/TcpTransport.h"
#include "link/ModbusFrame.h"
#include "link/ReplyCheck.h"
#include "drive/Transactions.h"
#include "monitor/MonitorData.h"
#include "monitor/MonitorWords.h"
#include "parameters/Catalogue.h"
#include "parameters/DriveValues.h"
#include "parameters/ParameterFile.h"
#include "platform/IniFile.h"
#include "trace/TraceJournal.h"
#include "trace/TraceKeeper.h"

namespace {

constexpr uint8_t kSlave = 1;

enum class RequestKind { BlockRead, Probe, MonitorRead, RawRead, Write };

// One request exactly as the transactions build it, and what the link does with a good reply.
struct Request {
    RequestKind kind;
    uint8_t bytes[16];
    size_t length;
    size_t expected; // length of the reply that answers it
    int block = 0;   // BlockRead: index into kParameterBlocks
    int count = 0;   // registers a read asks for
};

Request ReadRequest(RequestKind kind, int firstRegister, int count) {
    CModbusFrame frame;
    Request request{kind, {}, 8, 5 + 2 * static_cast<size_t>(count), 0, count};
    std::copy_n(frame.BuildReadRequest(kSlave, firstRegister, count), 8, request.bytes);
    return request;
}

// Every request the link makes: each block of the read-out, the probe, the monitor read, a raw
// read of the tool and the write of one catalogue row. The selector chooses the row written and
// the raw read's registers.
std::vector<Request> EveryRequest(uint8_t selector) {
    std::vector<Request> requests;
    for (int b = 0; b < kParameterBlockCount; ++b) {
        Request request =
            ReadRequest(RequestKind::BlockRead, kParameterBlocks[b].firstRegister, kParameterBlocks[b].count);
        request.block = b;
        requests.push_back(request);
    }
    requests.push_back(ReadRequest(RequestKind::Probe, 0, 1));
    requests.push_back(ReadRequest(RequestKind::MonitorRead, kMonitorFirstRegister, kMonitorWordCount));
    requests.push_back(ReadRequest(RequestKind::RawRead, selector * 7, 1 + selector % 125));

    int index = selector;
    auto group = ParameterGroup::P3;
    for (int g = 0;; g = (g + 1) % kParameterGroupCount) {
        group = static_cast<ParameterGroup>(g);
        if (index < RowCount(group)) break;
        index -= RowCount(group);
    }
    CModbusFrame frame;
    const int32_t value = GetParameterRow(group, index).factoryDefault;
    Request write{RequestKind::Write, {}, 11, 8};
    std::copy_n(frame.BuildWriteRequest(kSlave, RegisterAddress(group, index), 0, 1, &value), 11,
                write.bytes);
    requests.push_back(write);
    return requests;
}

// The rule the check must follow, said plainly: a reply answers its request when it has the
// expected length, comes from the request's slave with the request's function and an intact
// CRC, and carries the byte count of a read or the echo of a write.
bool Answers(const Request& request, const uint8_t* reply, size_t got) {
    if (got != request.expected || reply[0] != request.bytes[0] || reply[1] != request.bytes[1] ||
        !CModbusFrame::CheckCrc(reply, got))
        return false;
    if (request.bytes[1] == 3) return reply[2] == got - 5;
    return std::equal(reply + 2, reply + 6, request.bytes + 2);
}

// The check's verdict on got bytes of reply agrees with the rule, and a fault it names is one the
// bytes show.
bool CheckAgrees(const Request& request, const uint8_t* reply, size_t got) {
    const ReplyCheck check = CheckReply(request.bytes, request.length, reply, got);
    if (check.Ok() != Answers(request, reply, got)) return false;
    if (DescribeReply(check).empty()) return false;
    switch (check.fault) {
    case ReplyFault::None:
        // The reply-driven read would have found this reply whole at exactly this length.
        return ReplyFrameLength(reply, got) == got;
    case ReplyFault::NoReply:
        return got == 0;
    case ReplyFault::BadCrc:
        return got == request.expected && !CModbusFrame::CheckCrc(reply, got);
    case ReplyFault::Exception:
        return got == 5 && reply[0] == request.bytes[0] && reply[1] == (request.bytes[1] | 0x80) &&
               CModbusFrame::CheckCrc(reply, got) && check.exceptionCode == reply[2] &&
               ReplyFrameLength(reply, got) == 5;
    case ReplyFault::WrongSlave:
        return got >= 4 && reply[0] != request.bytes[0] && CModbusFrame::CheckCrc(reply, got);
    case ReplyFault::WrongFunction:
        return got >= 4 && reply[1] != request.bytes[1] && CModbusFrame::CheckCrc(reply, got);
    case ReplyFault::WrongEcho:
        return request.bytes[1] == 16 && got == request.expected;
    case ReplyFault::WrongLength:
        return true;
    case ReplyFault::ExtraFrame:
    case ReplyFault::ConnectionClosed:
    case ReplyFault::WrongTransaction:
    case ReplyFault::WrongProtocol:
        return false; // the transport's findings, never the check's
    }
    return false;
}

int32_t Register(const uint8_t* reply, int i) {
    return static_cast<int16_t>((reply[3 + 2 * i] << 8) | reply[4 + 2 * i]);
}

// What the link does with a good reply, and what must then hold: every register lands where the
// request asked for it as its signed 16-bit value, and the monitor page's texts can be made of it.
bool DecodeAgrees(const Request& request, const uint8_t* reply) {
    switch (request.kind) {
    case RequestKind::BlockRead: {
        const ParameterBlock& block = kParameterBlocks[request.block];
        const auto group = static_cast<ParameterGroup>(block.group);
        if (block.firstRow + block.count > RowCount(group)) return false;
        StoreBlockReply(block, reply);
        for (int i = 0; i < block.count; ++i) {
            const int row = block.firstRow + i;
            if (g_ParameterValues.Get(group, row) != Register(reply, i) ||
                !g_DriveValues.IsKnown(group, row) || g_DriveValues.Get(group, row) != Register(reply, i))
                return false;
        }
        return true;
    }
    case RequestKind::MonitorRead: {
        StoreMonitorReply(reply);
        for (int i = 0; i < kMonitorWordCount; ++i)
            if (g_MonitorBlock[i] != Register(reply, i)) return false;
        for (int row = 1; row <= kStatusRowCount; ++row)
            if (FormatStatusValue(row).empty()) return false;
        (void)g_AlarmNames[g_MonitorBlock[kAlarmWord]];
        (void)g_AlarmRemedies[g_MonitorBlock[kAlarmWord]];
        return FormatTerminalBits(g_MonitorBlock[kInputTerminalWord]).size() >= 8;
    }
    case RequestKind::RawRead: {
        std::vector<int32_t> out(static_cast<size_t>(request.count));
        DecodeReplyRegisters(reply, request.count, out.data());
        for (int i = 0; i < request.count; ++i)
            if (out[static_cast<size_t>(i)] != Register(reply, i)) return false;
        return true;
    }
    case RequestKind::Probe:
    case RequestKind::Write:
        return true; // nothing is read from these replies but that they answer
    }
    return false;
}

// Plays a gateway on the far end of a socket pair: takes the request the link sends, answers with
// the input's bytes at once and closes. For Modbus TCP the input's first two bytes are XORed with
// the request's transaction id, so that an input beginning 00 00 answers this request whatever
// its id. The link's exchange runs on this end.
ExchangeResult ExchangeThroughGateway(LinkFraming framing, const Request& request, const uint8_t* data,
                                      size_t size, uint8_t* reply, size_t capacity,
                                      std::vector<uint8_t>* answer) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    SetLinkFraming(framing, "fuzz-gateway", 502);
    TcpUseConnection(pair[0]);
    answer->assign(data, data + size);
    std::thread gateway([&] {
        uint8_t sent[64];
        pollfd p{pair[1], POLLIN, 0};
        const ssize_t n = poll(&p, 1, 5000) == 1 ? recv(pair[1], sent, sizeof sent, 0) : 0;
        if (framing == LinkFraming::Tcp && n >= 2 && answer->size() >= 2) {
            (*answer)[0] ^= sent[0];
            (*answer)[1] ^= sent[1];
        }
        if (n > 0 && !answer->empty()) (void)!send(pair[1], answer->data(), answer->size(), MSG_NOSIGNAL);
        close(pair[1]);
    });
    const ExchangeResult x = TcpExchange(request.bytes, request.length, reply, capacity, request.expected,
                                         std::chrono::milliseconds(2000));
    gateway.join();
    TcpClose();
    return x;
}

// The reply the link took answers its request by the reply check, with nothing the transport
// found wrong.
bool Taken(const Request& request, const ExchangeResult& x, const uint8_t* reply) {
    return x.fault == ReplyFault::None && x.received > 0 &&
           CheckReply(request.bytes, request.length, reply, x.received).Ok();
}

// The Modbus TCP frames of a gateway's answer, walked plainly: true when one with the transaction
// id tid, protocol 0, comes whole (before anything that breaks the stream) and stands for reply.
bool StreamHoldsReply(const std::vector<uint8_t>& stream, uint16_t tid, const uint8_t* reply, size_t length) {
    size_t at = 0;
    while (at + 7 <= stream.size()) {
        const uint8_t* h = stream.data() + at;
        const size_t pdu = static_cast<size_t>((h[4] << 8) | h[5]);
        if (h[2] != 0 || h[3] != 0 || pdu < 2 || pdu > 254 || at + 6 + pdu > stream.size()) return false;
        if (((h[0] << 8) | h[1]) == tid)
            return length == pdu + 2 && reply[0] == h[6] && std::equal(h + 7, h + 6 + pdu, reply + 1) &&
                   CModbusFrame::CheckCrc(reply, length);
        at += 6 + pdu;
    }
    return false;
}

std::string TempPath(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid())))
        .string();
}

} // namespace

bool FuzzLinkReply(const uint8_t* data, size_t size) {
    if (size < 1) return true;
    const size_t arrived = std::min<size_t>(size - 1, 255);
    for (const Request& request : EveryRequest(data[0])) {
        // The link hands the check at most the expected length; a copy of exactly the bytes
        // handed over lets the sanitizers see any read beyond them.
        const size_t got = std::min(arrived, request.expected);
        const std::vector<uint8_t> reply(data + 1, data + 1 + got);
        if (!CheckAgrees(request, reply.data(), got)) return false;
        if (CheckReply(request.bytes, request.length, reply.data(), got).Ok() &&
            !DecodeAgrees(request, reply.data()))
            return false;
        // A reply longer than asked for (more than the link ever hands over) never answers.
        if (arrived > request.expected) {
            const std::vector<uint8_t> longer(data + 1, data + 1 + arrived);
            if (CheckReply(request.bytes, request.length, longer.data(), arrived).Ok()) return false;
        }
    }
    return true;
}

bool FuzzModbusTcpReply(const uint8_t* data, size_t size) {
    const size_t n = std::min<size_t>(size, 4096);
    // The probe, the monitor read and a write: the three reply lengths the link asks for.
    for (const Request& request : EveryRequest(n > 0 ? data[0] : 0)) {
        if (request.kind != RequestKind::Probe && request.kind != RequestKind::MonitorRead &&
            request.kind != RequestKind::Write)
            continue;
        uint8_t reply[260];
        std::vector<uint8_t> answer;
        const ExchangeResult x =
            ExchangeThroughGateway(LinkFraming::Tcp, request, data, n, reply, sizeof reply, &answer);
        if (x.received > sizeof reply) return false;
        if (!Taken(request, x, reply)) continue;
        // A reply taken is this request's own frame in the stream, whole and unchanged.
        const uint16_t tid = static_cast<uint16_t>(((answer[0] ^ data[0]) << 8) | (answer[1] ^ data[1]));
        if (!StreamHoldsReply(answer, tid, reply, x.received)) return false;
    }
    return true;
}

bool FuzzRtuOverTcpReply(const uint8_t* data, size_t size) {
    const size_t n = std::min<size_t>(size, 4096);
    for (const Request& request : EveryRequest(n > 0 ? data[0] : 0)) {
        if (request.kind != RequestKind::Probe && request.kind != RequestKind::MonitorRead &&
            request.kind != RequestKind::Write)
            continue;
        uint8_t reply[260];
        std::vector<uint8_t> answer;
        const ExchangeResult x =
            ExchangeThroughGateway(LinkFraming::RtuOverTcp, request, data, n, reply, sizeof reply, &answer);
        if (x.received > request.expected) return false;
        // A reply taken is where the answer begins (nothing before it), and no frame from the drive
        // follows it. Other bytes behind a whole reply (noise, another station's traffic) cannot
        // be the true reply: the link drops them, as on the serial line.
        if (Taken(request, x, reply) && (n < x.received || !std::equal(reply, reply + x.received, data) ||
                                         (n > x.received && data[x.received] == request.bytes[0])))
            return false;
    }
    return true;
}

bool FuzzParameterFile(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const ParameterSet before = ParameterSet::FactoryDefaults();
    ParameterSet set = before;
    if (!ParseParameterText(bytes, &set)) {
        // All or nothing: a refused document changes nothing.
        return set.values == before.values;
    }
    for (int g = 0; g < kParameterGroupCount; ++g)
        if (set.values[g].size() != before.values[g].size()) return false;
    // What was read is written and read back the same.
    ParameterSet again = ParameterSet::FactoryDefaults();
    return ParseParameterText(FormatParameterFile(set), &again) && again.values == set.values;
}

bool FuzzIniFile(const uint8_t* data, size_t size) {
    const std::string path = TempPath("melsa-fuzz-ini");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // The program's own reads: the line settings and the update keys.
    for (const char* key : {"COM", "PORT", "BO", "PARITY", "DATA", "STB", "TOP", "WIDTH"})
        (void)ReadIniString(path, "COM", key);
    (void)ReadIniInt(path, "COM", "BO", 9600);
    (void)ReadIniString(path, "UPDATE", "FEED");
    // A key written is read back as written, and a key of another section keeps its value.
    const auto feedBefore = ReadIniString(path, "UPDATE", "FEED");
    bool ok = WriteIniStrings(path, "COM", {{"COM", "3"}, {"PORT", "/dev/ttyUSB0"}});
    if (ok) {
        ok = ReadIniString(path, "COM", "COM") == std::optional<std::string>("3") &&
             ReadIniString(path, "COM", "PORT") == std::optional<std::string>("/dev/ttyUSB0") &&
             ReadIniString(path, "UPDATE", "FEED") == feedBefore;
    } else {
        ok = true; // the file could not be replaced: nothing to check
    }
    std::remove(path.c_str());
    return ok;
}

namespace {

// Reads the cells of FuzzJournalRow's input: up to count of them, null when the input ends.
std::vector<QVariant> JournalCells(const uint8_t* data, size_t size, size_t count) {
    std::vector<QVariant> cells;
    size_t at = 0;
    const auto take8 = [&](uint64_t* out) {
        if (size - at < 8) return false;
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | data[at + static_cast<size_t>(i)];
        at += 8;
        *out = v;
        return true;
    };
    while (cells.size() < count && at < size) {
        const uint8_t type = data[at++] % 5;
        uint64_t v = 0;
        if (type == 0) {
            cells.emplace_back();
        } else if (type == 1 || type == 2) {
            if (!take8(&v)) break;
            if (type == 1) {
                cells.emplace_back(static_cast<qlonglong>(v));
            } else {
                double d = 0;
                std::memcpy(&d, &v, sizeof d);
                cells.emplace_back(d);
            }
        } else {
            if (at >= size) break;
            const size_t wanted = data[at++];
            const size_t length = std::min<size_t>(wanted, size - at);
            const QByteArray bytes(reinterpret_cast<const char*>(data + at), static_cast<qsizetype>(length));
            at += length;
            cells.emplace_back(type == 3 ? QVariant(QString::fromUtf8(bytes)) : QVariant(bytes));
        }
    }
    cells.resize(count);
    return cells;
}

} // namespace

bool FuzzJournalRow(const uint8_t* data, size_t size) {
    if (size == 0) return true;
    const uint8_t table = data[0] % 3;
    ++data;
    --size;
    if (table == 0) {
        const std::vector<QVariant> cells = JournalCells(data, size, journal::kChangeColumnCount);
        const journal::ChangeRecord c = journal::DecodeChange(cells.data());
        if (c.Readable(journal::kChangeTime)) {
            if (!journal::IsShowableTime(c.timeUtcMs)) return false;
            if (journal::LocalTimeText(c.timeUtcMs).isEmpty()) return false;
        }
        if (c.Readable(journal::kChangeSource) &&
            (static_cast<int>(c.source) < 0 || static_cast<int>(c.source) >= kWriteSourceCount))
            return false;
        if (c.Readable(journal::kChangeResult) &&
            (static_cast<int>(c.result) < 0 || static_cast<int>(c.result) >= journal::kWriteResultCount))
            return false;
        if (c.Readable(journal::kChangeSlave) && (c.slave < 0 || c.slave > 255)) return false;
        (void)journal::SourceLabel(c.source);
        (void)journal::ResultKey(c.result);
        return true;
    }
    if (table == 1) {
        const std::vector<QVariant> cells = JournalCells(data, size, 5);
        const journal::SnapshotInfo s = journal::DecodeSnapshotInfo(cells[0], cells[1], cells[2], cells[3]);
        if (s.readable &&
            (!journal::IsShowableTime(s.timeUtcMs) || journal::LocalTimeText(s.timeUtcMs).isEmpty()))
            return false;
        std::vector<int32_t> values;
        if (journal::DecodeSnapshotValues(cells[4], &values) &&
            values.size() != static_cast<size_t>(journal::kSnapshotValueCount))
            return false;
        return true;
    }
    const std::vector<QVariant> cells = JournalCells(data, size, 9);
    const journal::AlarmRecord a = journal::DecodeAlarm(cells.data());
    (void)journal::AlarmNameOf(a.code);
    (void)journal::AlarmNameOf(a.previousCode);
    if (a.readable && !journal::IsShowableTime(a.timeUtcMs)) return false;
    int unreadable = 0;
    const std::vector<journal::MonitorSample> box = journal::DecodeBlackBox(cells[8], &unreadable);
    for (const journal::MonitorSample& sample : box) {
        // What the window draws: each sample's time relative to the alarm's.
        qint64 relative = 0;
        if (!journal::IsShowableTime(sample.timeUtcMs) ||
            __builtin_sub_overflow(sample.timeUtcMs, a.timeUtcMs, &relative))
            return false;
    }
    return unreadable >= 0;
}

bool FuzzJournalSpool(const uint8_t* data, size_t size) {
    const QByteArray line(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    journal::RecordEntry entry;
    if (!journal::DecodeSpoolEntry(line, &entry)) return true;
    QByteArray again = journal::EncodeSpoolEntry(entry);
    if (!again.endsWith('\n')) return false;
    again.chop(1);
    journal::RecordEntry back;
    if (!journal::DecodeSpoolEntry(again, &back)) return false;
    return journal::EncodeSpoolEntry(back) == journal::EncodeSpoolEntry(entry);
}

namespace {

bool SamplesWhole(const trace::CaptureData& d) {
    if (d.span.count < 1 || d.span.count > 125) return false;
    if (d.samples.empty() ? d.zero != 0 : d.zero >= d.samples.size()) return false;
    return std::all_of(d.samples.begin(), d.samples.end(), [&](const trace::Sample& s) {
        return s.words.size() == static_cast<size_t>(d.span.count);
    });
}

bool SameSamples(const trace::CaptureData& a, const trace::CaptureData& b) {
    if (a.span.first != b.span.first || a.span.count != b.span.count || a.zero != b.zero ||
        a.samples.size() != b.samples.size())
        return false;
    for (size_t i = 0; i < a.samples.size(); ++i)
        if (a.samples[i].timeUs != b.samples[i].timeUs || a.samples[i].words != b.samples[i].words)
            return false;
    return true;
}

} // namespace

bool FuzzTraceCapture(const uint8_t* data, size_t size) {
    if (size < 1) return true;
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    if (data[0] % 3 == 2) {
        trace::StoredCapture capture;
        if (!trace::DecodePendingCapture(rest, &capture)) return true;
        if (capture.channels.empty() || !trace::SpanCovers(capture.data.span, capture.channels) ||
            !SamplesWhole(capture.data))
            return false;
        // Every value of every channel is read, as the window's chart and the CSV read them.
        const std::string csv = trace::CaptureCsv(capture.data, capture.channels);
        if (static_cast<size_t>(std::count(csv.begin(), csv.end(), '\n')) != capture.data.samples.size() + 1)
            return false;
        trace::StoredCapture back;
        return trace::DecodePendingCapture(trace::EncodePendingCapture(capture), &back) &&
               SameSamples(back.data, capture.data) && back.link == capture.link &&
               back.figures == capture.figures;
    }
    const QByteArray blob = data[0] % 3 == 0 ? qCompress(rest) : rest;
    trace::CaptureData decoded;
    if (!trace::DecodeSamples(blob, &decoded)) return true;
    if (!SamplesWhole(decoded)) return false;
    trace::CaptureData back;
    return trace::DecodeSamples(trace::EncodeSamples(decoded), &back) && SameSamples(back, decoded);
}
