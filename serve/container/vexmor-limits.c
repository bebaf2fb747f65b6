// Starts a program under the resource limits and the time limit that its
// arguments give, with nothing of its caller's open but standard input,
// output and error:
//
//   vexmor-limits cpu=1 as=16777216 fsize=0 nofile=8 nproc=0 seconds=30 /usr/bin/vexmor
//
// (the container's own are in its entry point, serve/container/entrypoint.in).
//
// cpu, as, fsize, nofile and nproc set RLIMIT_CPU, _AS, _FSIZE, _NOFILE and
// _NPROC, soft and hard alike; seconds starts a timer whose SIGALRM, kept
// across exec and given its default action whatever the caller did with it,
// ends the program that long after it started, however it spends the time
// (silent, trickling or busy).  The first argument that
// starts with / is the program, given by its full path, and its arguments
// follow.  Any fault ends it with status 127 before the program starts, so
// nothing runs without its limits: a value that would mean no limit at all
// (seconds=0, cpu=0, the kernel's "unlimited") or that the kernel call cannot
// take (seconds past 4294967295) is refused, naming it, and so is running as
// root, for whom nproc=0 means nothing.
//
// The container image's tcpsvd runs this once per connection, between its
// fork and vexmor.  It is built without the C library, with its own entry
// point: started that way it costs about what handing the connection straight
// to vexmor costs, where a program on the C library (prlimit(1) among them)
// costs a fifth to a third of the throughput (docs/serving-at-scale.md).
// x86-64 only, as is the image.
#if !defined(__x86_64__)
#error "vexmor-limits is written for x86-64, the container image's one platform"
#endif

#define _GNU_SOURCE // O_DIRECTORY and O_CLOEXEC
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

static long system_call4(long number, long a, long b, long c, long d)
{
	long result;
	register long r10 __asm__("r10") = d;
	__asm__ volatile("syscall"
			 : "=a"(result)
			 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
			 : "rcx", "r11", "memory");
	return result;
}

static long system_call(long number, long a, long b, long c)
{
	return system_call4(number, a, b, c, 0);
}

__attribute__((noreturn)) static void fail(const char *message, const char *what)
{
	const char *parts[] = {"vexmor-limits: ", message, what, "\n"};
	for (unsigned i = 0; i < sizeof parts / sizeof parts[0]; ++i) {
		unsigned long length = 0;
		while (parts[i][length] != '\0')
			++length;
		system_call(SYS_write, 2, (long)parts[i], (long)length);
	}
	system_call(SYS_exit_group, 127, 0, 0);
	__builtin_unreachable();
}

// SIGALRM as a new process has it: its default action, not blocked.  A
// caller that ignored or blocked it would leave the timer ending nothing.
static void alarm_by_default(void)
{
	// The kernel's struct sigaction on x86-64, with a mask of 64 signals.
	const struct {
		long handler;
		unsigned long flags;
		long restorer;
		unsigned long mask;
	} by_default = {0, 0, 0, 0};
	const unsigned long alarm_bit = 1ul << (SIGALRM - 1);
	if (system_call4(SYS_rt_sigaction, SIGALRM, (long)&by_default, 0, sizeof by_default.mask) != 0 ||
	    system_call4(SYS_rt_sigprocmask, SIG_UNBLOCK, (long)&alarm_bit, 0, sizeof alarm_bit) != 0)
		fail("cannot give SIGALRM its default action", "");
}

// The text after "name=" when argument starts with it, else 0.
static const char *value_of(const char *argument, const char *name)
{
	while (*name != '\0')
		if (*argument++ != *name++)
			return 0;
	return *argument == '=' ? argument + 1 : 0;
}

// The decimal number text, from least to most; anything else ends it,
// naming the argument.
static unsigned long decimal(const char *text, const char *argument, unsigned long least,
			     unsigned long most)
{
	unsigned long value = 0;
	if (*text == '\0')
		fail("not a number: ", argument);
	for (; *text != '\0'; ++text) {
		unsigned long digit = (unsigned long)(*text - '0');
		if (*text < '0' || *text > '9')
			fail("not a number: ", argument);
		if (value > (~0ul - digit) / 10)
			fail("out of range: ", argument);
		value = value * 10 + digit;
	}
	if (value < least || value > most)
		fail("out of range: ", argument);
	return value;
}

// The least value of each limit that limits anything: a CPU limit of 0 the
// kernel takes as 1 second, and RLIM_INFINITY (all bits set) is no limit.
static const struct {
	const char *name;
	int resource;
	unsigned long least;
} limits[] = {
	{"cpu", RLIMIT_CPU, 1},
	{"as", RLIMIT_AS, 0},
	{"fsize", RLIMIT_FSIZE, 0},
	{"nofile", RLIMIT_NOFILE, 0},
	{"nproc", RLIMIT_NPROC, 0},
};

struct linux_dirent64 {
	unsigned long inode;
	long offset;
	unsigned short length;
	unsigned char type;
	char name[];
};

// Closes every descriptor above 2, whatever its number, by reading
// /proc/self/fd: a descriptor may lie above any limit its holder has now.
// Closing while reading may make the kernel skip entries, so it reads again
// from the start until a pass finds nothing more to close.  Without /proc it
// cannot know them all, and ends.
static void close_all_above_2_by_listing(void)
{
	long folder = system_call(SYS_open, (long)"/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
	if (folder < 0)
		fail("cannot close what the caller left open: no close_range and no /proc/self/fd", "");
	for (int closed = 1; closed;) {
		closed = 0;
		system_call(SYS_lseek, folder, 0, SEEK_SET);
		char buffer[4096] __attribute__((aligned(8)));
		long got;
		while ((got = system_call(SYS_getdents64, folder, (long)buffer, sizeof buffer)) > 0) {
			for (long at = 0; at < got;) {
				const struct linux_dirent64 *entry = (const struct linux_dirent64 *)(buffer + at);
				at += entry->length;
				long descriptor = 0;
				const char *digit = entry->name;
				if (*digit < '0' || *digit > '9')
					continue;
				for (; *digit >= '0' && *digit <= '9'; ++digit)
					descriptor = descriptor * 10 + (*digit - '0');
				if (descriptor > 2 && descriptor != folder) {
					system_call(SYS_close, descriptor, 0, 0);
					closed = 1;
				}
			}
		}
		if (got < 0)
			fail("cannot read /proc/self/fd", "");
	}
	system_call(SYS_close, folder, 0, 0);
}

__attribute__((used, noreturn)) void start(long *stack)
{
	char **argv = (char **)(stack + 1);
	char **envp = argv + stack[0] + 1;
	char **program = argv + 1;

	// nproc=0 holds nothing for root, whom the kernel lets start processes
	// past any limit.
	if (system_call(SYS_getuid, 0, 0, 0) == 0 || system_call(SYS_geteuid, 0, 0, 0) == 0)
		fail("refuses to run as root, for whom its limits do not all hold", "");

	// What the caller left open is none of the program's business.  Kernels
	// before 5.9 lack close_range, and an older seccomp profile may refuse
	// it: then every descriptor /proc/self/fd lists.
	if (system_call(SYS_close_range, 3, ~0l, 0) != 0)
		close_all_above_2_by_listing();

	for (; *program != 0 && **program != '/'; ++program) {
		const char *value = 0;
		unsigned i = 0;
		if ((value = value_of(*program, "seconds")) != 0) {
			// alarm() takes an unsigned int, and 0 sets no timer.
			alarm_by_default();
			system_call(SYS_alarm, (long)decimal(value, *program, 1, 0xfffffffful), 0, 0);
			continue;
		}
		for (; i < sizeof limits / sizeof limits[0]; ++i)
			if ((value = value_of(*program, limits[i].name)) != 0)
				break;
		if (i == sizeof limits / sizeof limits[0])
			fail("no such limit: ", *program);
		struct rlimit limit = {decimal(value, *program, limits[i].least, RLIM_INFINITY - 1), 0};
		limit.rlim_max = limit.rlim_cur;
		if (system_call(SYS_setrlimit, limits[i].resource, (long)&limit, 0) != 0)
			fail("cannot set ", *program);
	}
	if (*program == 0)
		fail("no program to start", "");
	system_call(SYS_execve, (long)*program, (long)program, (long)envp);
	fail("cannot start ", *program);
}

// The kernel starts a process with the stack pointer on argc, followed by
// argv and envp; the call needs the stack aligned to 16 bytes.
__asm__(".globl _start\n"
	"_start:\n"
	"	mov %rsp, %rdi\n"
	"	and $-16, %rsp\n"
	"	call start\n");
