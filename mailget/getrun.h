// SPDX-License-Identifier: MIT
// The retrieval run of mailget: log in, fetch every waiting message into a file of its own in
// popplace, delete each on the server once its file is safely on disk.
#pragma once

#include "config.h"

// Seeds the generator of the message names from the clock, once per run, before the frame starts.
void getseed();

// Runs after the frame has loaded cfg (the password as the file holds it); ends through the run end.
[[noreturn]] void getrun(config& cfg);
