#pragma once

// SIGTERM and SIGINT end the process as that signal would, once the console
// lines already queued are written (for a moment at most: a stream that
// nobody reads must not hold up the stop). A signal that the process was
// started with ignored, as a shell starts background jobs, stays ignored.
// Called before any other thread starts, so that every thread inherits the
// blocked signals and only one thread of its own takes them.
void stopOnSignals();
