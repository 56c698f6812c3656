#pragma once

// The library's diagnostic lines (the transports', the text conversions'): printf-style, the
// text exactly as formatted (its line ending, if any, is the format's), written to standard
// error and flushed. Standard output belongs to the application, which may be writing its
// printer bytes there.
void PrintDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));
