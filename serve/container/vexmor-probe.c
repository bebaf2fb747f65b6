// The container's readiness and liveness probe: it talks to the vexmor
// served on 127.0.0.1 as a player would, and succeeds (status 0) only when
// the title and prompt arrive, and a guess that no signal can match is
// answered "wrong" before the connection closes.  An open port alone proves
// nothing: a server that cannot start vexmor still accepts connections.
//
//   vexmor-probe [PORT]      (4000 by default)
//
// The prompt and the answer must each come within 2 seconds, where vexmor
// takes milliseconds: a pod so busy that the probe waits longer is better
// left out of the Service for a while.  On failure it says why on standard
// error, which Kubernetes shows in the pod's events.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static const char prompt[] = "Vexmor\nEnter the signal: ";
static const char reply[] = "wrong\n";
// Signals are 26 bytes long, so a line of 5 is wrong whatever the signal.
static const char guess[] = "probe\n";

static int fail(const char *why)
{
	fprintf(stderr, "vexmor-probe: %s\n", why);
	return 1;
}

// Reads until the peer closes, or until size bytes have come; returns how
// many did, or -1 on an error or a timeout.
static long read_all(int connection, char *buffer, size_t size)
{
	size_t got = 0;
	while (got < size) {
		ssize_t n = read(connection, buffer + got, size - got);
		if (n < 0)
			return -1;
		if (n == 0)
			break;
		got += (size_t)n;
	}
	return (long)got;
}

int main(int argc, char **argv)
{
	long port = argc > 1 ? strtol(argv[1], NULL, 10) : 4000;
	if (port < 1 || port > 65535)
		return fail("the port must be a number from 1 to 65535");

	int connection = socket(AF_INET, SOCK_STREAM, 0);
	if (connection < 0)
		return fail("cannot make a socket");
	struct timeval limit = {2, 0};
	setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
	setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
	struct sockaddr_in address = {0};
	address.sin_family = AF_INET;
	address.sin_port = htons((uint16_t)port);
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(connection, (struct sockaddr *)&address, sizeof address) != 0)
		return fail("cannot connect to 127.0.0.1");

	char got[64];
	if (read_all(connection, got, sizeof prompt - 1) != (long)(sizeof prompt - 1) ||
	    memcmp(got, prompt, sizeof prompt - 1) != 0)
		return fail("no title and prompt");
	if (write(connection, guess, sizeof guess - 1) != (ssize_t)(sizeof guess - 1))
		return fail("cannot send the guess");
	// One byte more than the answer, to see that nothing follows it.
	long n = read_all(connection, got, sizeof reply);
	if (n != (long)(sizeof reply - 1) || memcmp(got, reply, sizeof reply - 1) != 0)
		return fail("the guess was not answered \"wrong\" alone");
	close(connection);
	return 0;
}
