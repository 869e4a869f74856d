// SPDX-License-Identifier: MIT
#include "ptrace.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "safetext.h"
#include "sasl.h"
#include "sysio.h"

constexpr std::size_t ptlinemax = 1024;  // of one line, the trace keeps only this much

struct ptstate {
    std::FILE* f = nullptr;
    bool midline[2] = {false, false};  // the last record of a direction was a piece
    saslmask mask{};                   // how the sent line under way shows: its secret hidden
    std::size_t shown[2] = {0, 0};     // bytes of the line under way written to the trace
    std::size_t hidden[2] = {0, 0};    // bytes of it left out past ptlinemax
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
    pt = {pt.f, {false, false}, {}, {0, 0}, {0, 0}};
    return true;
}

bool pton() { return pt.f != nullptr; }

// The text with control bytes written as \xNN, so that each record stays on one line.
static void ptbytes(std::string_view text) {
    static std::string shown;  // kept from record to record: no allocation per line
    shown.clear();
    safetext(shown, text, textset::ascii);
    std::fwrite(shown.data(), 1, shown.size(), pt.f);
}

static void ptstamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    std::fprintf(pt.f, "%02d:%02d:%02d.%03ld ", t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
}

static const char* dirmark(int d) { return d == 0 ? ">" : "<"; }

// What was left out of a long line, once the line has ended or the trace closes.
static void ptomitted(int d) {
    if (!pt.hidden[d]) return;
    ptstamp();
    std::fprintf(pt.f, "%s+ [... %zu more bytes]\n", dirmark(d), pt.hidden[d]);
    pt.hidden[d] = 0;
}

// A sent line's secret: "PASS ********", "AUTH <mech> ********", a response alone "********".
static void ptmasked(std::string_view text, bool first) {
    if (first && pt.mask.show == saslshow::head) {
        ptbytes(text.substr(0, pt.mask.keep));
        std::fputc(' ', pt.f);
    }
    std::fputs(saslhidden, pt.f);
}

void ptline(ptdir dir, std::string_view text, bool ended, bool secret) {
    if (!pt.f) return;
    int d = dir == ptdir::sent ? 0 : 1;
    bool first = !pt.midline[d];
    if (first) pt.shown[d] = pt.hidden[d] = 0;
    if (dir == ptdir::sent && first) pt.mask = saslmasked(text, secret);
    std::size_t room = ptlinemax - pt.shown[d];
    std::string_view part = text.substr(0, text.size() < room ? text.size() : room);
    pt.hidden[d] += text.size() - part.size();
    if (first || !part.empty()) {
        ptstamp();
        std::fputs(dirmark(d), pt.f);
        std::fputs(first ? " " : "+ ", pt.f);
        if (dir == ptdir::sent && pt.mask.show != saslshow::clear) ptmasked(text, first);
        else ptbytes(part);
        std::fputc('\n', pt.f);
        pt.shown[d] += part.size();
    }
    pt.midline[d] = !ended;
    if (ended) ptomitted(d);
}

void ptnote(std::string_view text) {
    if (!pt.f) return;
    ptstamp();
    std::fputs("* ", pt.f);
    ptbytes(text.substr(0, text.size() < ptlinemax ? text.size() : ptlinemax));
    std::fputc('\n', pt.f);
}

void ptclose() {
    if (!pt.f) return;
    ptomitted(0);
    ptomitted(1);
    std::fclose(pt.f);
    pt.f = nullptr;
}
