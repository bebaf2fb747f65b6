// What an install hands out: a copy without symbols that still exports and
// answers, and a manual page that passes lint and whose example works.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "configured_signal.h"
#include "process.h"
#include "tool_output.h"

namespace {

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// What `cmake --install` puts in place carries no symbol table and no
// compiler notes, yet check_flag is still found by name and answers.
TEST(Installed, IsStrippedButStillExportsAndAnswers)
{
	const std::string prefix = testing::TempDir() + "vexmor-installed";
	std::filesystem::remove_all(prefix);
	tool_output({CMAKE_COMMAND, "--install", VEXMOR_BUILD_DIR, "--prefix", prefix});
	const std::string installed = prefix + "/bin/vexmor";

	const std::string sections = tool_output({"readelf", "-SW", installed});
	EXPECT_FALSE(contains(sections, ".symtab"));
	EXPECT_FALSE(contains(sections, ".comment"));
	EXPECT_FALSE(contains(tool_output({"strings", "-a", installed}), "run_dialogue"));
	EXPECT_TRUE(contains(tool_output({"nm", "-D", "--defined-only", installed}), " T check_flag\n"));

	const std::string signal = configured_signal();
	launch how;
	how.environment = {"LD_PRELOAD=" PRELOAD_CHECK_FLAG_LIBRARY, "ASAN_OPTIONS=verify_asan_link_order=0"};
	outcome run = run_program({installed, signal, signal.substr(1), "a guess"}, how);
	EXPECT_EQ(run.out, "0\n1\n1\n");
	EXPECT_EQ(run.status, 0) << run.err;
	std::filesystem::remove_all(prefix);
}

// mandoc's own checker has nothing to say of the manual page.  It also looks
// up the pages that SEE ALSO names in this machine's manual database, which
// says nothing of the page itself, so those lines alone are let through.
TEST(Manual, PassesMandocLint)
{
	outcome run = run_program({"mandoc", "-Tlint", "-Wstyle", VEXMOR_SOURCE_DIR "/man/vexmor.1"}, {});
	std::string said;
	std::istringstream lines(run.out + run.err);
	for (std::string line; std::getline(lines, line);)
		if (!contains(line, "mandoc.db") && !contains(line, "referenced manual not found"))
			said += line + "\n";
	EXPECT_EQ(said, "");
	EXPECT_LE(run.status, 1) << run.err; // 1: style messages only
}

// The manual page's outside caller, built with the installed header and
// preloaded into the installed vexmor by the page's own commands, gives the
// verdicts that the page shows.
TEST(Manual, ExampleCallerWorks)
{
	const std::string page = read_file(VEXMOR_SOURCE_DIR "/man/vexmor.1");
	const auto start = page.find("#define _GNU_SOURCE\n");
	ASSERT_NE(start, std::string::npos);
	std::string code = page.substr(start, page.find("\n.Ed\n", start) - start + 1);
	for (std::size_t at; (at = code.find("\\e")) != std::string::npos;)
		code.replace(at, 2, 1, '\\');
	const auto preload = page.find("$ LD_PRELOAD=");
	ASSERT_NE(preload, std::string::npos);
	const std::string command = page.substr(preload + 2, page.find('\n', preload) - preload - 2);

	const std::string dir = testing::TempDir() + "vexmor-manual/";
	std::filesystem::remove_all(dir);
	tool_output({CMAKE_COMMAND, "--install", VEXMOR_BUILD_DIR, "--prefix", dir + "prefix"});
	std::ofstream(dir + "ask.c") << code;
	outcome built = run_program({CMAKE_C_COMPILER, "-shared", "-fPIC", "-I", dir + "prefix/include", "-o",
	                             dir + "ask.so", dir + "ask.c"},
	                            {});
	ASSERT_EQ(built.status, 0) << built.err << code;

	launch how;
	how.environment = {"SIGNAL=" + configured_signal(), "PATH=" + dir + "prefix/bin:/usr/bin:/bin",
	                   "ASAN_OPTIONS=verify_asan_link_order=0"};
	outcome run = run_program({"sh", "-c", "cd \"$0\" && " + command, dir}, how);
	EXPECT_EQ(run.out, "0\n1\n") << command;
	EXPECT_EQ(run.status, 0) << run.err;
	std::filesystem::remove_all(dir);
}

} // namespace
