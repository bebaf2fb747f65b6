// The container's probes, one program:
//
//   vexmor-probe live [PORT]     liveness: the server is there
//   vexmor-probe ready [PORT]    readiness: a player would be served now
//
// PORT is by default the one players connect to, which the build gives as
// VEXMOR_SERVE_PORT (serve/Serving.cmake).  Each finishes within 3 seconds in
// all, however the server answers, and succeeds with status 0; on failure it
// says why on standard error, which Kubernetes shows in the pod's events.
//
// live takes no player's place: it succeeds when a process of the container
// holds a socket listening on PORT (from /proc/net/tcp and tcp6, and the
// processes' descriptors).  A replica whose places are all taken is busy,
// not broken, and restarting it would end the games of the players in it.
//
// ready talks to the vexmor served on 127.0.0.1 as a player would: the title
// and prompt must arrive, and a guess that no signal can match must be
// answered "wrong" before the connection closes.  An open port alone proves
// nothing: a server that cannot start vexmor still accepts connections.  When
// every place is taken the server does not take the connection, no prompt
// comes, and the replica is left out of the Service until places free up.
#define _GNU_SOURCE // SOCK_NONBLOCK, clock_gettime and readlinkat under -std=c17
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "check_flag.h"

static const char prompt[] = "Vexmor\nEnter the signal: ";
static const char reply[] = "wrong\n";
// A line of another length than a signal's is wrong whatever the signal.
static const char guess[] = "probe\n";
_Static_assert(sizeof guess - 2 != flag_length, "the probe's line must not be a signal's length");
// The whole probe's time, in milliseconds; vexmor answers in a few.
static const long deadline_ms = 3000;

static long started_ms;

static int fail(const char *why)
{
	fprintf(stderr, "vexmor-probe: %s\n", why);
	return 1;
}

static long now_ms(void)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Waits for events on the connection until the deadline; 1 when they came.
static int wait_for(int connection, short events)
{
	for (;;) {
		long left = deadline_ms - (now_ms() - started_ms);
		if (left <= 0)
			return 0;
		struct pollfd wanted = {connection, events, 0};
		int ready = poll(&wanted, 1, (int)left);
		if (ready > 0)
			return 1;
		if (ready < 0 && errno != EINTR)
			return 0;
	}
}

// Reads until the peer closes, size bytes have come, or the deadline; returns
// how many came, or -1 on an error or the deadline.
static long read_all(int connection, char *buffer, size_t size)
{
	size_t got = 0;
	while (got < size) {
		if (!wait_for(connection, POLLIN))
			return -1;
		ssize_t n = read(connection, buffer + got, size - got);
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			continue;
		if (n < 0)
			return -1;
		if (n == 0)
			break;
		got += (size_t)n;
	}
	return (long)got;
}

static int ready(long port)
{
	int connection = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (connection < 0)
		return fail("cannot make a socket");
	struct sockaddr_in address = {0};
	address.sin_family = AF_INET;
	address.sin_port = htons((uint16_t)port);
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	int error = 0;
	socklen_t length = sizeof error;
	if (connect(connection, (struct sockaddr *)&address, sizeof address) != 0 &&
	    (errno != EINPROGRESS || !wait_for(connection, POLLOUT) ||
	     getsockopt(connection, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0))
		return fail("cannot connect to 127.0.0.1");

	char got[64];
	if (read_all(connection, got, sizeof prompt - 1) != (long)(sizeof prompt - 1) ||
	    memcmp(got, prompt, sizeof prompt - 1) != 0)
		return fail("no title and prompt in time: every place taken, or vexmor not starting");
	if (!wait_for(connection, POLLOUT) ||
	    write(connection, guess, sizeof guess - 1) != (ssize_t)(sizeof guess - 1))
		return fail("cannot send the guess");
	// One byte more than the answer, to see that nothing follows it.
	long n = read_all(connection, got, sizeof reply);
	if (n != (long)(sizeof reply - 1) || memcmp(got, reply, sizeof reply - 1) != 0)
		return fail("the guess was not answered \"wrong\" alone in time");
	close(connection);
	return 0;
}

// Whether file (/proc/net/tcp or tcp6) lists a socket listening on port; its
// inode goes to inode.
static int listed(const char *file, long port, unsigned long *inode)
{
	FILE *table = fopen(file, "re");
	if (table == NULL)
		return 0;
	char line[512];
	int found = 0;
	while (!found && fgets(line, sizeof line, table) != NULL) {
		char local[64];
		unsigned state;
		// sl local remote st tx:rx tr:when retrnsmt uid timeout inode
		if (sscanf(line, "%*s %63s %*s %x %*s %*s %*s %*s %*s %lu", local, &state, inode) != 3)
			continue;
		const char *colon = strrchr(local, ':');
		found = state == 0x0A && colon != NULL && strtol(colon + 1, NULL, 16) == port;
	}
	fclose(table);
	return found;
}

// Whether a process this probe can see holds socket inode.
static int held(unsigned long inode)
{
	char wanted[64];
	snprintf(wanted, sizeof wanted, "socket:[%lu]", inode);
	DIR *processes = opendir("/proc");
	if (processes == NULL)
		return 0;
	int found = 0;
	for (struct dirent *process; !found && (process = readdir(processes)) != NULL;) {
		if (process->d_name[0] < '1' || process->d_name[0] > '9')
			continue;
		char path[280];
		snprintf(path, sizeof path, "/proc/%s/fd", process->d_name);
		DIR *descriptors = opendir(path);
		if (descriptors == NULL)
			continue;
		for (struct dirent *fd; !found && (fd = readdir(descriptors)) != NULL;) {
			char target[64];
			ssize_t n = readlinkat(dirfd(descriptors), fd->d_name, target, sizeof target - 1);
			if (n > 0) {
				target[n] = '\0';
				found = strcmp(target, wanted) == 0;
			}
		}
		closedir(descriptors);
	}
	closedir(processes);
	return found;
}

static int live(long port)
{
	unsigned long inode = 0;
	if (!listed("/proc/net/tcp", port, &inode) && !listed("/proc/net/tcp6", port, &inode))
		return fail("nothing listens on the port");
	if (!held(inode))
		return fail("no process of this container holds the listening socket");
	return 0;
}

int main(int argc, char **argv)
{
	started_ms = now_ms();
	if (argc < 2 || argc > 3 || (strcmp(argv[1], "live") != 0 && strcmp(argv[1], "ready") != 0))
		return fail("usage: vexmor-probe live|ready [PORT]");
	char *end = NULL;
	long port = argc > 2 ? strtol(argv[2], &end, 10) : VEXMOR_SERVE_PORT;
	if ((end != NULL && *end != '\0') || port < 1 || port > 65535)
		return fail("the port must be a number from 1 to 65535");
	return strcmp(argv[1], "live") == 0 ? live(port) : ready(port);
}
