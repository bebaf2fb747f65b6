// Writes the block of data that makes a program's signal, for each signal
// and pair of key constants it reads, with the very code that check_flag.cpp
// makes its own block with (verifier/flag_data.h).
//
//   vexmor-flag-data             reads lines SIGNAL-HEX MULTIPLIER ADDEND, the
//                                constants in decimal, and prints for each the
//                                block in hexadecimal, one a line
//   vexmor-flag-data --c-table SIGNAL-HEX MULTIPLIER ADDEND
//                                prints the scrambled signal alone, as C's
//                                comma-separated hexadecimal numbers
//
// Exits 0, or 2 with one line on standard error naming the line it could not
// read.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "flag_data.h"
#include "signal_hex.h"

namespace {

// A decimal constant from 0 to 2^64 - 1, as the configure takes it.
bool read_constant(const std::string &text, std::uint64_t &value)
{
	if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
		return false;
	errno = 0;
	char *end = nullptr;
	const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
	if (errno == ERANGE || *end != '\0')
		return false;
	value = parsed;
	return true;
}

bool block_of(const std::string &hex, const std::string &multiplier, const std::string &addend, flag_data &out)
{
	char signal[flag_length + 1];
	std::size_t length = 0;
	std::uint64_t m = 0;
	std::uint64_t a = 0;
	if (vexmor_decode_hex(hex.c_str(), signal, sizeof signal, &length) != 0 || length != flag_length ||
	    !read_constant(multiplier, m) || !read_constant(addend, a))
		return false;
	std::uint8_t bytes[flag_length];
	std::memcpy(bytes, signal, flag_length);
	out = scramble(bytes, m, a);
	return true;
}

// The bytes in hexadecimal: run together, or as C's numbers between commas.
void print_hex(const unsigned char *bytes, std::size_t size, bool for_c)
{
	for (std::size_t i = 0; i < size; i++) {
		if (for_c)
			std::printf("%s0x%02x", i > 0 ? ", " : "", bytes[i]);
		else
			std::printf("%02x", bytes[i]);
	}
	std::printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
	flag_data data{};
	if (argc == 5 && std::strcmp(argv[1], "--c-table") == 0) {
		if (!block_of(argv[2], argv[3], argv[4], data)) {
			std::fprintf(stderr, "vexmor-flag-data: not a signal of %zu bytes in hexadecimal and two decimal "
			                     "constants\n", flag_length);
			return 2;
		}
		print_hex(data.scrambled_flag, flag_length, true);
		return 0;
	}
	if (argc != 1) {
		std::fprintf(stderr, "usage: vexmor-flag-data [--c-table SIGNAL-HEX MULTIPLIER ADDEND] (see its source)\n");
		return 2;
	}
	std::string line;
	for (unsigned long number = 1; std::getline(std::cin, line); number++) {
		std::istringstream fields(line);
		std::string hex, multiplier, addend, more;
		if (!(fields >> hex >> multiplier >> addend) || (fields >> more) ||
		    !block_of(hex, multiplier, addend, data)) {
			std::fprintf(stderr, "vexmor-flag-data: line %lu is not a signal of %zu bytes in hexadecimal and "
			                     "two decimal constants\n", number, flag_length);
			return 2;
		}
		unsigned char bytes[sizeof data];
		std::memcpy(bytes, &data, sizeof data);
		// The block as it stands in a program: the two constants and the
		// table, without the padding a C++ object may end in.
		print_hex(bytes, offsetof(flag_data, scrambled_flag) + flag_length, false);
	}
	std::fflush(stdout);
	return std::ferror(stdout) ? 2 : 0;
}
