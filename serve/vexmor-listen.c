// Accepts players over TCP and gives each connection a program of its own,
// the socket itself as its standard input and output:
//
//   vexmor-listen [-u USER[:GROUP]] -c PLACES -C SHARE[:LINE] -b BACKLOG ADDRESS PORT /PROGRAM [ARGUMENT...]
//
// ADDRESS is an IPv6 or IPv4 address of this machine; "::" is every
// address, IPv6 and IPv4 alike, on one socket, or every IPv4 address where
// the machine has no IPv6.  At most PLACES programs run at once: past that
// it takes no connection until one ends, and new ones wait in the kernel's
// queue of BACKLOG.  One address (an IPv4 one, or a whole IPv6 one) may
// hold SHARE places at once: its next connection gets LINE and a line feed,
// and is closed at once.  Started as root it runs nothing as root: -u names
// the user, and the group when not the user's own, that it becomes once it
// listens, before it takes a connection; as another user it stays that user.
// It looks nothing up but the user, sets no environment, and writes nothing
// to standard error but its faults.
//
// It runs until a signal ends it; the programs it started go on until they
// end.  Exit status: 2 arguments refused, 3 cannot listen, 4 cannot become
// the user, or would run the program as root, 5 cannot wait for connections;
// --help alone prints the usage with status 0.  docs/serving.md has the
// recipe that runs it, serve/vexmor-serve.in.
#define _GNU_SOURCE // accept4 and ppoll
#include <arpa/inet.h>
#include <errno.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

enum {
	status_arguments = 2,
	status_listen = 3,
	status_user = 4,
	status_waiting = 5,
	// The most places and the longest refusal line it takes.
	most_places = 4096,
	most_line = 256,
};

static const char usage[] =
	"usage: vexmor-listen [-u USER[:GROUP]] -c PLACES -C SHARE[:LINE] -b BACKLOG ADDRESS PORT /PROGRAM [ARGUMENT...]\n"
	"Gives each TCP connection to ADDRESS:PORT (\"::\": every address, IPv6 and IPv4) a PROGRAM of its\n"
	"own as standard input and output: PLACES at once, SHARE of them for one address.\n";

static int fail(int status, const char *what, const char *detail)
{
	fprintf(stderr, "vexmor-listen: %s%s%s\n", what, detail[0] != '\0' ? ": " : "", detail);
	return status;
}

// A place: the process it runs, and the address that holds it, an IPv4
// address as IPv6 writes it (::ffff:a.b.c.d).  pid 0 is a free place.
struct place {
	pid_t pid;
	unsigned char address[16];
};

static struct place places[most_places];

struct settings {
	const char *user;
	unsigned long places, share, backlog, port;
	char line[most_line + 1];
	size_t line_length;
	const char *address;
	char **program;
};

// The decimal number text, from least to most, into value; 0 when it is not one.
static int number(const char *text, unsigned long least, unsigned long most, unsigned long *value)
{
	unsigned long found = 0;
	if (*text == '\0')
		return 0;
	for (; *text >= '0' && *text <= '9'; ++text) {
		unsigned long digit = (unsigned long)(*text - '0');
		if (found > (most - digit) / 10)
			return 0;
		found = found * 10 + digit;
	}
	if (*text != '\0' || found < least)
		return 0;
	*value = found;
	return 1;
}

static int read_share(const char *text, struct settings *settings)
{
	char digits[24];
	const char *colon = strchr(text, ':');
	size_t length = colon != NULL ? (size_t)(colon - text) : strlen(text);
	if (length >= sizeof digits)
		return 0;
	memcpy(digits, text, length);
	digits[length] = '\0';
	if (!number(digits, 1, most_places, &settings->share))
		return 0;
	if (colon != NULL) {
		size_t line = strlen(colon + 1);
		if (line > most_line)
			return 0;
		memcpy(settings->line, colon + 1, line);
		settings->line[line] = '\n';
		settings->line_length = line + 1;
	}
	return 1;
}

// Reads the arguments; 0, or the status of a fault, said.
static int read_arguments(int argc, char **argv, struct settings *settings)
{
	int at = 1;
	int seen_places = 0, seen_share = 0, seen_backlog = 0;
	for (; at + 1 < argc && argv[at][0] == '-' && argv[at][1] != '\0' && argv[at][2] == '\0'; at += 2) {
		const char *value = argv[at + 1];
		switch (argv[at][1]) {
		case 'u':
			settings->user = value;
			break;
		case 'c':
			seen_places = number(value, 1, most_places, &settings->places);
			if (!seen_places)
				return fail(status_arguments, "-c takes a number of places from 1 to 4096, not", value);
			break;
		case 'C':
			seen_share = read_share(value, settings);
			if (!seen_share)
				return fail(status_arguments, "-C takes SHARE[:LINE], a share from 1 to 4096 and a line of at most 256 bytes, not", value);
			break;
		case 'b':
			seen_backlog = number(value, 1, 65535, &settings->backlog);
			if (!seen_backlog)
				return fail(status_arguments, "-b takes a backlog from 1 to 65535, not", value);
			break;
		default:
			return fail(status_arguments, "no such option", argv[at]);
		}
	}
	if (!seen_places || !seen_share || !seen_backlog)
		return fail(status_arguments, "-c, -C and -b are each needed", "");
	if (argc - at < 3)
		return fail(status_arguments, "an address, a port and a program are needed", "");
	settings->address = argv[at];
	if (!number(argv[at + 1], 1, 65535, &settings->port))
		return fail(status_arguments, "not a port from 1 to 65535", argv[at + 1]);
	settings->program = argv + at + 2;
	if (settings->program[0][0] != '/')
		return fail(status_arguments, "the program must be given by its full path, not", settings->program[0]);
	return 0;
}

// Listens on the address and port; the socket, or minus the status of a
// fault, said.
static int listen_on(const struct settings *settings)
{
	struct sockaddr_in6 six;
	struct sockaddr_in four;
	memset(&six, 0, sizeof six);
	memset(&four, 0, sizeof four);
	six.sin6_family = AF_INET6;
	six.sin6_port = htons((unsigned short)settings->port);
	four.sin_family = AF_INET;
	four.sin_port = htons((unsigned short)settings->port);
	int is_six = inet_pton(AF_INET6, settings->address, &six.sin6_addr) == 1;
	if (!is_six && inet_pton(AF_INET, settings->address, &four.sin_addr) != 1)
		return -fail(status_arguments, "not an IPv6 or IPv4 address", settings->address);

	int listener = socket(is_six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	// A machine without IPv6 serves every address of IPv4 for "::".
	if (listener < 0 && is_six && errno == EAFNOSUPPORT && IN6_IS_ADDR_UNSPECIFIED(&six.sin6_addr)) {
		is_six = 0;
		listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	}
	if (listener < 0)
		return -fail(status_listen, "cannot make a socket", strerror(errno));
	int yes = 1, no = 0;
	if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
	    (is_six && setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) != 0))
		return -fail(status_listen, "cannot set up the socket", strerror(errno));
	int bound = is_six ? bind(listener, (const struct sockaddr *)&six, sizeof six)
			   : bind(listener, (const struct sockaddr *)&four, sizeof four);
	if (bound != 0) {
		char where[INET6_ADDRSTRLEN + 16];
		snprintf(where, sizeof where, "%s port %lu", settings->address, settings->port);
		return -fail(status_listen, where, strerror(errno));
	}
	if (listen(listener, (int)settings->backlog) != 0)
		return -fail(status_listen, "cannot listen", strerror(errno));
	return listener;
}

// Becomes the user of -u, or stays who it is; 0, or the status of a fault,
// said.  Never leaves root running the program.
static int become_user(const char *user)
{
	if (user == NULL) {
		if (getuid() == 0 || geteuid() == 0)
			return fail(status_user, "started as root, it runs nothing as root: name a user with -u", "");
		return 0;
	}
	char name[256];
	const char *colon = strchr(user, ':');
	size_t length = colon != NULL ? (size_t)(colon - user) : strlen(user);
	if (length == 0 || length >= sizeof name)
		return fail(status_user, "no such user", user);
	memcpy(name, user, length);
	name[length] = '\0';
	errno = 0;
	const struct passwd *account = getpwnam(name);
	if (account == NULL)
		return fail(status_user, "no such user", name);
	uid_t uid = account->pw_uid;
	gid_t gid = account->pw_gid;
	if (colon != NULL) {
		const struct group *group = getgrnam(colon + 1);
		if (group == NULL)
			return fail(status_user, "no such group", colon + 1);
		gid = group->gr_gid;
	}
	if (uid == 0 || gid == 0)
		return fail(status_user, "runs nothing as root or its group: name another user than", user);
	if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
		return fail(status_user, "cannot become", user);
	if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid || setuid(0) == 0)
		return fail(status_user, "could not wholly become", user);
	return 0;
}

// The peer's address as a place holds it.
static void address_of(const struct sockaddr_storage *peer, unsigned char address[16])
{
	memset(address, 0, 16);
	if (peer->ss_family == AF_INET6) {
		memcpy(address, &((const struct sockaddr_in6 *)peer)->sin6_addr, 16);
	} else {
		address[10] = address[11] = 0xff;
		memcpy(address + 12, &((const struct sockaddr_in *)peer)->sin_addr, 4);
	}
}

static unsigned long held_by(const unsigned char address[16])
{
	unsigned long held = 0;
	for (size_t i = 0; i < most_places; ++i)
		if (places[i].pid != 0 && memcmp(places[i].address, address, 16) == 0)
			++held;
	return held;
}

// Frees the places of the programs that have ended; how many.
static unsigned long reap(void)
{
	unsigned long freed = 0;
	pid_t pid;
	while ((pid = waitpid(-1, NULL, WNOHANG)) > 0)
		for (size_t i = 0; i < most_places; ++i)
			if (places[i].pid == pid) {
				places[i].pid = 0;
				++freed;
				break;
			}
	return freed;
}

static void on_child(int signal)
{
	(void)signal;
}

// In the new process: the connection as standard input and output, the
// signals as a new process has them, then the program.
__attribute__((noreturn)) static void start_program(int connection, char **program, const sigset_t *mask)
{
	signal(SIGCHLD, SIG_DFL);
	signal(SIGPIPE, SIG_DFL);
	sigprocmask(SIG_SETMASK, mask, NULL);
	if (dup2(connection, 0) != 0 || dup2(connection, 1) != 1)
		_exit(127);
	if (connection > 1)
		close(connection);
	execv(program[0], program);
	fail(127, program[0], strerror(errno));
	_exit(127);
}

// Takes one waiting connection: refused, given a place, or dropped when the
// machine lacks what a process needs.  0, or the status of a fault, said.
static int take(int listener, const struct settings *settings, unsigned long *running, const sigset_t *mask)
{
	struct sockaddr_storage peer;
	socklen_t length = sizeof peer;
	int connection = accept4(listener, (struct sockaddr *)&peer, &length, SOCK_CLOEXEC);
	if (connection < 0) {
		// A connection gone before it was taken, or the machine out of
		// descriptors or memory for a moment: the next may do.
		if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO ||
		    errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM || errno == EPERM)
			return 0;
		return fail(status_waiting, "cannot take a connection", strerror(errno));
	}
	struct place *free_place = NULL;
	for (size_t i = 0; i < most_places && free_place == NULL; ++i)
		if (places[i].pid == 0)
			free_place = &places[i];
	unsigned char address[16];
	address_of(&peer, address);
	if (free_place == NULL || held_by(address) >= settings->share) {
		if (settings->line_length > 0)
			(void)send(connection, settings->line, settings->line_length, MSG_DONTWAIT | MSG_NOSIGNAL);
		close(connection);
		return 0;
	}
	pid_t pid = fork();
	if (pid == 0)
		start_program(connection, settings->program, mask);
	close(connection);
	if (pid < 0) {
		fail(0, "cannot start a process for a connection", strerror(errno));
		return 0;
	}
	free_place->pid = pid;
	memcpy(free_place->address, address, 16);
	++*running;
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "--help") == 0) {
		fputs(usage, stdout);
		return 0;
	}
	struct settings settings;
	memset(&settings, 0, sizeof settings);
	int status = read_arguments(argc, argv, &settings);
	if (status != 0) {
		fputs(usage, stderr);
		return status;
	}
	int listener = listen_on(&settings);
	if (listener < 0)
		return -listener;
	status = become_user(settings.user);
	if (status != 0)
		return status;

	// SIGCHLD is blocked but while waiting, so that no end of a program is
	// missed between looking and waiting; a refused player who has gone
	// raises no SIGPIPE.
	sigset_t blocked, waiting;
	sigemptyset(&blocked);
	sigaddset(&blocked, SIGCHLD);
	sigprocmask(SIG_BLOCK, &blocked, &waiting);
	sigdelset(&waiting, SIGCHLD);
	struct sigaction child;
	memset(&child, 0, sizeof child);
	child.sa_handler = on_child;
	child.sa_flags = SA_NOCLDSTOP;
	sigaction(SIGCHLD, &child, NULL);
	signal(SIGPIPE, SIG_IGN);

	unsigned long running = 0;
	for (;;) {
		running -= reap();
		// With every place taken it takes nothing: connections wait in
		// the backlog until a program ends.
		struct pollfd listening = {listener, POLLIN, 0};
		int ready = ppoll(&listening, running < settings.places ? 1 : 0, NULL, &waiting);
		if (ready < 0 && errno != EINTR)
			return fail(status_waiting, "cannot wait for connections", strerror(errno));
		if (ready > 0 && (status = take(listener, &settings, &running, &waiting)) != 0)
			return status;
	}
}
