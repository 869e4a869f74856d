// SPDX-License-Identifier: MIT
// How a step of mailget's dialogue comes out, and so what the run does next. Every step of the
// dialogue returns one of these; the run's top (getrun) alone turns them into the end of the run.
#pragma once

enum class getend {
    next,     // on to the next step
    orderly,  // the orderly end: the directory flushed, QUIT, the end report, the run end
    lost,     // a wait failed: the end report without QUIT, then the run end
    stop,     // the greeting was refused: the run end at once, the connection reset
    broken,   // the server's replies can no longer be matched to our commands, and its window has
              // been shown: what is stored stays, nothing more is sent (no QUIT), the run end
};
