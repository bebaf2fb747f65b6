// The signal this build was configured with, learnt from the build
// configuration, which hands it over in hexadecimal.
#pragma once

#include <string>

#include "signal_hex.h"

inline std::string configured_signal()
{
	const std::string hex = VEXMOR_TEST_SIGNAL_HEX;
	std::string bytes(hex.size() / 2 + 1, '\0');
	std::size_t length = 0;
	if (vexmor_decode_hex(hex.c_str(), bytes.data(), bytes.size(), &length) != 0)
		return {};
	bytes.resize(length);
	return bytes;
}
