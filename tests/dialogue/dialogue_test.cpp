// vexmor as its users run it: bytes in, bytes out, an exit status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

#include "configured_signal.h"
#include "process.h"

namespace {

using namespace std::string_literals;

// Every run's output starts with this prompt, whatever the input, so each expected output below is
// the prompt followed by one answer line.
const std::string prompt = "Vexmor\nEnter the signal: ";

// One run of vexmor: the bytes fed to standard input, the answer line expected after the prompt,
// the exit status (0 correct, 1 wrong, 2 missing input) and extra command-line arguments, none by
// default.
struct dialogue_case {
	std::string name;
	std::string input;
	std::string answer;
	int status;
	std::vector<std::string> args = {};
};

std::vector<dialogue_case> dialogue_cases()
{
	// Read at run time, so the cases hold for whatever signal the build was configured with.
	const std::string signal = configured_signal();
	std::string first_wrong = signal;
	// Flipping the lowest bit of the first byte keeps the length, so the line differs from the
	// signal only at byte 0.
	first_wrong[0] = static_cast<char>(first_wrong[0] ^ 1);
	// The s suffix keeps embedded NUL bytes in the inputs; a plain literal would end at the first
	// one.
	return {
		{"empty input", "", "missing input\n", 2},
		{"lone line feed", "\n", "wrong\n", 1},
		{"lone CR LF", "\r\n", "wrong\n", 1},
		{"signal and line feed", signal + "\n", "correct\n", 0},
		{"signal and CR LF", signal + "\r\n", "correct\n", 0},
		{"signal at end of input", signal, "correct\n", 0},
		{"signal and two CRs", signal + "\r\r\n", "wrong\n", 1},
		{"blank before the signal", " " + signal + "\n", "wrong\n", 1},
		{"blank after the signal", signal + " \n", "wrong\n", 1},
		{"first byte wrong", first_wrong + "\n", "wrong\n", 1},
		{"NUL ends the line", signal + "\0ignored\n"s, "correct\n", 0},
		{"NUL first", "\0"s + signal + "\n", "wrong\n", 1},
		{"binary bytes", "\xff\xfe\x80\x01\x7f\x1a\x04\n"s, "wrong\n", 1},
		{"only the first line is judged", "guess\n" + signal + "\n", "wrong\n", 1},
		{"signal on the second line after an overlong one", std::string(100, 'x') + "\n" + signal + "\n",
		 "wrong\n", 1},
		{"overlong line starting with the signal", signal + std::string(100, 'x') + "\n", "wrong\n", 1},
		{"63 bytes and line feed", std::string(63, 'x') + "\n", "wrong\n", 1},
		{"arguments are ignored", signal + "\n", "correct\n", 0, {"--help", "-", "", "wrong"}},
		{"the signal as argument does not count", "\n", "wrong\n", 1, {signal}},
		{"missing input with arguments", "", "missing input\n", 2, {"-v", "/dev/null"}},
	};
}

TEST(Dialogue, AnswersEachInputExactly)
{
	for (const auto &c : dialogue_cases()) {
		SCOPED_TRACE(c.name);
		launch how;
		how.input = c.input;
		how.args = c.args;
		outcome run = run_vexmor(how);
		EXPECT_EQ(run.out, prompt + c.answer);
		// No case may write anything to standard error, not even missing input.
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(run.status, c.status);
	}
}

// Two vexmors, one after the other, on one standard input: the second finds
// the line after the first one's in a file, whose offset the first leaves
// there, but not in a pipe, where the first read the whole block.  Windows'
// C library leaves a file's offset where its block read ended.
TEST(Dialogue, WhatFollowsTheLineStaysInAFileAndGoesWithAPipe)
{
	// sh -c runs its remaining arguments as one command twice, each time followed by a blank and
	// that run's exit status; the lone "sh" fills $0.
	std::vector<std::string> argv = {"sh", "-c", "\"$@\"; echo \" $?\"; \"$@\"; echo \" $?\"", "sh"};
	// The wrapper's words go before the executable, split on whitespace, so the wrapper launches
	// both runs.
	if (const char *wrapper = std::getenv("VEXMOR_TEST_WRAPPER")) {
		std::istringstream words(wrapper);
		argv.insert(argv.end(), std::istream_iterator<std::string>(words), {});
	}
	argv.push_back(vexmor_path());

	const struct {
		input_kind in;
		std::string second;
	} cases[] = {{input_kind::file, vexmor_path().ends_with(".exe") ? "missing input\n 2\n" : "correct\n 0\n"},
	             {input_kind::bytes, "missing input\n 2\n"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in == input_kind::file ? "a file" : "a pipe");
		launch how;
		how.in = c.in;
		// The first run judges "a guess" and answers wrong with status 1; only the second run can
		// see the signal line.
		how.input = "a guess\n" + configured_signal() + "\n";
		EXPECT_EQ(run_program(argv, how).out, prompt + "wrong\n 1\n" + prompt + c.second);
	}
}

TEST(Dialogue, UnreadableInputIsMissingInput)
{
	for (auto kind : {input_kind::closed, input_kind::directory, input_kind::write_only}) {
		// Cast to int so the trace prints the input kind as a number.
		SCOPED_TRACE(static_cast<int>(kind));
		launch how;
		how.in = kind;
		outcome run = run_vexmor(how);
		EXPECT_EQ(run.out, prompt + "missing input\n");
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(run.status, 2);
	}
}

// Whatever becomes of standard output, the status is the verdict's.
TEST(Dialogue, FailingOutputKeepsTheVerdictStatus)
{
	const std::string signal = configured_signal();
	const std::pair<std::string, int> inputs[] = {{signal + "\n", 0}, {"guess\n", 1}, {"", 2}};
	for (auto kind : {output_kind::closed, output_kind::full, output_kind::broken_pipe}) {
		for (const auto &[input, status] : inputs) {
			SCOPED_TRACE("output kind " + std::to_string(static_cast<int>(kind)) + ", status " +
			             std::to_string(status));
			launch how;
			how.input = input;
			how.out = kind;
			outcome run = run_vexmor(how);
			// Each run must exit by itself rather than be ended by a signal, even when the pipe is
			// broken.
			EXPECT_EQ(run.killed_by, 0);
			EXPECT_EQ(run.status, status);
			EXPECT_EQ(run.err, "");
		}
	}
}

// A line of hundreds of megabytes streams through the stdio buffer: the
// program's memory stays that of an empty run.
TEST(Dialogue, HugeLineTakesNoMoreMemoryThanAnEmptyRun)
{
	// 256 << 20 is 268435456 bytes, 256 MiB.
	constexpr std::size_t huge = std::size_t{256} << 20;
	const std::string signal = configured_signal();

	launch empty;
	// The peak memory of a run with no input at all is the baseline.
	const long baseline = run_vexmor(empty).peak_memory_kib;

	launch how;
	// Writes 256 chunks of 1 MiB, stopping early if a write comes up short.
	how.feed = [&](int fd) {
		const std::string chunk(1 << 20, 'x');
		for (std::size_t sent = 0; sent < huge; sent += chunk.size())
			if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
				return;
		// A line feed, the signal and a line feed make signal.size() + 2 bytes; the signal sits on
		// the second line, so the verdict stays wrong.
		[[maybe_unused]] auto n = write(fd, ("\n" + signal + "\n").data(), signal.size() + 2);
	};
	outcome run = run_vexmor(how);
	EXPECT_EQ(run.out, prompt + "wrong\n");
	EXPECT_EQ(run.status, 1);
	// Allows 512 KiB above the empty run's peak.
	EXPECT_LE(run.peak_memory_kib, baseline + 512) << "empty run: " << baseline << " KiB";
}

} // namespace
