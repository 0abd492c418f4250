/*
 * Text helpers: null-terminated 16-bit strings (UCS-2, host order) to and from UTF-8 through an
 * iconv converter (a device keeps one for each direction), and reduction of names to 7-bit
 * characters.
 */
#ifndef TARVO_UNICODE_H
#define TARVO_UNICODE_H

#include <iconv.h>
#include <stdint.h>

/* Number of units before the first 0 unit. */
int ucs2_strlen(uint16_t const *const unicstr);

/* A new UTF-8 copy (free() it) of a 16-bit string: at most 3072 bytes of text, cut at a character
   boundary; a leading byte order mark is dropped; conversion stops at the first unit that does
   not convert, keeping what came before. NULL for a missing converter or a NULL string, or when
   out of memory. ucs2_to_utf8 converts from "UCS-2LE" to "UTF-8". */
char *utf16_to_utf8(iconv_t ucs2_to_utf8, uint16_t const *const unicstr);

/* A new 16-bit copy (free() it) of a UTF-8 text: at most 1024 units, cut at a character
   boundary; conversion stops at the first invalid sequence. No byte order mark is added. NULL
   for a missing converter or a NULL text, or when out of memory. utf8_to_ucs2 converts from
   "UTF-8" to "UCS-2LE". */
uint16_t *utf8_to_utf16(iconv_t utf8_to_ucs2, char const *const localstr);

/* Replaces, in place, every run of bytes of 0x80 and above by one '_'. */
void strip_7bit_from_utf8(char *str);

#endif /* TARVO_UNICODE_H */
