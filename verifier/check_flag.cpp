#include "check_flag.h"

#include <cstdint>
#include <cstring>

#include "flag_data.h"
#include "flag_table.h"

namespace {

// This build's signal and key constants, scrambled when it is compiled.  The
// plain signal stands in the generated header and in this function alone,
// which runs at compile time and never in the program.
consteval flag_data configured_data()
{
	constexpr std::uint8_t signal[flag_length] = {VEXMOR_SIGNAL_BYTES};
	return scramble(signal, VEXMOR_KEY_MULTIPLIER, VEXMOR_KEY_ADDEND);
}

// Everything that makes this build's signal, and nothing else, in one block
// of constant data (flag_data.h): the handouts make each team's program by
// writing its own block in place of this one.
constexpr flag_data written_data = configured_data();

// Knowing the data, the optimiser would fold the key into the code (where
// its bytes could not be written in place) and the table and key into the
// plain signal.  Hiding where the data lies keeps every key byte computed
// and every comparison made on the scrambled copy, for the cost of one
// register.
const flag_data *hide_from_optimiser(const flag_data *data)
{
#if defined(__GNUC__)
	__asm__("" : "+r"(data));
#endif
	return data;
}

std::uint8_t flag_key_byte(std::size_t position)
{
	const flag_data *data = hide_from_optimiser(&written_data);

	return key_byte(position, data->multiplier, data->addend);
}

// The length of text up to its first NUL, or any length above flag_length
// when it is longer: either way the verdict is the same.
std::size_t measure(const char *text)
{
#if defined(_WIN32)
	// A program that loads vexmor.exe with LoadLibrary gets it with its
	// imports unresolved, so there check_flag calls nothing from a DLL.
	std::size_t length = 0;
	while (length <= flag_length && text[length] != '\0')
		length++;
	return length;
#else
	// strlen, not strnlen: strnlen would stop early on a huge string, but
	// costs every call a few instructions more, and the console never
	// passes more than 63 bytes.
	return std::strlen(text);
#endif
}

} // namespace

extern "C" int check_flag(const char *candidate)
{
	if (candidate == nullptr || measure(candidate) != flag_length)
		return 1;

	const std::uint8_t *expected = hide_from_optimiser(&written_data)->scrambled_flag;
	// Unrolled, each position is a load, an exclusive-or with its key byte, a
	// compare with the table and a branch taken only on a difference: no
	// counter, and the bytes are still taken one at a time, in order,
	// stopping at the first that differs.
#pragma GCC unroll flag_length
	for (std::size_t i = 0; i < flag_length; i++) {
		auto byte = static_cast<std::uint8_t>(candidate[i]);
		if ((byte ^ flag_key_byte(i)) != expected[i])
			return 1;
	}
	return 0;
}
