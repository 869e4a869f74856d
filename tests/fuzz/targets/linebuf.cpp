// SPDX-License-Identifier: MIT
// The line buffer in both modes, fed as the socket feeds it. The input's first byte chooses the
// sizes of the reads (a small generator seeded with it) and whether it starts in body mode; the
// rest is what the server sends. As in a POP3 dialogue, a reply line beginning with "+" is
// followed by a body, and a body's lone "." line turns back to replies.
#include <cstring>

#include "fuzzinput.h"
#include "linebuf.h"

namespace {

// The sizes of the reads: 1 to 64, or now and then up to all the room there is.
struct readsizes {
    std::uint32_t state;
    std::size_t next(std::size_t room) {
        state = state * 1103515245u + 12345u;
        std::uint32_t r = state >> 16;
        std::size_t n = (r & 7) == 0 ? room : 1 + (r >> 3) % 64;
        return n < room ? n : room;
    }
};

void takeready(linebuf& b) {
    char out[rlinemax + 2];
    while (lbready(b)) {
        lbmode mode = b.mode;
        std::size_t before = lbcount(b);
        bool ended = false;
        std::size_t len = lbtake(b, out, &ended);
        if (lbcount(b) >= before) fuzzfail("a line taken that took no byte");
        if (len > rlinemax || out[len] != '\0') fuzzfail("a piece longer than its buffer");
        if (b.head > b.tail) fuzzfail("the head beyond the tail");
        std::string_view piece(out, len);
        if (mode == lbmode::reply && piece.find_first_of("\r\n") != std::string_view::npos)
            fuzzfail("a line end inside a reply line");
        if (mode == lbmode::body && piece.find("\r\n") != std::string_view::npos)
            fuzzfail("a CR LF inside a body line");
        if (mode == lbmode::body && !ended && !piece.empty() && piece.back() == '\r' && lbcount(b) > 0 &&
            b.data[b.head] == '\n')
            fuzzfail("a body line's CR LF split between two pieces");
        if (mode == lbmode::reply && ended && !piece.empty() && piece[0] == '+') lbsetmode(b, lbmode::body);
        else if (mode == lbmode::body && ended && piece == ".") lbsetmode(b, lbmode::reply);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static linebuf b;
    b = linebuf{};
    if (data[0] & 1) lbsetmode(b, lbmode::body);
    readsizes sizes{data[0]};
    std::string_view in = fuzztext(data + 1, size - 1);
    while (!in.empty()) {
        std::span<char> room = lbroom(b);
        if (room.empty()) {
            if (!lbready(b)) fuzzfail("a full buffer without a line to take");
            takeready(b);
            continue;
        }
        std::size_t n = sizes.next(room.size());
        if (n > in.size()) n = in.size();
        std::memcpy(room.data(), in.data(), n);
        lbfill(b, n);
        in.remove_prefix(n);
        takeready(b);
    }
    return 0;
}
