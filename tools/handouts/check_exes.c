/*
 * Checks many teams' vexmor.exe in one Wine process, since starting Wine
 * costs far more than a check.  tools/handouts/checks.py runs it and writes
 * one request a line to its standard input:
 *
 *     PATH <TAB> OWN-SIGNAL-HEX <TAB> OTHER-SIGNAL-HEX
 *
 * For each it loads PATH with LoadLibrary and asks check_flag, found by
 * name, about both signals; then it runs PATH twice with each signal as its
 * one input line.  It answers with one line, flushed at once:
 *
 *     VERDICT-OWN VERDICT-OTHER STATUS-OWN OUTPUT-OWN-HEX STATUS-OTHER OUTPUT-OTHER-HEX
 *
 * or "error REASON" when it could not ask.  The judging is left to the
 * caller, which judges every platform alike.  It ends at end of input.
 */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "check_flag.h"
#include "signal_hex.h"

enum { line_size = 4096, signal_size = 64, output_size = 256 };

static void print_hex(const char *bytes, DWORD length)
{
	DWORD i;

	if (length == 0)
		fputs("-", stdout);
	for (i = 0; i < length; i++)
		printf("%02x", (unsigned char)bytes[i]);
}

/* Runs path with line on its standard input; fills output, returns the exit
 * status, or -1 when the program could not be run. */
static long run_dialogue(const char *path, const char *line, char *output, DWORD *length)
{
	SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
	HANDLE in_read, in_write, out_read, out_write;
	STARTUPINFOA start;
	PROCESS_INFORMATION process;
	char command[line_size + 2];
	DWORD written, got, status;

	*length = 0;
	if (!CreatePipe(&in_read, &in_write, &inherit, 0))
		return -1;
	if (!CreatePipe(&out_read, &out_write, &inherit, 0))
		return -1;
	SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
	SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

	memset(&start, 0, sizeof start);
	start.cb = sizeof start;
	start.dwFlags = STARTF_USESTDHANDLES;
	start.hStdInput = in_read;
	start.hStdOutput = out_write;
	start.hStdError = out_write;
	snprintf(command, sizeof command, "\"%s\"", path);
	if (!CreateProcessA(path, command, NULL, NULL, TRUE, 0, NULL, NULL, &start, &process))
		return -1;
	CloseHandle(in_read);
	CloseHandle(out_write);

	WriteFile(in_write, line, (DWORD)strlen(line), &written, NULL);
	WriteFile(in_write, "\n", 1, &written, NULL);
	CloseHandle(in_write);
	while (*length < output_size &&
	       ReadFile(out_read, output + *length, output_size - *length, &got, NULL) && got > 0)
		*length += got;
	CloseHandle(out_read);

	WaitForSingleObject(process.hProcess, INFINITE);
	if (!GetExitCodeProcess(process.hProcess, &status))
		status = (DWORD)-1;
	CloseHandle(process.hProcess);
	CloseHandle(process.hThread);
	return (long)status;
}

static void check(char *path, const char *own_hex, const char *other_hex)
{
	char own[signal_size], other[signal_size];
	char own_output[output_size], other_output[output_size];
	DWORD own_length, other_length;
	size_t own_size, other_size;
	HMODULE program;
	FARPROC address;
	check_flag_function *found;
	int own_verdict, other_verdict;
	long own_status, other_status;

	/* Each signal, and the NUL after it, must fit. */
	if (vexmor_decode_hex(own_hex, own, sizeof own, &own_size) || own_size == sizeof own ||
	    vexmor_decode_hex(other_hex, other, sizeof other, &other_size) || other_size == sizeof other) {
		puts("error malformed request");
		return;
	}
	program = LoadLibraryA(path);
	if (program == NULL) {
		printf("error cannot load %s (error %lu)\n", path, (unsigned long)GetLastError());
		return;
	}
	address = GetProcAddress(program, "check_flag");
	if (address == NULL) {
		FreeLibrary(program);
		puts("error no check_flag exported");
		return;
	}
	found = (check_flag_function *)(void (*)(void))address;
	own_verdict = found(own);
	other_verdict = found(other);
	FreeLibrary(program);

	own_status = run_dialogue(path, own, own_output, &own_length);
	other_status = run_dialogue(path, other, other_output, &other_length);
	if (own_status == -1 || other_status == -1) {
		printf("error cannot run %s (error %lu)\n", path, (unsigned long)GetLastError());
		return;
	}
	printf("%d %d %ld ", own_verdict, other_verdict, own_status);
	print_hex(own_output, own_length);
	printf(" %ld ", other_status);
	print_hex(other_output, other_length);
	putchar('\n');
}

int main(void)
{
	char line[line_size];

	while (fgets(line, sizeof line, stdin) != NULL) {
		char *path = strtok(line, "\t\r\n");
		char *own = strtok(NULL, "\t\r\n");
		char *other = strtok(NULL, "\t\r\n");

		if (path == NULL || own == NULL || other == NULL)
			puts("error malformed request");
		else
			check(path, own, other);
		fflush(stdout);
	}
	return 0;
}
