// How a signal and two key constants become the block of constant data that
// check_flag reads: the one home of the scrambling.  check_flag.cpp makes
// its own block with it when it is compiled, and computes each key byte with
// it at run time; the organisers' tools/flag_data writes each team's block
// with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "check_flag.h"

// The block as it stands in a program: the two constants, in the target's
// byte order, then the scrambled signal.  A program for another signal
// differs from this one in these bytes alone.
struct flag_data {
	std::uint64_t multiplier;
	std::uint64_t addend;
	// Entry i is byte i of the signal exclusive-or'd with key_byte(i, ...).
	std::uint8_t scrambled_flag[flag_length];
};

// The key byte of a position: the low 8 bits of position * multiplier +
// addend, in unsigned 64-bit arithmetic.
constexpr std::uint8_t key_byte(std::size_t position, std::uint64_t multiplier, std::uint64_t addend)
{
	return static_cast<std::uint8_t>(std::uint64_t{position} * multiplier + addend);
}

// The block of a signal of flag_length bytes and two key constants.
constexpr flag_data scramble(const std::uint8_t *signal, std::uint64_t multiplier, std::uint64_t addend)
{
	flag_data data{multiplier, addend, {}};
	for (std::size_t i = 0; i < flag_length; i++)
		data.scrambled_flag[i] = static_cast<std::uint8_t>(signal[i] ^ key_byte(i, multiplier, addend));
	return data;
}
