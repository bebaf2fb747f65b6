// A Release build is hardened: each protection is found in the executable
// itself, and Debian's hardening-check agrees.
#include <gtest/gtest.h>

#include <string>

#include "process.h"
#include "tool_output.h"

namespace {

#if defined(__x86_64__)
constexpr bool x86_64 = true;
#else
constexpr bool x86_64 = false;
#endif

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// The instructions of one function, as objdump disassembles them.
std::string disassembly(const std::string &file, const std::string &function)
{
	return tool_output({"objdump", "--disassemble=" + function, "--no-show-raw-insn", file});
}

class hardened_build : public testing::Test {
protected:
	void SetUp() override
	{
		if (!VEXMOR_RELEASE_BUILD || sanitized)
			GTEST_SKIP() << "only Release builds are hardened";
	}
};

TEST_F(hardened_build, IsAPositionIndependentExecutable)
{
	EXPECT_TRUE(contains(tool_output({"readelf", "-h", VEXMOR_EXE}), "DYN (Position-Independent Executable file)"));
	EXPECT_TRUE(contains(tool_output({"readelf", "-d", VEXMOR_EXE}), "Flags: NOW PIE"));
}

TEST_F(hardened_build, HasFullRelroWithImmediateBinding)
{
	EXPECT_TRUE(contains(tool_output({"readelf", "-lW", VEXMOR_EXE}), "GNU_RELRO"));
	EXPECT_TRUE(contains(tool_output({"readelf", "-d", VEXMOR_EXE}), "(FLAGS)              BIND_NOW"));
}

TEST_F(hardened_build, ProtectsTheStack)
{
	// The line buffer in the dialogue's frame gets a canary.
	EXPECT_TRUE(contains(tool_output({"nm", "-D", "--undefined-only", VEXMOR_EXE}), "__stack_chk_fail"));
	if (!x86_64)
		return;
	// The 4 KiB chunk that throws away an overlong line is probed page by
	// page as the stack grows to hold it.
	const std::string code = tool_output({"objdump", "-d", "--no-show-raw-insn", VEXMOR_EXE});
	EXPECT_TRUE(contains(code, "sub    $0x1000,%rsp") && contains(code, "$0x0,(%rsp)"))
		<< "no stack clash probe";
}

// Every call that the compiler can prove safe stays unchecked, and in vexmor
// that is every call; so a small object built with the same flags shows that
// the checked calls are on.
TEST_F(hardened_build, FortifiesCallsThatCouldOverflow)
{
	EXPECT_TRUE(contains(tool_output({"nm", FORTIFY_PROBE_OBJECT}), "U __memcpy_chk"));
}

TEST_F(hardened_build, MarksIndirectBranchTargets)
{
	if (!x86_64)
		GTEST_SKIP() << "-fcf-protection is for x86-64";
	// Each function that may be reached indirectly starts with endbr64.
	for (const char *function : {"check_flag", "main"}) {
		SCOPED_TRACE(function);
		const std::string code = disassembly(VEXMOR_EXE, function);
		std::string label = "<";
		label += function;
		label += ">:\n";
		const auto start = code.find(label);
		ASSERT_NE(start, std::string::npos) << code;
		EXPECT_TRUE(contains(code.substr(start, 80), "endbr64")) << code.substr(start, 200);
	}
}

// Debian's own checker, with two of its checks left to the tests above: it
// looks for checked calls (there are none, since every call was proven safe)
// and for the IBT and SHSTK note, which the linker drops because Debian 12's
// C library start files (crt1.o, crti.o) lack it.
TEST_F(hardened_build, PassesHardeningCheck)
{
	outcome run = run_program({"hardening-check", "--nofortify", "--nocfprotection", VEXMOR_EXE}, {});
	EXPECT_EQ(run.status, 0) << run.out << run.err;
	EXPECT_TRUE(contains(run.out, "Stack protected: yes")) << run.out;
	EXPECT_TRUE(contains(run.out, "Immediate binding: yes")) << run.out;
}

} // namespace
