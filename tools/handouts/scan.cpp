// Searches the files of one team's handout for plain signals: its own
// team's in every shape that tests/support/signal_search.h knows (whole,
// halves, spread over code), and every other team's whole or in halves.
// Built for this machine once per run of tools/handouts.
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

#include "signal_search.h"

namespace {

std::string from_hex(const std::string &hex)
{
	std::string bytes;
	for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
		bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
	return bytes;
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
	for (std::string line; std::getline(list, line);)
		signals.push_back(from_hex(line));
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
