/*
 * Holds the process-wide recorder and, for each address on the current link, a ring of the monitor
 * reads of the last kBlackBoxMs along with the last alarm word seen. NoteMonitorRead updates these
 * under one lock and calls the recorder outside that lock, and only when the alarm word changed.
 */
#include "drive/LinkRecorder.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "link/SerialLink.h"
#include "link/TcpTransport.h"
#include "monitor/MonitorWords.h"

namespace {

std::atomic<LinkRecorder*> g_recorder{nullptr};

// The monitor stream of one address.
struct MonitorHistory {
    std::deque<LinkMonitorRead> ring;
    bool seen = false; // an alarm word has been seen
    int32_t alarm = 0;
};

std::mutex g_historyMutex;
std::string g_historyLink;
std::map<int, MonitorHistory> g_history; // by address

int ConfiguredSlave() {
    const int32_t slave = RequestSlave();
    // Anything outside 1..247 counts as address 1, the same fallback the requests use.
    return slave >= 1 && slave <= 247 ? slave : 1;
}

} // namespace

void SetLinkRecorder(LinkRecorder* recorder) {
    g_recorder = recorder;
}

LinkRecorder* ActiveLinkRecorder() {
    return g_recorder.load();
}

std::string LinkText() {
    switch (ActiveLinkFraming()) {
    case LinkFraming::Tcp:
        return "tcp " + GatewayText();
    case LinkFraming::RtuOverTcp:
        return "rtu-over-tcp " + GatewayText();
    case LinkFraming::Rtu:
        break;
    }
    const std::string open = g_SerialPort.DeviceName();
    // The device that is actually open, else the configured port's name.
    return open.empty() ? SerialDeviceName(g_SerialSettings.COM) : open;
}

int64_t UtcNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void NoteMonitorRead(const int32_t* words) {
    LinkRecorder* recorder = g_recorder.load();
    if (!recorder) return;
    LinkMonitorRead read;
    read.timeUtcMs = UtcNowMs();
    for (int i = 0; i < kMonitorWordCount; ++i)
        read.words[static_cast<size_t>(i)] = words[i];
    const std::string link = LinkText();
    const int slave = ConfiguredSlave();

    std::vector<LinkMonitorRead> history;
    int previous = 0;
    {
        std::lock_guard<std::mutex> lock(g_historyMutex);
        // A change of link text forgets every address's history and alarm word.
        if (link != g_historyLink) {
            g_history.clear();
            g_historyLink = link;
        }
        MonitorHistory& h = g_history[slave];
        // Drops reads more than kBlackBoxMs older than this one: at 25000 ms, those before 15000
        // ms go.
        while (!h.ring.empty() && h.ring.front().timeUtcMs < read.timeUtcMs - kBlackBoxMs)
            h.ring.pop_front();
        h.ring.push_back(read);
        const int32_t code = read.words[kAlarmWord];
        // An unseen address compares against 0, so a first read with code 0 reports nothing and
        // any other code counts as a change.
        if ((h.seen ? h.alarm : 0) == code) {
            h.seen = true;
            return;
        }
        previous = h.seen ? h.alarm : 0;
        h.seen = true;
        h.alarm = code;
        // Copied while locked, so the recorder, called after the lock is released, gets a stable
        // list that ends with this read.
        history.assign(h.ring.begin(), h.ring.end());
    }
    recorder->AlarmChanged(link, slave, previous, read, history);
}

void NoteWriteReadBack(int group, int row, int32_t readBack) {
    if (LinkRecorder* recorder = g_recorder.load())
        recorder->WriteReadBack(ConfiguredSlave(), group, row, readBack);
}

void ForgetMonitorHistory() {
    std::lock_guard<std::mutex> lock(g_historyMutex);
    g_history.clear();
    g_historyLink.clear();
}
