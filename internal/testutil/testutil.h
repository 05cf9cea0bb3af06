// Helpers for integration tests: the live services started by scripts/services.sh (found
// through the environment it exports), private databases per test, child processes, working
// directories, their logs, and waiting for a state to be reached.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/model/job_execution.h"
#include "internal/store/mongo/client.h"
#include "pkg/config/config.h"
#include "pkg/errors/errors.h"

namespace sc::testutil {

// The value of an environment variable that the test services export; aborts the test program
// with a clear message when it is missing.
std::string RequireEnv(const char* key);

// A config pointing at the test services, with meta and business database names unique to this
// process and `tag`, so that tests never see each other's data.
config::Config ServiceConfig(const std::string& tag);

// Connects with `cfg`; aborts on failure.
mongo::Databases MustConnect(const config::Config& cfg);

// Records a finished scheduled run whose full log went to a file, as the runners record one:
// its `log_file` names the file (in the runner's logs/joblog), which the caller writes.
Result<model::JobExecution> RecordRunWithLogFile(const mongo::Databases& dbs);

// The executions of `job` in the meta database of `dbs`, in full, newest first.
Result<std::vector<model::JobExecution>> ExecutionsOfJob(const mongo::Databases& dbs,
                                                         const model::ObjectID& job);

// The path of a program built in this build tree, e.g. BinaryPath("cmd/worker/worker").
std::string BinaryPath(const std::string& relative);

// A TCP port on 127.0.0.1 that nothing listens on now and that no other caller, in this or another
// test program, is handed while this process lives; below the ephemeral range, so that no
// outgoing connection takes it before the program it is meant for binds it. Safe for concurrent
// use.
int FreePort();

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  bool timed_out = false;
  std::string output;  // standard output and error, interleaved
};

// Environment for a child: `cfg` as the variables that `config::Load` reads, plus `extra`.
std::map<std::string, std::string> EnvFor(const config::Config& cfg);

// A child process with its output collected in the background. It gets `env` and, unless `env`
// sets them, the test's own PATH, HOME, TZ and the sanitizers' and loader's variables.
class Process {
 public:
  Process(const std::string& path, const std::map<std::string, std::string>& env,
          const std::string& workdir = "");
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Sends `sig` once the child has a handler installed for it, so that a stop request never meets
  // the default action of a program still starting up. Gives up waiting after `timeout` and sends
  // it anyway; false then. (A program that waits for signals with sigwait instead of a handler
  // never shows one: signal that one with `Signal`.)
  bool SignalWhenHandled(int sig, absl::Duration timeout = absl::Seconds(30)) const;
  // Waits for the exit; after `timeout` kills the child and reports a time-out.
  ProcessResult Wait(absl::Duration timeout);
  // Collects the output written so far and reaps the child if it has ended, without waiting:
  // whether it still runs (a stopped child runs). A caller that holds a child for long calls it
  // now and then, or the child blocks once the pipe of its output is full.
  bool Running();
  // The output so far.
  std::string Output();
  // Waits until the output contains `text`; false after `timeout`.
  bool WaitForOutput(const std::string& text, absl::Duration timeout);

 private:
  void Drain(bool block);
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
  std::optional<ProcessResult> result_;
};

// Runs a program to its end.
ProcessResult Run(const std::string& path, const std::map<std::string, std::string>& env,
                  absl::Duration timeout, const std::string& workdir = "");

// Waits until the process `pid` is stopped (state T in /proc), as after SIGSTOP; false after
// about five seconds.
bool WaitStopped(pid_t pid);

// Polls `done` until it holds or `patience` of real time has passed; only a guard against a
// hung test, nothing is asserted about speed.
bool Eventually(const std::function<bool()>& done, absl::Duration patience = absl::Seconds(180));

// A fresh working directory under the temporary directory, removed with the object.
class WorkDir {
 public:
  explicit WorkDir(const std::string& tag);
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The configured name (WORKER_ID, API_ID) in a runner id, "<name>@<start id>".
std::string RunnerName(const std::string& runner_id);

// The lines of `output` that contain every one of `parts`.
size_t CountLines(const std::string& output, const std::vector<std::string>& parts);

// A private FerretDB on a free port with data in a fresh temporary directory, for tests that
// must stop or freeze the server. Needs SC_FERRETDB_BIN.
class PrivateFerretDB {
 public:
  PrivateFerretDB();
  ~PrivateFerretDB();
  PrivateFerretDB(const PrivateFerretDB&) = delete;
  PrivateFerretDB& operator=(const PrivateFerretDB&) = delete;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  config::Config Config(const std::string& tag) const;

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  std::string dir_;
};

}  // namespace sc::testutil
