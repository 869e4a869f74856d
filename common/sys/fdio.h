// SPDX-License-Identifier: MIT
// Whole reads and writes on a file descriptor: a short count goes on with the rest (a call that
// a signal interrupts is made again by sysio).
#pragma once

#include <cstddef>
#include <sys/types.h>

// Reads until count bytes or the end of the file: the number read, or -1 on a read error.
[[nodiscard]] ssize_t readfull(int fd, void* buf, std::size_t count);

// Writes all count bytes; false when a write fails or takes nothing.
[[nodiscard]] bool writefull(int fd, const void* buf, std::size_t count);
