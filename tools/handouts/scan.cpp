// Searches the files of one team's handout for plain signals: its own
// team's in every shape that tools/support/signal_search.h knows (whole,
// halves, spread over code), and every other team's whole or in halves.
// Built by this machine's build (tools/handouts/CMakeLists.txt).
//
//   scan SIGNALS OWN FILE...
//
// SIGNALS holds every team's signal in hexadecimal, one a line, in slot
// order; OWN is the line number, from 1, of the team the files are for.
// Prints one line for each file that gives a signal away, and exits 1 if any
// does, 2 when it cannot read its input.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "signal_hex.h"
#include "signal_search.h"

namespace {

// A line of SIGNALS, decoded; false when it is not hexadecimal.
bool from_hex(const std::string &hex, std::string &bytes)
{
	bytes.assign(hex.size() / 2 + 1, '\0');
	std::size_t length = 0;
	if (vexmor_decode_hex(hex.c_str(), bytes.data(), bytes.size(), &length) != 0)
		return false;
	bytes.resize(length);
	return true;
}

bool read_file(const char *path, std::string &bytes)
{
	std::ifstream file(path, std::ios::binary);
	bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
	return !file.bad() && file.is_open();
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 4) {
		std::cerr << "usage: scan SIGNALS OWN FILE...\n";
		return 2;
	}
	std::vector<std::string> signals;
	std::ifstream list(argv[1]);
	for (std::string line; std::getline(list, line);) {
		signals.emplace_back();
		if (!from_hex(line, signals.back())) {
			std::cerr << "scan: line " << signals.size() << " of " << argv[1] << " is not hexadecimal\n";
			return 2;
		}
	}
	const std::size_t own = std::stoul(argv[2]);
	if (own < 1 || own > signals.size()) {
		std::cerr << "scan: no signal number " << own << " in " << argv[1] << "\n";
		return 2;
	}

	// Every half of every signal, by the slot it belongs to.  The halves are
	// all the same length, so one window slides over each file.
	const std::size_t half = signals[0].size() / 2;
	std::unordered_map<std::string, std::size_t> halves;
	for (std::size_t slot = 1; slot <= signals.size(); slot++) {
		halves.emplace(signals[slot - 1].substr(0, half), slot);
		halves.emplace(signals[slot - 1].substr(half, half), slot);
	}

	int status = 0;
	for (int i = 3; i < argc; i++) {
		std::string bytes;
		if (!read_file(argv[i], bytes)) {
			std::cerr << "scan: cannot read " << argv[i] << "\n";
			return 2;
		}
		if (holds_signal(bytes, signals[own - 1])) {
			std::cout << argv[i] << ": holds its own team's signal\n";
			status = 1;
			continue;
		}
		for (std::size_t at = 0; at + half <= bytes.size(); at++) {
			auto found = halves.find(bytes.substr(at, half));
			if (found != halves.end()) {
				std::cout << argv[i] << ": holds half of the signal of slot " << found->second << "\n";
				status = 1;
				break;
			}
		}
	}
	return status;
}
