/* The entry executable of the end-to-end tests. It reports on standard
 * output how it was started, one "probe.KEY=VALUE" line at a time, then acts
 * as its environment tells it:
 *
 *   PROBE_QUIET        set: report nothing at all
 *   PROBE_CATCH        signal names (TERM,HUP,INT,...) to catch; each one
 *                      caught is reported as "probe.caught=NAME", as many
 *                      times as it came (as far as the kernel kept them apart)
 *   PROBE_IGNORE       signal names to ignore
 *   PROBE_WAIT         "signal": wait until a caught signal has come;
 *                      "file:PATH": wait until PATH exists
 *   PROBE_EXIT         exit status (default 0), or "signal:NAME" to die of it
 *   PROBE_FIRST_EXIT   "STATUS:PATH": when PATH is missing, create it and
 *                      exit with STATUS instead (one failing run, then others)
 *   PROBE_REPORT       PATH: report to that file instead of standard output,
 *                      with lines "std.N=TARGET" (or "std.N=closed") for the
 *                      standard streams first
 *   PROBE_HELPER       "GO:OUT": leave a helper running that keeps every
 *                      inherited descriptor, waits until GO exists, then
 *                      copies share/probe/note.txt of its own directory to
 *                      OUT (or writes "unreadable" there) and ends
 *   PROBE_RUN_CHILD    set: run the probe again as a child of its own with
 *                      every descriptor above 2 closed (as Python's subprocess
 *                      does) and report "probe.grandchild.marker=..." from it
 *                      and "probe.grandchild.status=N" (127: it did not load)
 *
 * Among the reports: "sighup" and "sigchld" (ignored, default or handled),
 * "sigign" and "sigblk", the ignored and the blocked set as /proc/self/status
 * shows them, and "cwd", the current directory. "probe.ready" is
 * printed once the signal actions are in place. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

char const* probe_marker(void);

static struct {
  char const* name;
  int number;
} const SIGNALS[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"TERM", SIGTERM}, {"KILL", SIGKILL},
    {"ABRT", SIGABRT}, {"SEGV", SIGSEGV}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
    {"QUIT", SIGQUIT}, {"ALRM", SIGALRM}, {"CHLD", SIGCHLD},
};

static volatile sig_atomic_t g_caught[NSIG];  /* how many came */
static sig_atomic_t g_reported[NSIG];
static int g_quiet;
static FILE* g_report;

static int SignalNumber(char const* name) {
  for (size_t i = 0; i < sizeof SIGNALS / sizeof SIGNALS[0]; ++i) {
    if (strcmp(SIGNALS[i].name, name) == 0) return SIGNALS[i].number;
  }
  fprintf(stderr, "probe: unknown signal %s\n", name);
  exit(120);
}

static char const* SignalName(int number) {
  for (size_t i = 0; i < sizeof SIGNALS / sizeof SIGNALS[0]; ++i) {
    if (SIGNALS[i].number == number) return SIGNALS[i].name;
  }
  return "?";
}

static void Report(char const* format, ...) __attribute__((format(printf, 1, 2)));
static void Report(char const* format, ...) {
  if (g_quiet) return;
  va_list args;
  va_start(args, format);
  FILE* const out = g_report != NULL ? g_report : stdout;
  fputs("probe.", out);
  vfprintf(out, format, args);
  fputc('\n', out);
  fflush(out);
  va_end(args);
}

/* Backslashes and line ends escaped, so that every value stays on its line. */
static char const* Escaped(char const* text) {
  static char buffer[8192];
  size_t n = 0;
  for (; *text != '\0' && n + 2 < sizeof buffer; ++text) {
    if (*text == '\\' || *text == '\n') {
      buffer[n++] = '\\';
      buffer[n++] = *text == '\n' ? 'n' : '\\';
    } else {
      buffer[n++] = *text;
    }
  }
  buffer[n] = '\0';
  return buffer;
}

static void OnSignal(int number) { g_caught[number] = g_caught[number] + 1; }

static void ForEachSignal(char const* list, void (*apply)(int)) {
  if (list == NULL) return;
  char copy[256];
  snprintf(copy, sizeof copy, "%s", list);
  for (char* save = NULL, *name = strtok_r(copy, ",", &save); name != NULL;
       name = strtok_r(NULL, ",", &save)) {
    apply(SignalNumber(name));
  }
}

static void Catch(int number) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnSignal;
  sigaction(number, &action, NULL);
}

static void Ignore(int number) { signal(number, SIG_IGN); }

static void ReportEnvironment(char const* name) {
  char const* value = getenv(name);
  if (value == NULL) {
    Report("unset.%s", name);
  } else {
    Report("env.%s=%s", name, Escaped(value));
  }
}

static void ReportDescriptors(void) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == NULL) return;
  int const own = dirfd(dir);
  int const report = g_report != NULL ? fileno(g_report) : -1;
  for (struct dirent* entry; (entry = readdir(dir)) != NULL;) {
    int const fd = atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd < 3 || fd == own || fd == report) continue;
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t const n = readlink(link, target, sizeof target - 1);
    target[n < 0 ? 0 : n] = '\0';
    Report("fd.%d=%s", fd, Escaped(target));
  }
  closedir(dir);
}

static void ReportStandardStreams(void) {
  for (int fd = 0; fd < 3; ++fd) {
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t const n = readlink(link, target, sizeof target - 1);
    target[n < 0 ? 0 : n] = '\0';
    Report("std.%d=%s", fd, n < 0 ? "closed" : Escaped(target));
  }
}

/* The report file lies above the standard streams, so that it never takes
 * the place of one that the launcher was started without. */
static void OpenReport(char const* path) {
  int const fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int const high = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (high < 0) exit(122);
  close(fd);
  g_report = fdopen(high, "a");
  if (g_report == NULL) exit(122);
  ReportStandardStreams();
}

static void StartHelper(char const* how, char const* self) {
  char go[PATH_MAX];
  snprintf(go, sizeof go, "%s", how);
  char* const colon = strchr(go, ':');
  if (colon == NULL) exit(120);
  *colon = '\0';
  char const* const out = colon + 1;
  pid_t const helper = fork();
  if (helper < 0) exit(123);
  if (helper > 0) return;
  /* Off the test's pipes, so that the launcher's end is seen at once. */
  int const null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  struct timespec const tick = {0, 10 * 1000 * 1000};
  while (access(go, F_OK) != 0) nanosleep(&tick, NULL);
  char note[PATH_MAX];
  snprintf(note, sizeof note, "%.*s/share/probe/note.txt",
           (int)(strrchr(self, '/') - self), self);
  char buffer[4096];
  ssize_t length = -1;
  int const in = open(note, O_RDONLY);
  if (in >= 0) length = read(in, buffer, sizeof buffer);
  int const result = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (length < 0) {
    memcpy(buffer, "unreadable", 10);
    length = 10;
  }
  _exit(write(result, buffer, (size_t)length) == length ? 0 : 1);
}

static int AnyCaught(void) {
  int any = 0;
  for (int number = 1; number < NSIG; ++number) {
    for (; g_reported[number] < g_caught[number]; ++g_reported[number]) {
      Report("caught=%s", SignalName(number));
      any = 1;
    }
  }
  return any;
}

static void Wait(char const* how) {
  if (how == NULL) return;
  struct timespec const tick = {0, 10 * 1000 * 1000};
  int const forSignal = strcmp(how, "signal") == 0;
  char const* const file = strncmp(how, "file:", 5) == 0 ? how + 5 : NULL;
  if (!forSignal && file == NULL) {
    fprintf(stderr, "probe: unknown PROBE_WAIT %s\n", how);
    exit(120);
  }
  while (1) {
    int const caught = AnyCaught();
    if (forSignal && caught) return;
    if (file != NULL && access(file, F_OK) == 0) return;
    nanosleep(&tick, NULL);
  }
}

/* The ignored and the blocked set as the kernel shows them (bit N-1 for
 * signal N), in hex. */
static void ReportSignalSets(void) {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == NULL) return;
  char line[256];
  while (fgets(line, sizeof line, status) != NULL) {
    line[strcspn(line, "\n")] = '\0';
    if (strncmp(line, "SigIgn:\t", 8) == 0) Report("sigign=%s", line + 8);
    if (strncmp(line, "SigBlk:\t", 8) == 0) Report("sigblk=%s", line + 8);
  }
  fclose(status);
}

static char const* Disposition(int number) {
  struct sigaction action;
  sigaction(number, NULL, &action);
  return action.sa_handler == SIG_IGN   ? "ignored"
         : action.sa_handler == SIG_DFL ? "default"
                                        : "handled";
}

static void RunChildWithDescriptorsClosed(char const* self) {
  fflush(stdout);
  pid_t const child = fork();
  if (child < 0) exit(122);
  if (child == 0) {
    close_range(3, ~0U, 0);
    setenv("PROBE_AS_GRANDCHILD", "1", 1);
    execl(self, self, (char*)NULL);
    _exit(126);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  Report("grandchild.status=%d", WIFEXITED(status) ? WEXITSTATUS(status) : 128);
}

static void Finish(void) {
  char const* first = getenv("PROBE_FIRST_EXIT");
  if (first != NULL) {
    char const* colon = strchr(first, ':');
    if (colon == NULL) exit(120);
    int const fd = open(colon + 1, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      close(fd);
      Report("first-exit=%d", atoi(first));
      exit(atoi(first));
    }
  }
  char const* how = getenv("PROBE_EXIT");
  if (how != NULL && strncmp(how, "signal:", 7) == 0) {
    int const number = SignalNumber(how + 7);
    signal(number, SIG_DFL);
    raise(number);
    exit(121);  /* not reached for a deadly signal */
  }
  exit(how == NULL ? 0 : atoi(how));
}

int main(int argc, char** argv) {
  if (getenv("PROBE_AS_GRANDCHILD") != NULL) {
    Report("grandchild.marker=%s", probe_marker());
    return 0;
  }
  g_quiet = getenv("PROBE_QUIET") != NULL;
  if (getenv("PROBE_REPORT") != NULL) OpenReport(getenv("PROBE_REPORT"));
  struct sigaction hangup;
  sigaction(SIGHUP, NULL, &hangup);
  ForEachSignal(getenv("PROBE_CATCH"), Catch);
  ForEachSignal(getenv("PROBE_IGNORE"), Ignore);

  Report("argc=%d", argc);
  for (int i = 0; i < argc; ++i) Report("argv[%d]=%s", i, Escaped(argv[i]));
  ReportEnvironment("LD_LIBRARY_PATH");
  ReportEnvironment("NESTBOX_PATH");
  ReportEnvironment("NESTBOX_UNPACKED_PATH");
  Report("pid=%d", (int)getpid());
  Report("ppid=%d", (int)getppid());
  Report("pgid=%d", (int)getpgrp());
  Report("sighup=%s", hangup.sa_handler == SIG_IGN   ? "ignored"
                      : hangup.sa_handler == SIG_DFL ? "default"
                                                     : "handled");
  Report("sigchld=%s", Disposition(SIGCHLD));
  ReportSignalSets();
  char cwd[4096];
  Report("cwd=%s", getcwd(cwd, sizeof cwd) != NULL ? Escaped(cwd) : "unknown");
  ReportDescriptors();
  Report("marker=%s", probe_marker());
  if (getenv("PROBE_HELPER") != NULL) StartHelper(getenv("PROBE_HELPER"), argv[0]);
  if (getenv("PROBE_RUN_CHILD") != NULL) RunChildWithDescriptorsClosed(argv[0]);
  Report("ready");

  Wait(getenv("PROBE_WAIT"));
  AnyCaught();
  Finish();
}
