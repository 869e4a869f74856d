// Keeps a program library valid while it has no sources of its own.
