// Starts a program under the resource limits and the time limit that its
// arguments give, with nothing of its caller's open but standard input,
// output and error:
//
//   vexmor-limits cpu=1 as=16777216 fsize=0 nofile=8 nproc=0 seconds=30 /usr/bin/vexmor
//
// cpu, as, fsize, nofile and nproc set RLIMIT_CPU, _AS, _FSIZE, _NOFILE and
// _NPROC, soft and hard alike; seconds starts a timer whose SIGALRM, kept
// across exec, ends the program that long after it started, however it
// spends the time (silent, trickling or busy).  The first argument that
// starts with / is the program, given by its full path, and its arguments
// follow.  Any fault ends it with status 127 before the program starts, so
// nothing runs without its limits.
//
// The container image's socat runs this once per connection, between its
// fork and vexmor.  It is built without the C library, with its own entry
// point: started that way it costs about what handing the connection straight
// to vexmor costs, where a program on the C library (prlimit(1) among them)
// costs a fifth to a third of the throughput (docs/serving-at-scale.md).
// x86-64 only, as is the image.
#if !defined(__x86_64__)
#error "vexmor-limits is written for x86-64, the container image's one platform"
#endif

#include <sys/resource.h>
#include <sys/syscall.h>

static long system_call(long number, long a, long b, long c)
{
	long result;
	__asm__ volatile("syscall"
			 : "=a"(result)
			 : "a"(number), "D"(a), "S"(b), "d"(c)
			 : "rcx", "r11", "memory");
	return result;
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

// The text after "name=" when argument starts with it, else 0.
static const char *value_of(const char *argument, const char *name)
{
	while (*name != '\0')
		if (*argument++ != *name++)
			return 0;
	return *argument == '=' ? argument + 1 : 0;
}

static unsigned long decimal(const char *text, const char *argument)
{
	unsigned long value = 0;
	if (*text == '\0')
		fail("not a number: ", argument);
	for (; *text != '\0'; ++text) {
		unsigned long digit = (unsigned long)(*text - '0');
		if (*text < '0' || *text > '9' || value > (~0ul - digit) / 10)
			fail("not a number: ", argument);
		value = value * 10 + digit;
	}
	return value;
}

static const struct {
	const char *name;
	int resource;
} limits[] = {
	{"cpu", RLIMIT_CPU},
	{"as", RLIMIT_AS},
	{"fsize", RLIMIT_FSIZE},
	{"nofile", RLIMIT_NOFILE},
	{"nproc", RLIMIT_NPROC},
};

__attribute__((used, noreturn)) void start(long *stack)
{
	char **argv = (char **)(stack + 1);
	char **envp = argv + stack[0] + 1;
	char **program = argv + 1;

	// What the caller left open (socat's log channel, among others) is none
	// of the program's business.  Kernels before 5.9 lack close_range, and
	// an older seccomp profile may refuse it: then the low descriptors,
	// where socat's are, one by one.
	if (system_call(SYS_close_range, 3, ~0l, 0) != 0)
		for (long descriptor = 3; descriptor < 1024; ++descriptor)
			system_call(SYS_close, descriptor, 0, 0);

	for (; *program != 0 && **program != '/'; ++program) {
		const char *value = 0;
		unsigned i = 0;
		if ((value = value_of(*program, "seconds")) != 0) {
			system_call(SYS_alarm, (long)decimal(value, *program), 0, 0);
			continue;
		}
		for (; i < sizeof limits / sizeof limits[0]; ++i)
			if ((value = value_of(*program, limits[i].name)) != 0)
				break;
		if (i == sizeof limits / sizeof limits[0])
			fail("no such limit: ", *program);
		struct rlimit limit = {decimal(value, *program), 0};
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
