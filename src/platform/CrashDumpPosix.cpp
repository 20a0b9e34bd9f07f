// Crash dumps on Linux: an ELF core file written by the process itself from its fatal-signal
// handler. Everything the handler needs is prepared when the filter is installed or lives in
// static storage; the handler itself only makes async-signal-safe calls (open, read, write,
// lseek, ftruncate, fsync, close, mkdir, time, getpid and raw system calls) and never touches a
// mapping directly: memory reaches the file through write(), which answers an unreadable page
// with EFAULT instead of a second fault.
#include "platform/CrashDump.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <sys/user.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#if defined(__x86_64__)
#include <asm/prctl.h>
#endif

#include "platform/AppPaths.h"

namespace {

constexpr size_t kPathCapacity = 4096;
constexpr size_t kMapsCapacity = 2u << 20;  // text of /proc/self/maps
constexpr size_t kNotesCapacity = 2u << 20; // the note segment
constexpr int kMaxMappings = 16384;
constexpr size_t kWriteChunk = 1u << 20;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

struct Mapping {
    uint64_t start;
    uint64_t end;
    uint64_t fileOffset; // offset of the mapping in its file
    uint32_t flags;      // PF_R, PF_W, PF_X
    bool dump;           // its contents go into the dump
    const char* path;    // inside g_maps, NUL-terminated; empty for anonymous memory
};

char g_folder[kPathCapacity];      // the dump folder (platform/AppPaths.h), ".../log"
char g_folderLevel[kPathCapacity]; // the dump writer's copy of it, for creating its parents
std::atomic<bool> g_installed{false};
std::atomic<long> g_utcOffset{0}; // seconds east of UTC
std::atomic<pid_t> g_crashingThread{0};

// Work space of the handler; static, so the handler needs little stack.
char g_maps[kMapsCapacity];
Mapping g_mappings[kMaxMappings];
alignas(8) unsigned char g_notes[kNotesCapacity];
size_t g_notesSize = 0;
unsigned char g_auxv[8192];
alignas(16) char g_altStack[64 * 1024];

// ---- small async-signal-safe helpers ----

size_t TextLength(const char* s) {
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

bool Append(char* buffer, size_t capacity, size_t* pos, const char* text) {
    for (; *text; ++text) {
        if (*pos + 1 >= capacity) return false;
        buffer[(*pos)++] = *text;
    }
    buffer[*pos] = '\0';
    return true;
}

void AppendNumber(char* buffer, size_t capacity, size_t* pos, long value, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 20);
    while (n < width)
        digits[n++] = '0';
    char text[24];
    for (int i = 0; i < n; ++i)
        text[i] = digits[n - 1 - i];
    text[n] = '\0';
    Append(buffer, capacity, pos, text);
}

bool WriteAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads a whole (small, /proc) file; the length read, 0 on failure.
size_t ReadFile(const char* path, void* buffer, size_t capacity) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t total = 0;
    while (total < capacity) {
        const ssize_t n = read(fd, static_cast<char*>(buffer) + total, capacity - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    close(fd);
    return total;
}

uint64_t ParseHex(const char** cursor) {
    uint64_t value = 0;
    const char* p = *cursor;
    for (;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9')
            value = value * 16 + static_cast<uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = value * 16 + static_cast<uint64_t>(c - 'a' + 10);
        else
            break;
    }
    *cursor = p;
    return value;
}

const char* SkipSpaces(const char* p) {
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

const char* SkipField(const char* p) {
    while (*p && *p != ' ' && *p != '\t')
        ++p;
    return SkipSpaces(p);
}

bool StartsWith(const char* text, const char* prefix) {
    while (*prefix)
        if (*text++ != *prefix++) return false;
    return true;
}

bool Equals(const char* a, const char* b) {
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

// Kernel pages that cannot or need not be copied, and device memory, whose reading may have
// side effects, are described but not copied.
bool WorthDumping(const char* path) {
    if (Equals(path, "[vvar]") || Equals(path, "[vvar_vclock]") || Equals(path, "[vsyscall]")) return false;
    if (StartsWith(path, "/dev/") && !StartsWith(path, "/dev/zero") && !StartsWith(path, "/dev/shm/"))
        return false;
    return true;
}

// Reads /proc/self/maps into g_maps and splits it into g_mappings; the number of mappings.
int ReadMappings() {
    const size_t length = ReadFile("/proc/self/maps", g_maps, kMapsCapacity - 1);
    g_maps[length] = '\0';
    int count = 0;
    char* line = g_maps;
    while (*line && count < kMaxMappings) {
        char* end = line;
        while (*end && *end != '\n')
            ++end;
        const bool last = (*end == '\0');
        *end = '\0';

        const char* p = line;
        Mapping m{};
        m.start = ParseHex(&p);
        if (*p == '-') ++p;
        m.end = ParseHex(&p);
        p = SkipSpaces(p);
        const char* perms = p;
        p = SkipField(p);
        m.fileOffset = ParseHex(&p);
        p = SkipSpaces(p);
        p = SkipField(p); // device
        p = SkipField(p); // inode
        m.path = p;
        const bool readable = perms[0] == 'r';
        m.flags = (readable ? PF_R : 0) | (perms[1] == 'w' ? PF_W : 0) | (perms[2] == 'x' ? PF_X : 0);
        m.dump = readable && m.end > m.start && WorthDumping(m.path);
        if (m.end > m.start) g_mappings[count++] = m;

        if (last) break;
        line = end + 1;
    }
    return count;
}

// ---- notes ----

size_t Align4(size_t n) {
    return (n + 3) & ~static_cast<size_t>(3);
}

// Starts a note of the given type and size; returns where its description goes, or null when
// the note space is full.
unsigned char* BeginNote(uint32_t type, size_t descSize) {
    static const char kName[] = "CORE";
    const size_t need = sizeof(Elf64_Nhdr) + Align4(sizeof kName) + Align4(descSize);
    if (g_notesSize + need > kNotesCapacity) return nullptr;
    Elf64_Nhdr header{};
    header.n_namesz = sizeof kName;
    header.n_descsz = static_cast<Elf64_Word>(descSize);
    header.n_type = type;
    unsigned char* p = g_notes + g_notesSize;
    memcpy(p, &header, sizeof header);
    memset(p + sizeof header, 0, need - sizeof header);
    memcpy(p + sizeof header, kName, sizeof kName);
    g_notesSize += need;
    return p + sizeof header + Align4(sizeof kName);
}

void AddNote(uint32_t type, const void* desc, size_t size) {
    if (unsigned char* p = BeginNote(type, size)) memcpy(p, desc, size);
}

// One thread as the dump shows it: its registers at the moment it was interrupted. Filled on
// the thread itself, since the segment bases can only be asked for there.
struct ThreadState {
    pid_t tid = 0;
    bool haveContext = false;
    ucontext_t context;
    unsigned long fsBase = 0;
    unsigned long gsBase = 0;
#if defined(__x86_64__)
    bool haveFp = false;
    user_fpregs_struct fp;
#endif
};

void CaptureThisThread(ThreadState* state, const void* context) {
    state->tid = static_cast<pid_t>(syscall(SYS_gettid));
    state->haveContext = context != nullptr;
    if (!context) return;
    memcpy(&state->context, context, sizeof(ucontext_t));
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    unsigned long base = 0;
    if (syscall(SYS_arch_prctl, ARCH_GET_FS, &base) == 0) state->fsBase = base;
    if (syscall(SYS_arch_prctl, ARCH_GET_GS, &base) == 0) state->gsBase = base;
    state->haveFp = uc->uc_mcontext.fpregs != nullptr;
    if (state->haveFp) memcpy(&state->fp, uc->uc_mcontext.fpregs, sizeof state->fp);
#endif
}

// The registers of an interrupted thread in the layout of the core file's thread status.
void FillRegisters(prstatus_t* status, const ThreadState& thread) {
    if (!thread.haveContext) return;
    const ucontext_t* uc = &thread.context;
#if defined(__x86_64__)
    const greg_t* g = uc->uc_mcontext.gregs;
    user_regs_struct r{};
    r.r15 = static_cast<unsigned long long>(g[REG_R15]);
    r.r14 = static_cast<unsigned long long>(g[REG_R14]);
    r.r13 = static_cast<unsigned long long>(g[REG_R13]);
    r.r12 = static_cast<unsigned long long>(g[REG_R12]);
    r.rbp = static_cast<unsigned long long>(g[REG_RBP]);
    r.rbx = static_cast<unsigned long long>(g[REG_RBX]);
    r.r11 = static_cast<unsigned long long>(g[REG_R11]);
    r.r10 = static_cast<unsigned long long>(g[REG_R10]);
    r.r9 = static_cast<unsigned long long>(g[REG_R9]);
    r.r8 = static_cast<unsigned long long>(g[REG_R8]);
    r.rax = static_cast<unsigned long long>(g[REG_RAX]);
    r.rcx = static_cast<unsigned long long>(g[REG_RCX]);
    r.rdx = static_cast<unsigned long long>(g[REG_RDX]);
    r.rsi = static_cast<unsigned long long>(g[REG_RSI]);
    r.rdi = static_cast<unsigned long long>(g[REG_RDI]);
    r.orig_rax = ~0ull;
    r.rip = static_cast<unsigned long long>(g[REG_RIP]);
    const auto segments = static_cast<unsigned long long>(g[REG_CSGSFS]);
    r.cs = segments & 0xffff;
    r.gs = (segments >> 16) & 0xffff;
    r.fs = (segments >> 32) & 0xffff;
    r.ss = 0x2b; // the user data segment of 64-bit Linux
    r.eflags = static_cast<unsigned long long>(g[REG_EFL]);
    r.rsp = static_cast<unsigned long long>(g[REG_RSP]);
    r.fs_base = thread.fsBase;
    r.gs_base = thread.gsBase;
    static_assert(sizeof r == sizeof status->pr_reg);
    memcpy(&status->pr_reg, &r, sizeof r);
#elif defined(__aarch64__)
    user_regs_struct r{};
    for (int i = 0; i < 31; ++i)
        r.regs[i] = uc->uc_mcontext.regs[i];
    r.sp = uc->uc_mcontext.sp;
    r.pc = uc->uc_mcontext.pc;
    r.pstate = uc->uc_mcontext.pstate;
    static_assert(sizeof r == sizeof status->pr_reg);
    memcpy(&status->pr_reg, &r, sizeof r);
#else
    (void)uc;
    (void)status;
#endif
}

// ---- the other threads ----
//
// Each other thread of the process is sent kCaptureSignal; its handler copies the thread's
// interrupted context into a slot and waits there until the dump is written (the process then
// ends). A thread that blocks the signal, or does not answer in time, is left out.

constexpr int kMaxThreads = 256;
constexpr long kCaptureWaitNs = 300L * 1000 * 1000;
int CaptureSignal() {
    return SIGRTMAX - 2;
}

struct ThreadSlot {
    std::atomic<pid_t> tid{0};
    std::atomic<int> captured{0};
    ThreadState state;
};

ThreadSlot g_slots[kMaxThreads];
std::atomic<int> g_slotCount{0};
std::atomic<bool> g_capturing{false};

void CaptureHandler(int, siginfo_t*, void* context) {
    if (!g_capturing.load()) return;
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    const int count = g_slotCount.load();
    for (int i = 0; i < count; ++i) {
        ThreadSlot& slot = g_slots[i];
        if (slot.tid.load() != self || slot.captured.load()) continue;
        CaptureThisThread(&slot.state, context);
        slot.captured.store(1);
        // Stay still while the dump is written; the process ends after it.
        const timespec pauseTime{0, 1000 * 1000};
        while (g_capturing.load())
            nanosleep(&pauseTime, nullptr);
        return;
    }
}

long ElapsedNs(const timespec& since) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000000000L + (now.tv_nsec - since.tv_nsec);
}

struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Lists the threads of the process (other than the calling one) into the slots and signals them.
void CaptureOtherThreads() {
    g_slotCount.store(0);
    g_capturing.store(true);
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    const pid_t process = getpid();
    const int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char buffer[4096];
    int count = 0;
    for (;;) {
        const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long pos = 0; pos < n;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + pos);
            pos += entry->d_reclen;
            pid_t tid = 0;
            const char* name = entry->d_name;
            if (*name < '0' || *name > '9') continue;
            for (; *name >= '0' && *name <= '9'; ++name)
                tid = tid * 10 + (*name - '0');
            if (tid == self || count >= kMaxThreads) continue;
            g_slots[count].captured.store(0);
            g_slots[count].tid.store(tid);
            ++count;
        }
    }
    close(dir);
    g_slotCount.store(count);
    for (int i = 0; i < count; ++i)
        syscall(SYS_tgkill, process, g_slots[i].tid.load(), CaptureSignal());

    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const timespec step{0, 1000 * 1000};
    for (;;) {
        int done = 0;
        for (int i = 0; i < count; ++i)
            done += g_slots[i].captured.load();
        if (done == count || ElapsedNs(start) > kCaptureWaitNs) break;
        nanosleep(&step, nullptr);
    }
}

void ReleaseOtherThreads() {
    g_capturing.store(false);
}

void AddThreadNotes(const ThreadState& thread, int signal, const siginfo_t* info) {
    prstatus_t status;
    memset(&status, 0, sizeof status);
    status.pr_info.si_signo = signal;
    if (info) {
        status.pr_info.si_code = info->si_code;
        status.pr_info.si_errno = info->si_errno;
    }
    status.pr_cursig = static_cast<short>(signal);
    status.pr_pid = thread.tid;
    status.pr_ppid = getppid();
    status.pr_pgrp = getpgrp();
    status.pr_sid = static_cast<pid_t>(syscall(SYS_getsid, 0));
    FillRegisters(&status, thread);
#if defined(__x86_64__)
    status.pr_fpvalid = thread.haveFp ? 1 : 0;
    AddNote(NT_PRSTATUS, &status, sizeof status);
    if (thread.haveFp) AddNote(NT_FPREGSET, &thread.fp, sizeof thread.fp);
#else
    AddNote(NT_PRSTATUS, &status, sizeof status);
#endif
}

ThreadState g_faultingThread;

void BuildNotes(const CrashExceptionInfo* crash, int mappingCount) {
    g_notesSize = 0;
    const int signal = crash ? crash->signal : 0;
    const siginfo_t* info = crash ? crash->info : nullptr;

    // The faulting thread comes first: the debugger shows it as the current one.
    CaptureThisThread(&g_faultingThread, crash ? crash->context : nullptr);
    AddThreadNotes(g_faultingThread, signal, info);
    // Every thread's status names the signal that ended the process, as the system's own dumps
    // do; the debugger takes it from the last one.
    const int threads = g_slotCount.load();
    for (int i = 0; i < threads; ++i)
        if (g_slots[i].captured.load()) AddThreadNotes(g_slots[i].state, signal, nullptr);

    prpsinfo_t process;
    memset(&process, 0, sizeof process);
    process.pr_sname = 'R';
    process.pr_uid = getuid();
    process.pr_gid = getgid();
    process.pr_pid = getpid();
    process.pr_ppid = getppid();
    process.pr_pgrp = getpgrp();
    process.pr_sid = static_cast<pid_t>(syscall(SYS_getsid, 0));
    size_t n = ReadFile("/proc/self/comm", process.pr_fname, sizeof process.pr_fname - 1);
    for (size_t i = 0; i < n; ++i)
        if (process.pr_fname[i] == '\n') process.pr_fname[i] = '\0';
    n = ReadFile("/proc/self/cmdline", process.pr_psargs, sizeof process.pr_psargs - 1);
    for (size_t i = 0; i + 1 < n; ++i)
        if (process.pr_psargs[i] == '\0') process.pr_psargs[i] = ' ';
    AddNote(NT_PRPSINFO, &process, sizeof process);

    if (info) AddNote(NT_SIGINFO, info, sizeof(siginfo_t));

    const size_t auxvSize = ReadFile("/proc/self/auxv", g_auxv, sizeof g_auxv);
    if (auxvSize > 0) AddNote(NT_AUXV, g_auxv, auxvSize);

    // The mapped files: count and page size, a start/end/page-offset triple per file mapping,
    // then the file names, each NUL-terminated.
    const uint64_t pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t fileCount = 0;
    size_t namesSize = 0;
    for (int i = 0; i < mappingCount; ++i) {
        if (g_mappings[i].path[0] != '/') continue;
        ++fileCount;
        namesSize += TextLength(g_mappings[i].path) + 1;
    }
    const size_t fileNoteSize = 16 + fileCount * 24 + namesSize;
    if (unsigned char* p = BeginNote(NT_FILE, fileNoteSize)) {
        uint64_t header[2] = {fileCount, pageSize};
        memcpy(p, header, sizeof header);
        unsigned char* triples = p + sizeof header;
        unsigned char* names = triples + fileCount * 24;
        for (int i = 0; i < mappingCount; ++i) {
            const Mapping& m = g_mappings[i];
            if (m.path[0] != '/') continue;
            const uint64_t triple[3] = {m.start, m.end, m.fileOffset / pageSize};
            memcpy(triples, triple, sizeof triple);
            triples += sizeof triple;
            const size_t length = TextLength(m.path) + 1;
            memcpy(names, m.path, length);
            names += length;
        }
    }
}

// Copies [start, end) of this process's memory to the file at offset; pages that cannot be
// read are left as a hole (zeros).
void WriteMemory(int fd, uint64_t offset, uint64_t start, uint64_t end, uint64_t pageSize) {
    uint64_t address = start;
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return;
    while (address < end) {
        const size_t chunk = static_cast<size_t>(end - address < kWriteChunk ? end - address : kWriteChunk);
        const ssize_t n = write(fd, reinterpret_cast<const void*>(address), chunk);
        if (n > 0) {
            address += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Unreadable page: skip it.
        address = (address / pageSize + 1) * pageSize;
        if (lseek(fd, static_cast<off_t>(offset + (address - start)), SEEK_SET) < 0) return;
    }
}

void WriteCore(int fd, const CrashExceptionInfo* crash) {
    CaptureOtherThreads();
    const int mappingCount = ReadMappings();
    BuildNotes(crash, mappingCount);
    const uint64_t pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

    int loadCount = 0;
    for (int i = 0; i < mappingCount; ++i)
        if (g_mappings[i].dump && loadCount < 65000)
            ++loadCount;
        else
            g_mappings[i].dump = false;

    Elf64_Ehdr eh;
    memset(&eh, 0, sizeof eh);
    memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
    eh.e_type = ET_CORE;
#if defined(__x86_64__)
    eh.e_machine = EM_X86_64;
#elif defined(__aarch64__)
    eh.e_machine = EM_AARCH64;
#endif
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof eh;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = static_cast<Elf64_Half>(1 + loadCount);
    if (!WriteAll(fd, &eh, sizeof eh)) return;

    const uint64_t notesOffset = sizeof eh + static_cast<uint64_t>(1 + loadCount) * sizeof(Elf64_Phdr);
    Elf64_Phdr note{};
    note.p_type = PT_NOTE;
    note.p_offset = notesOffset;
    note.p_filesz = g_notesSize;
    note.p_align = 4;
    if (!WriteAll(fd, &note, sizeof note)) return;

    // Program headers, written in batches from a small buffer.
    uint64_t dataOffset = (notesOffset + g_notesSize + pageSize - 1) / pageSize * pageSize;
    Elf64_Phdr batch[32];
    int inBatch = 0;
    for (int i = 0; i < mappingCount; ++i) {
        const Mapping& m = g_mappings[i];
        if (!m.dump) continue;
        Elf64_Phdr& ph = batch[inBatch++];
        memset(&ph, 0, sizeof ph);
        ph.p_type = PT_LOAD;
        ph.p_flags = m.flags;
        ph.p_offset = dataOffset;
        ph.p_vaddr = m.start;
        ph.p_filesz = m.end - m.start;
        ph.p_memsz = m.end - m.start;
        ph.p_align = pageSize;
        dataOffset += m.end - m.start;
        if (inBatch == 32) {
            if (!WriteAll(fd, batch, sizeof batch)) return;
            inBatch = 0;
        }
    }
    if (inBatch > 0 && !WriteAll(fd, batch, static_cast<size_t>(inBatch) * sizeof batch[0])) return;
    if (!WriteAll(fd, g_notes, g_notesSize)) return;

    uint64_t offset = (notesOffset + g_notesSize + pageSize - 1) / pageSize * pageSize;
    for (int i = 0; i < mappingCount; ++i) {
        const Mapping& m = g_mappings[i];
        if (!m.dump) continue;
        WriteMemory(fd, offset, m.start, m.end, pageSize);
        offset += m.end - m.start;
    }
    // Skipped pages at the very end still belong to the file.
    if (ftruncate(fd, static_cast<off_t>(offset)) != 0) return;
}

// Civil date from days since 1970-01-01.
void CivilFromDays(long days, long* year, long* month, long* day) {
    days += 719468;
    const long era = (days >= 0 ? days : days - 146096) / 146097;
    const long doe = days - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

void EndProcess(int signal) {
    // The dump is written; the system must not write a second one.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct sigaction fallback;
    memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal);
    _exit(128 + signal);
}

void CrashFilter(int signal, siginfo_t* info, void* context) {
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    pid_t first = 0;
    if (!g_crashingThread.compare_exchange_strong(first, self)) {
        if (first == self) _exit(128 + signal); // a fault while writing the dump
        for (;;)
            pause(); // the first crashing thread ends the process
    }
    const CrashExceptionInfo crash{signal, info, context};
    WriteCrashDump(&crash);
    EndProcess(signal);
}

} // namespace

void RefreshCrashClock() {
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) g_utcOffset.store(local.tm_gmtoff);
}

void InstallCrashFilter() {
    if (g_installed.exchange(true)) return;
    const std::string folder = AppFoldersOfThisProgram().crashDumps;
    if (folder.size() < kPathCapacity - 32) memcpy(g_folder, folder.c_str(), folder.size() + 1);
    RefreshCrashClock();

    // The installing thread (the window's thread) gets its own signal stack, so that even a
    // stack overflow there leaves room to write the dump.
    stack_t alternate{};
    alternate.ss_sp = g_altStack;
    alternate.ss_size = sizeof g_altStack;
    sigaltstack(&alternate, nullptr);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = CrashFilter;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int s : kFatalSignals)
        sigaddset(&action.sa_mask, s);
    for (int s : kFatalSignals)
        sigaction(s, &action, nullptr);

    struct sigaction capture;
    memset(&capture, 0, sizeof capture);
    capture.sa_sigaction = CaptureHandler;
    capture.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&capture.sa_mask);
    sigaction(CaptureSignal(), &capture, nullptr);
}

void WriteCrashDump(const CrashExceptionInfo* info) {
    if (g_folder[0] == '\0') return;
    // Every missing level of the folder (an installed copy's lies under the user's state folder,
    // which may not exist yet); mkdir is async-signal-safe.
    char* level = g_folderLevel; // not on the stack: the handler may run on the small signal stack
    memcpy(level, g_folder, kPathCapacity);
    for (size_t i = 1; i < kPathCapacity && level[i] != '\0'; ++i) {
        if (level[i] != '/') continue;
        level[i] = '\0';
        mkdir(level, 0700);
        level[i] = '/';
    }
    mkdir(g_folder, 0755);

    long year, month, day;
    const long local = static_cast<long>(time(nullptr)) + g_utcOffset.load();
    long days = local / 86400;
    long seconds = local % 86400;
    if (seconds < 0) seconds += 86400, --days;
    CivilFromDays(days, &year, &month, &day);

    char path[kPathCapacity + 64];
    size_t pos = 0;
    path[0] = '\0';
    Append(path, sizeof path, &pos, g_folder);
    Append(path, sizeof path, &pos, "/");
    AppendNumber(path, sizeof path, &pos, year, 4);
    Append(path, sizeof path, &pos, "-");
    AppendNumber(path, sizeof path, &pos, month, 2);
    Append(path, sizeof path, &pos, "-");
    AppendNumber(path, sizeof path, &pos, day, 2);
    Append(path, sizeof path, &pos, " ");
    AppendNumber(path, sizeof path, &pos, seconds / 3600, 2);
    AppendNumber(path, sizeof path, &pos, seconds / 60 % 60, 2);
    AppendNumber(path, sizeof path, &pos, seconds % 60, 2);
    Append(path, sizeof path, &pos, ".dmp");

    // The dump holds the whole memory of the process: readable by its owner only.
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    WriteCore(fd, info);
    ReleaseOtherThreads();
    fsync(fd);
    close(fd);
}
