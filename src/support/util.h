/*
 * Hex dumps for diagnostic output, and whole writes to a descriptor.
 */
#ifndef TARVO_UTIL_H
#define TARVO_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* Writes all n bytes of buf to fd across short writes and interrupted calls; false (errno set,
   or a write that took nothing) when it could not. */
bool write_all(int fd, void const *buf, size_t n);

/* Writes the n bytes of buf as "%02x " each, then a newline. */
void data_dump(FILE *f, void *buf, uint32_t n);

/* Writes the n bytes of buf as lines of up to 16 bytes: a tab, the offset dump_boundry - 16 as
   four hex digits and a colon, the bytes in hex in groups of two (a blank before each group),
   padded to the full width of 40 characters, a tab, and the bytes as text with everything outside
   0x20..0x7e shown as '.'. Pass 16 to number the first line 0000. Writes nothing for n = 0. */
void data_dump_ascii(FILE *f, void *buf, uint32_t n, uint32_t dump_boundry);

#endif /* TARVO_UTIL_H */
