/*
 * Provides the test fixtures: fake platform services that record what the code under test asks of
 * them, and helpers that run the built executable as a child process. The fake GPU hands out a
 * chain of objects (device, library, function, pipeline, queue, command buffer, encoder), and each
 * reports its calls into one mutex-guarded log on FakeGPU. The child-process helpers share
 * ExecVectors, which builds argv and envp before spawn or fork so that the child only has to exec.
 * Captured output goes to files in a temporary directory and is read back after waitpid returns.
 * The remaining helpers probe this process itself: its open descriptors, flock state and a
 * file-size limit.
 */
#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace orvane::testing {

// `platform` is built from pointers to the members declared before it. Members initialize in
// declaration order, so it must stay declared after all of them for those pointers to name
// constructed objects.
FakePlatform::FakePlatform(platform::EmulatedMachine machine)
    : clock(std::chrono::system_clock::from_time_t(1738324800)),  // 2025-01-31T12:00:00Z
      smc(std::move(machine)),
      platform{&clock, &system, &smc, &processes, &launcher, &systemLog, &power, &gpu} {}

namespace {

using Fail = FakeGPU::Fail;

// A pipe whose ends a child started by another thread does not inherit. macOS has no
// pipe2, so there the flag is set right after: a spawn in that instant could take an end.
bool cloexecPipe(int fds[2]) {
#ifdef __linux__
  // pipe2 sets the flag atomically with the pipe's creation, so no spawn can slip in between.
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

class FakeGPUBuffer final : public platform::GPUBuffer {
 public:
  // The size rounds up to whole floats plus one, so contents() covers at least `length` bytes:
  // length 10 gives 10/4+1 = 3 floats, or 12 bytes, and length 0 still gets one float.
  explicit FakeGPUBuffer(std::size_t length)
      : floats_(length / sizeof(float) + 1), length_(length) {}
  void* contents() override { return floats_.data(); }
  std::size_t length() const override { return length_; }

 private:
  std::vector<float> floats_;
  std::size_t length_;
};

class FakeGPUFunction final : public platform::GPUFunction {};

class FakeGPULibrary final : public platform::GPULibrary {
 public:
  explicit FakeGPULibrary(FakeGPU& gpu) : gpu_(gpu) {}
  std::shared_ptr<platform::GPUFunction> newFunctionWithName(std::string_view name) override {
    // Each step records itself before its failure check, so a failing step still shows as the last
    // entry in operations().
    gpu_.record("function " + std::string(name));
    if (gpu_.fail == Fail::function) return nullptr;
    return std::make_shared<FakeGPUFunction>();
  }

 private:
  FakeGPU& gpu_;
};

class FakeGPUPipeline final : public platform::GPUComputePipelineState {
 public:
  explicit FakeGPUPipeline(std::uint64_t size) : size_(size) {}
  std::uint64_t maxTotalThreadsPerThreadgroup() const override { return size_; }

 private:
  std::uint64_t size_;
};

class FakeGPUEncoder final : public platform::GPUComputeCommandEncoder {
 public:
  FakeGPUEncoder(FakeGPU& gpu, bool detail) : gpu_(gpu), detail_(detail) {}
  void setComputePipelineState(std::shared_ptr<platform::GPUComputePipelineState>) override {
    note("set pipeline");
  }
  void setBuffer(std::shared_ptr<platform::GPUBuffer> buffer, std::size_t offset,
                 std::size_t index) override {
    // A null buffer is logged as 0 bytes rather than dereferenced.
    note("set buffer of " + std::to_string(buffer ? buffer->length() : 0) + " bytes at " +
         std::to_string(offset) + " index " + std::to_string(index));
  }
  void dispatchThreads(platform::GPUSize t, platform::GPUSize g) override {
    note("dispatch " + std::to_string(t.width) + "x" + std::to_string(t.height) + "x" +
         std::to_string(t.depth) + " in " + std::to_string(g.width) + "x" +
         std::to_string(g.height) + "x" + std::to_string(g.depth));
  }
  void endEncoding() override { note("end encoding"); }

 private:
  void note(const std::string& op) {
    if (detail_) gpu_.record(op);
  }
  FakeGPU& gpu_;
  bool detail_;
};

class FakeGPUCommandBuffer final : public platform::GPUCommandBuffer {
 public:
  FakeGPUCommandBuffer(FakeGPU& gpu, bool detail) : gpu_(gpu), detail_(detail) {}
  std::shared_ptr<platform::GPUComputeCommandEncoder> computeCommandEncoder() override {
    if (detail_) gpu_.record("encoder");
    return std::make_shared<FakeGPUEncoder>(gpu_, detail_);
  }
  void commit() override {
    if (detail_) gpu_.record("commit");
  }
  void waitUntilCompleted() override {
    if (detail_) gpu_.record("wait");
    // The pass is counted on every wait, whatever `detail_` is, so passes() counts all passes
    // while operations() stops after the first.
    gpu_.countPass();
  }

 private:
  FakeGPU& gpu_;
  bool detail_;
};

class FakeGPUQueue final : public platform::GPUCommandQueue {
 public:
  explicit FakeGPUQueue(FakeGPU& gpu) : gpu_(gpu) {}
  std::shared_ptr<platform::GPUCommandBuffer> commandBuffer() override {
    // Only the first command buffer of each queue records its calls. For example, three passes on
    // one queue log "command buffer", "commit" and "wait" once each, yet passes() returns 3.
    const bool detail = first_;
    first_ = false;
    if (detail) gpu_.record("command buffer");
    return std::make_shared<FakeGPUCommandBuffer>(gpu_, detail);
  }

 private:
  FakeGPU& gpu_;
  bool first_ = true;
};

class FakeGPUDevice final : public platform::GPUDevice {
 public:
  explicit FakeGPUDevice(FakeGPU& gpu) : gpu_(gpu) {}
  std::shared_ptr<platform::GPULibrary> newLibraryWithSource(const std::string& source) override {
    gpu_.record("library");
    gpu_.recordSource(source);
    if (gpu_.fail == Fail::library) return nullptr;
    return std::make_shared<FakeGPULibrary>(gpu_);
  }
  std::shared_ptr<platform::GPUComputePipelineState> newComputePipelineStateWithFunction(
      std::shared_ptr<platform::GPUFunction>) override {
    gpu_.record("pipeline");
    if (gpu_.fail == Fail::pipeline) return nullptr;
    // The pipeline takes `threadgroupSize` as it stands when the pipeline is created; later
    // changes do not reach it.
    return std::make_shared<FakeGPUPipeline>(gpu_.threadgroupSize);
  }
  std::shared_ptr<platform::GPUCommandQueue> newCommandQueue() override {
    gpu_.record("queue");
    if (gpu_.fail == Fail::queue) return nullptr;
    return std::make_shared<FakeGPUQueue>(gpu_);
  }
  std::shared_ptr<platform::GPUBuffer> newBufferWithLength(std::size_t length) override {
    gpu_.record("buffer " + std::to_string(length));
    if (gpu_.fail == Fail::buffer) return nullptr;
    auto buffer = std::make_shared<FakeGPUBuffer>(length);
    // FakeGPU keeps a shared reference, so a test can inspect the buffer's contents after the code
    // under test has dropped it.
    gpu_.recordBuffer(buffer);
    return buffer;
  }

 private:
  FakeGPU& gpu_;
};

}  // namespace

std::shared_ptr<platform::GPUDevice> FakeGPU::createSystemDefaultDevice() {
  record("device");
  if (fail == Fail::device) return nullptr;
  return std::make_shared<FakeGPUDevice>(*this);
}

std::vector<std::string> FakeGPU::operations() const {
  // Each accessor returns a copy taken under the lock, so a test can read while other threads
  // still record.
  std::lock_guard lock(mu_);
  return ops_;
}
int FakeGPU::passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}
std::vector<std::string> FakeGPU::sources() const {
  std::lock_guard lock(mu_);
  return sources_;
}
std::vector<std::shared_ptr<platform::GPUBuffer>> FakeGPU::buffers() const {
  std::lock_guard lock(mu_);
  return buffers_;
}
void FakeGPU::record(const std::string& op) {
  std::lock_guard lock(mu_);
  ops_.push_back(op);
}
void FakeGPU::recordBuffer(std::shared_ptr<platform::GPUBuffer> buffer) {
  std::lock_guard lock(mu_);
  buffers_.push_back(std::move(buffer));
}
void FakeGPU::recordSource(const std::string& source) {
  std::lock_guard lock(mu_);
  sources_.push_back(source);
}
void FakeGPU::countPass() {
  std::lock_guard lock(mu_);
  ++passes_;
}

platform::EmulatedMachine machineWith(
    std::initializer_list<std::tuple<std::string, std::string, std::string>> keys) {
  // Keys, types and bytes are pasted into the JSON text unescaped, so they must hold no quote or
  // backslash.
  std::string text = R"({"model": "Mac15,9", "keys": [)";
  bool first = true;
  for (const auto& [key, type, bytes] : keys) {
    if (!first) text += ",";
    first = false;
    text += R"({"key": ")" + key + R"(", "type": ")" + type + R"(", "bytes": ")" + bytes + "\"}";
  }
  text += "]}";
  std::string error;
  auto m = platform::parseMachineFile(text, error);
  // A parse failure throws with the parser's message, so a malformed test machine stops the test
  // at once.
  if (!m) throw std::runtime_error("bad test machine: " + error);
  return *m;
}

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  std::random_device rd;
  // create_directory returns false when the name already exists, so the loop draws another random
  // name. Any other error, such as a missing base, throws.
  for (;;) {
    path_ = base / ("orvane-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

std::string readTextFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeTextFile(const std::filesystem::path& path, const std::string& text) {
  // A bare file name has no parent directory to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

namespace {

// The argument and environment vectors of a run of the built `orvane`: our environment with
// `env` laid over it. Built before a fork, so that the child only calls exec.
struct ExecVectors {
  ExecVectors(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> vars;
    // The map gathers our environment, then lets `env` overwrite it, with the last one winning.
    // For example, PATH=/bin here and {PATH: /x} in `env` give PATH=/x. Entries without '=' are
    // dropped, and the output comes out sorted by name.
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) vars[k] = v;
    for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
    // The pointers are taken only after envText is complete, because a later push_back could
    // reallocate and move the strings they point into.
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);

    // argv[0] is the executable's path, and posix_spawn also uses it as the path to run, with no
    // PATH search.
    argvText.push_back(ORVANE_EXE);
    argvText.insert(argvText.end(), args.begin(), args.end());
    for (auto& s : argvText) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
  std::vector<std::string> envText, argvText;
  std::vector<char*> envp, argv;
};

}  // namespace

int startOrvane(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                int stdinFd, int stdoutFd, int stderrFd) {
  ExecVectors exec(args, env);
  char** argv = exec.argv.data();
  char** envp = exec.envp.data();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[] = {stdinFd, stdoutFd, stderrFd};
  // The loop index is also the descriptor number in the child: 0, 1 and 2.
  for (int target = 0; target < 3; ++target) {
    if (fds[target] < 0) {
      posix_spawn_file_actions_addclose(&actions, target);
    } else {
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    }
  }
  // The child starts with no signal blocked and the broken-pipe signal's default action, as
  // from a shell, even when this test process blocked the stop signals for an in-process
  // command.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  // posix_spawn returns an error number instead of setting errno; any nonzero value throws.
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + std::string(ORVANE_EXE));
  return pid;
}

ProcessResult runOrvane(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env, const std::string& input) {
  TempDir io;
  auto outPath = io.path() / "out", errPath = io.path() / "err", inPath = io.path() / "in";
  writeTextFile(inPath, input);
  // The descriptors are close-on-exec, so children started by other threads do not inherit them;
  // the dup2 copies the child makes onto 0 to 2 do not carry the flag.
  int in = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = -1;
  try {
    pid = startOrvane(args, env, in, out, err);
  } catch (...) {
    ::close(in), ::close(out), ::close(err);
    throw;
  }
  ::close(in), ::close(out), ::close(err);
  int status = 0;
  waitpid(pid, &status, 0);
  ProcessResult r;
  // A signal death maps to 128 plus the signal number, as a shell reports it: SIGKILL (9) gives
  // 137.
  r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = readTextFile(outPath);
  r.err = readTextFile(errPath);
  return r;
}

std::map<std::string, std::string> emulatedMachineEnv(const std::filesystem::path& root) {
  return {
      {"HOME", root.string()}, {"ORVANE_SYSTEM_ROOT", root.string()}, {"ORVANE_SMC_EMULATOR", ""}};
}

RunningOrvane::RunningOrvane(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
  int fds[2];
  if (!cloexecPipe(fds)) throw std::runtime_error("pipe");
  // Only the read end is kept. The write end is closed after the spawn, so the read end sees end
  // of file once the child has closed its output.
  out_ = fds[0];
  try {
    pid_ = startOrvane(args, env, STDIN_FILENO, fds[1], STDERR_FILENO);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
}

RunningOrvane::~RunningOrvane() {
  // `pid_` stays positive only until waitForExit reaps the child, so a reaped child is neither
  // killed nor waited for again.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(out_);
}

bool RunningOrvane::readLines(std::size_t count, std::size_t from) {
  for (;;) {
    std::size_t lines = 0;
    // Newlines are counted afresh from `from` on each pass. For example, with text "a\nb\nc", from
    // 2 and count 1, the newline at index 3 is enough.
    for (std::size_t i = from; i < text.size(); ++i) lines += text[i] == '\n';
    if (lines >= count) return true;
    if (!readSome()) return false;
  }
}

bool RunningOrvane::readUntil(std::string_view needle) {
  // The whole text is searched, so a needle read by an earlier call counts at once.
  while (text.find(needle) == std::string::npos) {
    if (!readSome()) return false;
  }
  return true;
}

bool RunningOrvane::readAll() {
  while (readSome()) {
  }
  // The result is true only when the output reached its end; false means a read stalled for a
  // minute.
  return eof_;
}

void RunningOrvane::sendSignal(int sig) { ::kill(pid_, sig); }

void RunningOrvane::closeOutput() {
  ::close(out_);
  // Marking end of file makes later reads return at once, and -1 keeps the destructor from closing
  // a descriptor number that may have been reused.
  out_ = -1;
  eof_ = true;
}

int RunningOrvane::waitForExit() {
  // The output is drained first, so a child blocked on a full pipe can finish before waitpid waits
  // for it.
  readAll();
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool RunningOrvane::readSome() {
  if (eof_) return false;
  pollfd p{out_, POLLIN, 0};
  // poll's timeout is in milliseconds, so this waits one minute. A timeout or poll error returns
  // false without setting `eof_`, so a later call can try again.
  if (::poll(&p, 1, 60000) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(out_, buf, sizeof buf);
  // read returns 0 at end of file; an error is treated as the end too.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  text.append(buf, std::size_t(n));
  return true;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes, void (*onLimit)(int)) {
  ::getrlimit(RLIMIT_FSIZE, &previous_);
  previousHandler_ = ::signal(SIGXFSZ, onLimit);
  rlimit limit = previous_;
  // Only the soft limit changes and the hard limit is kept, which lowering it within the hard
  // limit permits.
  limit.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &previous_);
  ::signal(SIGXFSZ, previousHandler_);
}

std::vector<int> openDescriptors() {
#ifdef __linux__
  const char* listing = "/proc/self/fd";
#else
  const char* listing = "/dev/fd";
#endif
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator(listing))
    fds.push_back(std::stoi(entry.path().filename().string()));
  return fds;
}

bool descriptorOpenOn(const std::filesystem::path& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return false;
  for (int fd : openDescriptors()) {
    struct stat open {};
    // Device and inode are compared rather than paths, so a descriptor opened through any name of
    // the same file matches.
    if (::fstat(fd, &open) == 0 && open.st_dev == file.st_dev && open.st_ino == file.st_ino)
      return true;
  }
  return false;
}

bool flockHeld(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  // The probe opens a new open description, so a lock held through any other description makes the
  // non-blocking flock fail with EWOULDBLOCK. Any other failure counts as not held. When the probe
  // gets the lock, closing its descriptor lets it go.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

std::optional<bool> waitsForFlock(const std::filesystem::path& path, long pid) {
#ifdef __linux__
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return false;
  // A waiter's line: "1: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF".
  std::ifstream locks("/proc/locks");
  if (!locks) return std::nullopt;
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, access, id;
    long waiter = 0;
    // Lines with fewer fields, such as held locks without the arrow, fail to parse and are
    // skipped.
    if (!(fields >> number >> arrow >> kind >> advisory >> access >> waiter >> id)) continue;
    // "->" marks a blocked waiter, and a `pid` of 0 stands for this process.
    if (arrow != "->" || kind != "FLOCK" || waiter != (pid ? pid : long(::getpid()))) continue;
    // The id reads major:minor:inode, and only the part after the last colon is compared:
    // "08:02:1234" gives "1234".
    if (id.substr(id.rfind(':') + 1) == std::to_string(file.st_ino)) return true;
  }
  return false;
#else
  (void)path;
  (void)pid;
  return std::nullopt;
#endif
}

ProcessResult runOrvaneUnprivileged(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env,
                                    const std::filesystem::path& scratch) {
  // Without root there is no user to switch to, so the run happens as ourselves.
  if (::geteuid() != 0) return runOrvane(args, env);
  // Every argument is wrapped in single quotes for the shell, so none may contain a single quote.
  // setpriv changes the user and group and clears the supplementary groups; env then sets the
  // variables.
  std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups env";
  for (const auto& [k, v] : env) command += " '" + k + "=" + v + "'";
  command += " '" + std::string(ORVANE_EXE) + "'";
  for (const auto& a : args) command += " '" + a + "'";
  command += " >'" + (scratch / "out").string() + "' 2>'" + (scratch / "err").string() + "'";
  int status = std::system(command.c_str());
  ProcessResult r;
  // std::system returns a wait status. A signal death gives -1 here, unlike runOrvane's 128 plus
  // the signal.
  r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = readTextFile(scratch / "out");
  r.err = readTextFile(scratch / "err");
  return r;
}

ProcessResult runOrvaneAs(unsigned uid, unsigned gid, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env) {
  if (::geteuid() != 0) return runOrvane(args, env);
  // The vectors are built before fork, so the child only has to switch identity, redirect and
  // exec.
  ExecVectors exec(args, env);
  TempDir io;
  const auto outPath = io.path() / "out", errPath = io.path() / "err";
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec in a process with threads.
    sigset_t none;
    sigemptyset(&none);
    // setgroups and setgid need root, so they come before setuid, which gives it up. A failure
    // exits with 126, the same code used for a failed redirection.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(gid)) != 0 || ::setuid(uid_t(uid)) != 0)
      ::_exit(126);
    // dup2's copies on 0 to 2 lose close-on-exec, so only these three reach the program.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
  ::close(in), ::close(out), ::close(err);
  // The descriptors are closed before the fork result is checked, so a failed fork leaks none.
  if (pid < 0) throw std::runtime_error("cannot fork");
  int status = 0;
  ::waitpid(pid, &status, 0);
  ProcessResult r;
  r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = readTextFile(outPath);
  r.err = readTextFile(errPath);
  return r;
}

bool canDropPrivileges() {
  // Running `true` under setpriv tests the switch, and std::system returns 0 only when that
  // command exits with status 0.
  return ::geteuid() != 0 ||
         std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") == 0;
}

}  // namespace orvane::testing
