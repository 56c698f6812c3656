#include "base/Diagnostic.h"

#include <cstdarg>
#include <cstdio>

void PrintDiagnostic(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);  // in case the application made standard error buffered
}
