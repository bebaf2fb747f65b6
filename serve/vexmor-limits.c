// Starts a program under the resource limits and the time limit that its
// arguments give, with nothing of its caller's open but standard input,
// output and error:
//
//   vexmor-limits cpu=1 as=16777216 fsize=0 nofile=8 nproc=0 seconds=30 /usr/bin/vexmor
//
// (the serving recipe's are in serve/vexmor-serve.in, the container's in its
// entry point, serve/container/entrypoint.in).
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
// root, for whom nproc=0 means nothing.  --help alone prints this usage.
//
// vexmor-listen, in the serving recipe and the container image alike, runs
// this once per connection, between its fork and vexmor.  It is built
// without the C library, with its own entry point: started that way it costs
// about what handing the connection straight to vexmor costs, where a program
// on the C library (prlimit(1) among them) costs a fifth to a third of the
// throughput (docs/serving-at-scale.md).  It is written for the Linux
// platforms vexmor is built for, x86-64, 32-bit x86 and 64-bit ARM: their
// system call instructions and process entry are at the end of this file.
#define _GNU_SOURCE // O_DIRECTORY and O_CLOEXEC
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#if !defined(__x86_64__) && !defined(__i386__) && !defined(__aarch64__)
#error "vexmor-limits knows the system calls of x86-64, 32-bit x86 and 64-bit ARM only"
#endif

// A system call of up to four arguments, made with the processor's own
// instruction: the kernel's result, or minus its error number.
static long system_call4(long number, long a, long b, long c, long d)
{
#if defined(__x86_64__)
	long result;
	register long r10 __asm__("r10") = d;
	__asm__ volatile("syscall"
			 : "=a"(result)
			 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
			 : "rcx", "r11", "memory");
	return result;
#elif defined(__i386__)
	// Built without position independence, so %ebx is free to carry one.
	long result;
	__asm__ volatile("int $0x80"
			 : "=a"(result)
			 : "a"(number), "b"(a), "c"(b), "d"(c), "S"(d)
			 : "memory");
	return result;
#else
	register long x8 __asm__("x8") = number;
	register long x0 __asm__("x0") = a;
	register long x1 __asm__("x1") = b;
	register long x2 __asm__("x2") = c;
	register long x3 __asm__("x3") = d;
	__asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
	return x0;
#endif
}

static long system_call(long number, long a, long b, long c)
{
	return system_call4(number, a, b, c, 0);
}

static unsigned long length_of(const char *text)
{
	unsigned long length = 0;
	while (text[length] != '\0')
		++length;
	return length;
}

static void say(int descriptor, const char *text)
{
	system_call(SYS_write, descriptor, (long)text, (long)length_of(text));
}

__attribute__((noreturn)) static void leave(int status)
{
	system_call(SYS_exit_group, status, 0, 0);
	__builtin_unreachable();
}

__attribute__((noreturn)) static void fail(const char *message, const char *what)
{
	say(2, "vexmor-limits: ");
	say(2, message);
	say(2, what);
	say(2, "\n");
	leave(127);
}

// The kernel's sigset_t, 64 signals on every platform here.
typedef unsigned long long signal_set;

// SIGALRM as a new process has it: its default action, not blocked.  A
// caller that ignored or blocked it would leave the timer ending nothing.
static void alarm_by_default(void)
{
	// The kernel's struct sigaction, all of it zero: no handler, no flags.
	const struct {
		unsigned long handler;
		unsigned long flags;
		unsigned long restorer;
		signal_set mask;
	} by_default = {0, 0, 0, 0};
	const signal_set alarm_bit = 1ull << (SIGALRM - 1);
	if (system_call4(SYS_rt_sigaction, SIGALRM, (long)&by_default, 0, sizeof(signal_set)) != 0 ||
	    system_call4(SYS_rt_sigprocmask, SIG_UNBLOCK, (long)&alarm_bit, 0, sizeof alarm_bit) != 0)
		fail("cannot give SIGALRM its default action", "");
}

// Starts the timer: SIGALRM that many seconds from now.  Where the kernel
// has alarm() it takes an unsigned int; 64-bit ARM has only setitimer.
static void start_timer(unsigned long long seconds)
{
#if defined(SYS_alarm)
	system_call(SYS_alarm, (long)seconds, 0, 0);
#else
	const struct {
		long interval_seconds, interval_microseconds;
		long seconds, microseconds;
	} timer = {0, 0, (long)seconds, 0};
	if (system_call(SYS_setitimer, ITIMER_REAL, (long)&timer, 0) != 0)
		fail("cannot start the timer", "");
#endif
}

// The user ids, real and effective: 32 bits wide on every platform, which
// 32-bit x86 gives through calls of their own.
static int root_runs_this(void)
{
#if defined(SYS_getuid32)
	return system_call(SYS_getuid32, 0, 0, 0) == 0 || system_call(SYS_geteuid32, 0, 0, 0) == 0;
#else
	return system_call(SYS_getuid, 0, 0, 0) == 0 || system_call(SYS_geteuid, 0, 0, 0) == 0;
#endif
}

static int same(const char *text, const char *other)
{
	while (*text != '\0' && *text == *other)
		++text, ++other;
	return *text == *other;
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
static unsigned long long decimal(const char *text, const char *argument, unsigned long long least,
				  unsigned long long most)
{
	unsigned long long value = 0;
	if (*text == '\0')
		fail("not a number: ", argument);
	for (; *text != '\0'; ++text) {
		unsigned long long digit = (unsigned long long)(*text - '0');
		if (*text < '0' || *text > '9')
			fail("not a number: ", argument);
		if (value > (~0ull - digit) / 10)
			fail("out of range: ", argument);
		value = value * 10 + digit;
	}
	if (value < least || value > most)
		fail("out of range: ", argument);
	return value;
}

// The least value of each limit that limits anything: a CPU limit of 0 the
// kernel takes as 1 second.  The most is one below the kernel's 64-bit
// "unlimited", all bits set, which prlimit64 takes on every platform.
static const struct {
	const char *name;
	int resource;
	unsigned long long least;
} limits[] = {
	{"cpu", RLIMIT_CPU, 1},
	{"as", RLIMIT_AS, 0},
	{"fsize", RLIMIT_FSIZE, 0},
	{"nofile", RLIMIT_NOFILE, 0},
	{"nproc", RLIMIT_NPROC, 0},
};

struct linux_dirent64 {
	unsigned long long inode;
	long long offset;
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
	long folder = system_call4(SYS_openat, AT_FDCWD, (long)"/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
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

static const char usage[] =
	"usage: vexmor-limits [cpu=S] [as=BYTES] [fsize=BYTES] [nofile=N] [nproc=N] [seconds=S] /PROGRAM [ARGUMENT...]\n"
	"Starts PROGRAM, given by its full path, under those limits, soft and hard alike, and a\n"
	"timer that ends it S seconds later; refuses to run as root.  Any fault: status 127.\n";

__attribute__((used, noreturn)) void start(long *stack)
{
	char **argv = (char **)(stack + 1);
	char **envp = argv + stack[0] + 1;
	char **program = argv + 1;

	if (*program != 0 && same(*program, "--help") && program[1] == 0) {
		say(1, usage);
		leave(0);
	}

	// nproc=0 holds nothing for root, whom the kernel lets start processes
	// past any limit.
	if (root_runs_this())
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
			// 0 would set no timer.
			alarm_by_default();
			start_timer(decimal(value, *program, 1, 0xffffffffull));
			continue;
		}
		for (; i < sizeof limits / sizeof limits[0]; ++i)
			if ((value = value_of(*program, limits[i].name)) != 0)
				break;
		if (i == sizeof limits / sizeof limits[0])
			fail("no such limit: ", *program);
		struct {
			unsigned long long soft, hard;
		} limit;
		limit.soft = limit.hard = decimal(value, *program, limits[i].least, ~0ull - 1);
		if (system_call4(SYS_prlimit64, 0, limits[i].resource, (long)&limit, 0) != 0)
			fail("cannot set ", *program);
	}
	if (*program == 0)
		fail("no program to start", "");
	system_call(SYS_execve, (long)*program, (long)program, (long)envp);
	fail("cannot start ", *program);
}

// The kernel starts a process with the stack pointer on argc, followed by
// argv and envp; start() takes that address, on a stack aligned to 16 bytes
// as each platform's calls need it.
#if defined(__x86_64__)
__asm__(".globl _start\n"
	"_start:\n"
	"	mov %rsp, %rdi\n"
	"	and $-16, %rsp\n"
	"	call start\n");
#elif defined(__i386__)
__asm__(".globl _start\n"
	"_start:\n"
	"	mov %esp, %eax\n"
	"	and $-16, %esp\n"
	"	sub $12, %esp\n"
	"	push %eax\n"
	"	call start\n");
#else
__asm__(".globl _start\n"
	"_start:\n"
	"	mov x0, sp\n"
	"	mov x29, #0\n"
	"	mov x30, #0\n"
	"	bl start\n");
#endif
