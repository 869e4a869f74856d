// SPDX-License-Identifier: MIT
// mailget --serverinfo: what the POP3 server offers, without logging in. The connection is made
// as a run makes it (POP.CFG's host, WATTCP.CFG, MAILOPT.CFG's TLS mode and port); then the
// greeting, CAPA, STLS where the settings ask for it or CAPA offers it, CAPA again inside TLS,
// and QUIT. Nothing is locked, stored or deleted.
#pragma once

#include "config.h"

// The probe and its report (probeshow.h), then the run end: 0 when the server was reached and
// its certificate, if any, verified; 68 or 69 when it could not be reached, 69 for a certificate
// that did not pass (after the report), 76 for a greeting or a required STLS refused.
[[noreturn]] void popprobe(const config& cfg);
