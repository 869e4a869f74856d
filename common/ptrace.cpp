#include "ptrace.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysio.h"

constexpr char passmask[] = "PASS ********";  // what stands in the trace for a PASS command

struct ptstate {
    std::FILE* f = nullptr;
    bool midline[2] = {false, false};  // the last record of a direction was a piece
    bool masking = false;              // the sent line under way is a PASS command
};
static ptstate pt;

bool ptopen(const char* path) {
    ptclose();
    int fd = sysopen(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);  // an older file kept its mode: the trace holds the dialogue
    pt.f = ::fdopen(fd, "w");
    if (!pt.f) {
        sysclose(fd);
        return false;
    }
    pt = {pt.f, {false, false}, false};
    return true;
}

bool pton() { return pt.f != nullptr; }

static bool ispass(std::string_view text) {
    return text.size() >= 4 && strncasecmp(text.data(), "PASS", 4) == 0 &&
           (text.size() == 4 || text[4] == ' ');
}

// The text with control bytes written as \xNN, so that each record stays on one line.
static void ptbytes(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '\\')
            std::fprintf(pt.f, "\\x%02x", u);
        else
            putc_unlocked(c, pt.f);
    }
}

static void ptstamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    std::fprintf(pt.f, "%02d:%02d:%02d.%03ld ", t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
}

void ptline(ptdir dir, std::string_view text, bool ended) {
    if (!pt.f) return;
    int d = dir == ptdir::sent ? 0 : 1;
    bool first = !pt.midline[d];
    if (dir == ptdir::sent && first) pt.masking = ispass(text);
    ptstamp();
    std::fputs(dir == ptdir::sent ? ">" : "<", pt.f);
    std::fputs(first ? " " : "+ ", pt.f);
    if (dir == ptdir::sent && pt.masking)
        std::fputs(first ? passmask : "********", pt.f);
    else
        ptbytes(text);
    std::fputc('\n', pt.f);
    pt.midline[d] = !ended;
}

void ptclose() {
    if (!pt.f) return;
    std::fclose(pt.f);
    pt.f = nullptr;
}
