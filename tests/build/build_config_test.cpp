// Choosing the signal and key when vexmor is configured.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "check_flag.h"
#include "process.h"
#include "signal_search.h"

namespace {

using namespace std::string_literals;

const std::string derive_script = VEXMOR_SOURCE_DIR "/cmake/VexmorSignal.cmake";
// Key constants that any derivation takes, where a case is about something
// else.
const std::string some_multiplier = "6364136223846793005";
const std::string some_addend = "1442695040888963407";

// Every kind of byte a signal may hold: blanks, quotes, backslashes, list and
// variable syntax of CMake, a tab and an inner carriage return, UTF-8, 0xff,
// and a blank at the end, which CMake keeps only when the value is quoted.
const std::string awkward_signal = " \"'\\;$@#%{}\xc3\xa9${x}@v@\t\rz\xff[ ";

// The -D option that sets a cache variable to exactly this value.  Without
// the single quotes CMake would trim blanks and tabs from its end.
std::string define(const std::string &name, const std::string &value)
{
	return "-D" + name + "='" + value + "'";
}

struct choice {
	std::string signal;
	std::string multiplier = some_multiplier;
	std::string addend = some_addend;
};

outcome derive(const choice &c)
{
	return run_program({CMAKE_COMMAND, define("VEXMOR_SIGNAL", c.signal), define("VEXMOR_KEY_MULTIPLIER", c.multiplier),
	                    define("VEXMOR_KEY_ADDEND", c.addend), "-P", derive_script},
	                   {});
}

// True when some line of the text, without its indentation, is exactly line.
bool has_line(const std::string &text, const std::string &line)
{
	std::istringstream lines(text);
	for (std::string l; std::getline(lines, l);)
		if (l.substr(std::min(l.find_first_not_of(' '), l.size())) == line)
			return true;
	return false;
}

const std::string trimming_hint =
	" (CMake trims blanks, tabs and carriage returns from the end of a -D value not wrapped in single quotes)";

struct rejection {
	choice chosen;
	std::string message;
};

// "VEXMOR_SIGNAL: N bytes long; it must be exactly " the signal's length.
std::string wrong_length(std::size_t bytes)
{
	return "VEXMOR_SIGNAL: " + std::to_string(bytes) + " bytes long; it must be exactly " + std::to_string(flag_length);
}

TEST(SignalChoice, RejectsABadChoiceInOneLine)
{
	const std::string ok(flag_length, 'q');
	const std::string short_by_one = ok.substr(1);
	const rejection cases[] = {
		// Nothing was trimmed from these, so no word of trimming.
		{{short_by_one}, wrong_length(flag_length - 1)},
		{{ok + "!"}, wrong_length(flag_length + 1)},
		{{""}, wrong_length(0)},
		{{"\xc3\xa9" + short_by_one}, wrong_length(flag_length + 1)},
		{{"abcde\n" + ok.substr(6)}, "VEXMOR_SIGNAL: line feed at byte 5, where an input line would end"},
		{{short_by_one + "\r"}, "VEXMOR_SIGNAL: ends in a carriage return, which input lines lose"},
		{{ok, "12a"}, "VEXMOR_KEY_MULTIPLIER: not a decimal integer from 0 to 18446744073709551615"},
		{{ok, "0x10"}, "VEXMOR_KEY_MULTIPLIER: not a decimal integer from 0 to 18446744073709551615"},
		{{ok, some_multiplier, "-1"}, "VEXMOR_KEY_ADDEND: not a decimal integer from 0 to 18446744073709551615"},
		{{ok, some_multiplier, ""}, "VEXMOR_KEY_ADDEND: not a decimal integer from 0 to 18446744073709551615"},
		{{ok, some_multiplier, " 5"}, "VEXMOR_KEY_ADDEND: not a decimal integer from 0 to 18446744073709551615"},
		{{ok, "18446744073709551616"},
		 "VEXMOR_KEY_MULTIPLIER: out of range: 18446744073709551616 is above 18446744073709551615"},
		{{ok, some_multiplier, "0099999999999999999999"},
		 "VEXMOR_KEY_ADDEND: out of range: 99999999999999999999 is above 18446744073709551615"},
		{{ok, "0", "256"},
		 "VEXMOR_KEY_MULTIPLIER and VEXMOR_KEY_ADDEND: every key byte is zero, which would store the signal in plain"},
		{{ok, "18446744073709551360", "0"},
		 "VEXMOR_KEY_MULTIPLIER and VEXMOR_KEY_ADDEND: every key byte is zero, which would store the signal in plain"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		outcome run = derive(c.chosen);
		EXPECT_NE(run.status, 0);
		EXPECT_TRUE(has_line(run.err, c.message)) << run.err;
	}
}

// The table that CMake derives, checked against the key rule computed here in
// unsigned 64-bit arithmetic, which CMake's own integers cannot do.
// Every allowed choice is taken, and its block of data is the one the rule
// gives: the constants, then each byte of the signal exclusive-or'd with the
// low byte of position * multiplier + addend.  tools/flag_data computes it
// with the code check_flag.cpp is compiled with.
TEST(SignalChoice, ScramblesAnyAllowedChoiceByTheRule)
{
	const choice cases[] = {
		{"abcdefghijklmnopqrstuvwxyz"},
		{awkward_signal},
		{awkward_signal, "18446744073709551615", "18446744073709551615"},
		{awkward_signal, "000000000000000000000123", "0"},
		{awkward_signal, "0", "1"},
		{awkward_signal, "1", "0"},
		{"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0b\x0c\x0d\x0e\x0f\x7f\x80\x81\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7\x20",
		 "2862933555777941757", "3037000493"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.signal) + " " + c.multiplier + " " + c.addend);
		ASSERT_EQ(c.signal.size(), flag_length);
		outcome checked = derive(c);
		ASSERT_EQ(checked.status, 0) << checked.err;

		std::ostringstream hex;
		for (char letter : c.signal) {
			const auto byte = static_cast<unsigned char>(letter);
			hex << "0123456789abcdef"[byte >> 4] << "0123456789abcdef"[byte & 15];
		}
		launch how;
		how.input = hex.str() + " " + c.multiplier + " " + c.addend + "\n";
		outcome run = run_program({VEXMOR_FLAG_DATA}, how);
		ASSERT_EQ(run.status, 0) << run.err;
		const std::uint64_t multiplier = std::stoull(c.multiplier);
		const std::uint64_t addend = std::stoull(c.addend);
		std::string expected;
		auto put = [&expected](std::uint8_t byte) {
			expected += "0123456789abcdef"[byte >> 4];
			expected += "0123456789abcdef"[byte & 15];
		};
		for (int shift = 0; shift < 64; shift += 8)
			put(static_cast<std::uint8_t>(multiplier >> shift));
		for (int shift = 0; shift < 64; shift += 8)
			put(static_cast<std::uint8_t>(addend >> shift));
		for (std::uint64_t i = 0; i < flag_length; i++)
			put(static_cast<std::uint8_t>(static_cast<std::uint8_t>(c.signal[i]) ^
			                              static_cast<std::uint8_t>(i * multiplier + addend)));
		EXPECT_EQ(run.out, expected + "\n");
	}
}

// A whole build of vexmor with the awkward signal: it must answer "correct"
// to exactly that signal, keep answering after the cache is read back, and
// hold none of it.
class project_build : public testing::Test {
protected:
	void SetUp() override
	{
		char name[] = "/tmp/vexmor-build-XXXXXX";
		ASSERT_NE(mkdtemp(name), nullptr);
		dir_ = name;
	}
	void TearDown() override
	{
		std::filesystem::remove_all(dir_);
	}

	outcome configure(const std::vector<std::string> &options)
	{
		std::vector<std::string> argv = {CMAKE_COMMAND, "-S", VEXMOR_SOURCE_DIR, "-B", dir_,
		                                 "-G", CMAKE_GENERATOR, "-DCMAKE_BUILD_TYPE=Release",
		                                 "-DCMAKE_C_COMPILER=" CMAKE_C_COMPILER,
		                                 "-DCMAKE_CXX_COMPILER=" CMAKE_CXX_COMPILER, "-DVEXMOR_BUILD_TESTS=OFF"};
		argv.insert(argv.end(), options.begin(), options.end());
		return run_program(argv, {});
	}

	outcome build()
	{
		return run_program({CMAKE_COMMAND, "--build", dir_, "--target", "vexmor"}, {});
	}

	outcome answer(const std::string &input)
	{
		launch how;
		how.input = input;
		return run_program({dir_ + "/vexmor"}, how);
	}

	std::string dir_;
};

TEST_F(project_build, AcceptsAnyAllowedSignal)
{
	const outcome configured =
		configure({define("VEXMOR_SIGNAL", awkward_signal), "-DVEXMOR_KEY_MULTIPLIER=18446744073709551615",
		           "-DVEXMOR_KEY_ADDEND=0"});
	ASSERT_EQ(configured.status, 0) << configured.err;
	const outcome built = build();
	ASSERT_EQ(built.status, 0) << built.out;

	std::string near_miss = awkward_signal;
	near_miss[11] = '\x83'; // the first byte of é, changed
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round == 0 ? "first configure" : "configured again from the cache");
		EXPECT_EQ(answer(awkward_signal + "\n").status, 0);
		EXPECT_EQ(answer(awkward_signal + "\r\n").status, 0);
		EXPECT_EQ(answer(near_miss + "\n").status, 1);
		EXPECT_FALSE(holds_signal(read_file(dir_ + "/vexmor"), awkward_signal));

		ASSERT_EQ(configure({}).status, 0);
		ASSERT_EQ(build().status, 0);
	}
}

// A signal of the right length that ends in a blank, a tab or a carriage
// return, given without single quotes, reaches the check trimmed, and the
// message says why.
TEST_F(project_build, ConfigureRejectsABadSignal)
{
	const std::string ends_in_a_blank(flag_length - 1, 'q');
	for (const std::string end : {" ", "\t", "\r"}) {
		const outcome configured = configure({"-DVEXMOR_SIGNAL=" + ends_in_a_blank + end});
		EXPECT_NE(configured.status, 0);
		EXPECT_TRUE(has_line(configured.err, wrong_length(flag_length - 1) + trimming_hint))
			<< configured.err;
	}
}

// The example signal is fine for a try: a notice in one line, not an error.
// Another signal configures without it.
TEST_F(project_build, ConfigureNoticesTheExampleSignal)
{
	const std::string notice =
		"VEXMOR_SIGNAL is the example signal, whose answer the docs print; fine for a try, not for a handout";
	const outcome example = configure({});
	ASSERT_EQ(example.status, 0) << example.err;
	EXPECT_TRUE(has_line(example.err, notice)) << example.err;

	const outcome own = configure({define("VEXMOR_SIGNAL", awkward_signal)});
	ASSERT_EQ(own.status, 0) << own.err;
	EXPECT_FALSE(has_line(own.err, notice)) << own.err;
}

// The presets add their flags to CFLAGS, CXXFLAGS and LDFLAGS from the environment,
// as Debian's dpkg-buildflags hands them over, rather than replace them:
// configured with them, each variable is what it is without them, after
// the environment's own.
TEST_F(project_build, PresetKeepsTheEnvironmentsFlags)
{
	const auto cache_of = [this](const std::vector<std::string> &environment) {
		std::filesystem::remove_all(dir_);
		launch how;
		how.environment = environment;
		const outcome configured = run_program(
			{CMAKE_COMMAND, "-S", VEXMOR_SOURCE_DIR, "--preset", "default", "-B", dir_, "-DVEXMOR_BUILD_TESTS=OFF"},
			how);
		EXPECT_EQ(configured.status, 0) << configured.err;
		return read_file(dir_ + "/CMakeCache.txt");
	};
	const auto value = [](const std::string &cache, const std::string &name) {
		const std::string key = "\n" + name + ":STRING=";
		const std::size_t at = cache.find(key);
		if (at == std::string::npos)
			return std::string("(unset)");
		const std::size_t start = at + key.size();
		return cache.substr(start, cache.find('\n', start) - start);
	};
	const std::string plain = cache_of({"CFLAGS=", "CXXFLAGS=", "LDFLAGS="});
	const std::string given = cache_of({"CFLAGS=-DVEXMOR_FROM_CFLAGS", "CXXFLAGS=-DVEXMOR_FROM_CXXFLAGS",
	                                    "LDFLAGS=-Wl,-O1"});
	EXPECT_EQ(value(given, "CMAKE_C_FLAGS"), "-DVEXMOR_FROM_CFLAGS " + value(plain, "CMAKE_C_FLAGS"));
	EXPECT_EQ(value(given, "CMAKE_CXX_FLAGS"), "-DVEXMOR_FROM_CXXFLAGS " + value(plain, "CMAKE_CXX_FLAGS"));
	EXPECT_EQ(value(given, "CMAKE_EXE_LINKER_FLAGS"), value(plain, "CMAKE_EXE_LINKER_FLAGS") + " -Wl,-O1");
	// The presets' own flags are there either way.
	EXPECT_NE(value(plain, "CMAKE_CXX_FLAGS"), "");
	EXPECT_NE(value(plain, "CMAKE_CXX_FLAGS_RELEASE"), "");
	EXPECT_EQ(value(given, "CMAKE_CXX_FLAGS_RELEASE"), value(plain, "CMAKE_CXX_FLAGS_RELEASE"));
}

} // namespace
