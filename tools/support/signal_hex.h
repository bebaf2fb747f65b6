/*
 * The one decoder of a signal's hexadecimal form.  The build hands the
 * signal to the programs that must know it (tests, benchmarks, the
 * handouts' checks) as hexadecimal digits, so that neither their sources
 * nor their executables hold it in plain; this turns the digits back into
 * bytes.  C and C++ include it alike, as does a Windows build.
 */
#ifndef VEXMOR_SIGNAL_HEX_H
#define VEXMOR_SIGNAL_HEX_H

#include <stddef.h>

/* The value of one hexadecimal digit, either case, or -1. */
static inline int vexmor_hex_digit(char digit)
{
	if (digit >= '0' && digit <= '9')
		return digit - '0';
	if (digit >= 'a' && digit <= 'f')
		return digit - 'a' + 10;
	if (digit >= 'A' && digit <= 'F')
		return digit - 'A' + 10;
	return -1;
}

/*
 * Decodes hex, two digits a byte, up to its NUL, into out, which has room
 * for room bytes; a NUL follows the bytes when there is room for it.  Sets
 * *length to the number of bytes.  Returns 0, or 1 when hex has an odd
 * number of digits, anything but digits, or more bytes than room.
 */
static inline int vexmor_decode_hex(const char *hex, char *out, size_t room, size_t *length)
{
	size_t n = 0;

	for (; hex[2 * n] != '\0'; n++) {
		int high = vexmor_hex_digit(hex[2 * n]);
		int low = high < 0 ? -1 : vexmor_hex_digit(hex[2 * n + 1]);
		if (low < 0 || n >= room)
			return 1;
		out[n] = (char)(unsigned char)(high * 16 + low);
	}
	if (n < room)
		out[n] = '\0';
	*length = n;
	return 0;
}

#endif
