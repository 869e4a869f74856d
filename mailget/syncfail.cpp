// SPDX-License-Identifier: MIT
#include "syncfail.h"

#include <cerrno>
#include <cstdio>

#include "netframe.h"
#include "netsession.h"

namespace {

constexpr std::size_t alertsize = 96;  // the text and a popplace of 49 characters

}  // namespace

void syncfailed(netsess& s, const char* popplace) {
    int err = errno;  // the failed flush's
    char text[alertsize];
    std::snprintf(text, sizeof text, "Unable to write to file %s", popplace[0] ? popplace : ".");
    netstop(s);  // a reset, before the alert waits for its key: the server must not see QUIT
    filefailed(runfail::localfile, text, nullptr, err);
}
