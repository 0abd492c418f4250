/*
 * The one way out for everything the library prints: lines for standard output and standard
 * error, with a kind each. Without a handler a print goes to its stream exactly as printed;
 * with one, prints meant for standard output or standard error are cut into lines and handed
 * to the handler instead, and a print to any other stream (a caller's file) still goes there.
 */
#ifndef TARVO_DIAGNOSTICS_H
#define TARVO_DIAGNOSTICS_H

#include <stdarg.h>
#include <stdio.h>

/* Kinds of diagnostic lines; the values are those of the public TARVO_diagnostic_kind_t. */
enum {
  DIAG_PANIC = 0,   /* "TARVO PANIC: " lines: a failed open or connection, a NULL device */
  DIAG_WARNING = 1, /* warnings, failing USB steps, the PTP layer's error messages */
  DIAG_NOTE = 2,    /* notes about what the library met and worked around */
  DIAG_DUMP = 3     /* what the dump functions were asked to write */
};

/* Receives one line (no newline at its end) of the given kind; handler and data are those the
   application installed. */
typedef void (*DiagnosticSink)(int kind, char const *line, void *handler, void *data);

/* Installs the sink that handles every line from now on; a null sink restores plain printing.
   Lines are handed over one at a time, on the thread that prints them; the sink may install
   another (or none) and may call into the library. */
void diag_set_sink(DiagnosticSink sink, void *handler, void *data);

/* Prints a message that ends with this call: without a handler exactly as fprintf would, with
   one as lines, the last one ending here even when the text has no newline at its end. */
void diag_printf(int kind, FILE *stream, char const *format, ...)
    __attribute__((format(printf, 3, 4)));
void diag_vprintf(int kind, FILE *stream, char const *format, va_list args);
/* Prints part of a line that later prints of this thread go on with. */
void diag_printf_part(int kind, FILE *stream, char const *format, ...)
    __attribute__((format(printf, 3, 4)));
void diag_vprintf_part(int kind, FILE *stream, char const *format, va_list args);
/* perror(s) as a warning. */
void diag_perror(char const *s);

#endif /* TARVO_DIAGNOSTICS_H */
