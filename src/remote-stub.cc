// Remote-execution hooks. Every job runs locally, so these do nothing.
#include "remote-stub.h"

#include <cerrno>

void remote_setup(void) {}

void remote_cleanup(void) {}

int start_remote_job_p(int first_p) {
  return 0;
}

int start_remote_job(char **argv, char **envp, int stdin_fd, int *is_remote, pid_t *id_ptr,
                     int *used_stdin) {
  // The output pointers stay unwritten, so their targets keep the caller's values.
  return -1;
}

int remote_status(int *exit_code_ptr, int *signal_ptr, int *coredump_ptr, int block) {
  // The code waitpid gives when no child exists; without it, -1 would leave a stale errno.
  errno = ECHILD;
  return -1;
}

void block_remote_children(void) {}

void unblock_remote_children(void) {}

int remote_kill(pid_t id, int sig) {
  // Leaves errno unchanged, unlike remote_status.
  return -1;
}
