// SPDX-License-Identifier: MIT
// mailput --serverinfo: what the SMTP server offers, without sending mail. The connection is made
// as a run makes it (POP.CFG's smtphost, WATTCP.CFG, MAILOPT.CFG's TLS mode and port); then the
// greeting, EHLO, STARTTLS where the settings ask for it or EHLO offers it, EHLO again inside
// TLS, and QUIT. The queue is not looked at, nothing is locked or moved.
#pragma once

#include "config.h"

// The probe and its report (probeshow.h), then the run end: 0 when the server was reached and
// its certificate, if any, verified; 68 or 69 when it could not be reached, 69 for a certificate
// that did not pass (after the report), 76 or 75 for a refused greeting, EHLO or required STARTTLS.
[[noreturn]] void smtpprobe(const config& cfg);
