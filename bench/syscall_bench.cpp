// What the system calls of one scanned request cost on this machine, each alone and as the
// request makes them: the message file's open, fstat, read and close, the crash record's two
// writes, the statistics' two readings of the process's CPU time, the read of the change watch
// that finds nothing, and the answer's write; and the six a request makes now: the message
// file's open, one read that ends short of its room and close, the two readings of the CPU time
// and the answer (the crash record stored into a shared mapping of its file, the change watch
// read only after the kernel signalled an event). bench/scan_syscalls.sh counts them; this says
// what they cost, which no cut of the program's own instructions takes off a request's CPU time
// (filter_bench's cpu_us_per_msg).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The benchmark's mail is about 5.5 KB a message; an answer about 440 bytes.
constexpr std::size_t kMessageBytes = 5500;
constexpr std::size_t kAnswerBytes = 440;
constexpr char kRecord[] = "1 Queue/b5.msg\n";

// A folder of its own, with a message file, a record file and an answer sink.
struct Files {
  std::string folder;
  std::string message;
  int record = -1;
  int answers = -1;
  int watch = -1;

  Files() {
    char name[] = "/tmp/syscall-bench.XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    folder = name;
    message = folder + "/message";
    const int fd = ::open(message.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string text(kMessageBytes, 'm');
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      std::abort();
    ::close(fd);
    record = ::open((folder + "/record").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    answers = ::open("/dev/null", O_WRONLY);
    // A watch on the folder that nothing changes: every read finds no event.
    watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (record < 0 || answers < 0 || watch < 0 ||
        ::inotify_add_watch(watch, folder.c_str(), IN_MODIFY | IN_MOVED_TO | IN_CREATE) < 0)
      std::abort();
  }
  ~Files() {
    ::close(record);
    ::close(answers);
    ::close(watch);
    ::unlink(message.c_str());
    ::unlink((folder + "/record").c_str());
    ::rmdir(folder.c_str());
  }
};

Files& TheFiles() {
  static Files files;
  return files;
}

// The message file read as a request reads it: open, fstat for its kind and size, one read.
void ReadMessage(const Files& files, std::vector<char>& buffer) {
  const int fd = ::open(files.message.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) std::abort();
  buffer.resize(static_cast<std::size_t>(info.st_size));
  benchmark::DoNotOptimize(::pread(fd, buffer.data(), buffer.size(), 0));
  ::close(fd);
}

void BM_MessageFile(benchmark::State& state) {
  const Files& files = TheFiles();
  std::vector<char> buffer;
  for (auto _ : state) ReadMessage(files, buffer);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_MessageFile);

void BM_RecordWrite(benchmark::State& state) {
  const Files& files = TheFiles();
  for (auto _ : state)
    benchmark::DoNotOptimize(::pwrite(files.record, kRecord, sizeof kRecord - 1, 0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RecordWrite);

void BM_ProcessCpuTime(benchmark::State& state) {
  rusage usage;
  for (auto _ : state) benchmark::DoNotOptimize(::getrusage(RUSAGE_SELF, &usage));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ProcessCpuTime);

void BM_WatchRead(benchmark::State& state) {
  const Files& files = TheFiles();
  char events[4096];
  for (auto _ : state) benchmark::DoNotOptimize(::read(files.watch, events, sizeof events));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_WatchRead);

// The ten calls of a request, with no work between them (the message file's four together): the
// floor of a request's CPU time that the system calls set.
void BM_RequestCalls(benchmark::State& state) {
  const Files& files = TheFiles();
  std::vector<char> buffer;
  const std::string answer(kAnswerBytes, 'a');
  char events[4096];
  rusage usage;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::read(files.watch, events, sizeof events));
    benchmark::DoNotOptimize(::pwrite(files.record, kRecord, sizeof kRecord - 1, 0));
    benchmark::DoNotOptimize(::getrusage(RUSAGE_SELF, &usage));
    ReadMessage(files, buffer);
    benchmark::DoNotOptimize(::getrusage(RUSAGE_SELF, &usage));
    benchmark::DoNotOptimize(::pwrite(files.record, "\n", 1, 0));
    benchmark::DoNotOptimize(::write(files.answers, answer.data(), answer.size()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RequestCalls);

// The message file read as a request reads it now: open, one read into a room larger than the
// file (a short read is the end of a regular file), close.
void ReadMessageOnce(const Files& files, std::vector<char>& room) {
  const int fd = ::open(files.message.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) std::abort();
  benchmark::DoNotOptimize(::pread(fd, room.data(), room.size(), 0));
  ::close(fd);
}

void BM_MessageFileOneRead(benchmark::State& state) {
  const Files& files = TheFiles();
  std::vector<char> room(64 * 1024);
  for (auto _ : state) ReadMessageOnce(files, room);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_MessageFileOneRead);

// The record stored into a shared mapping of its file, and cleared.
void BM_RecordStore(benchmark::State& state) {
  const Files& files = TheFiles();
  if (::ftruncate(files.record, sizeof kRecord - 1) != 0) std::abort();
  void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, files.record, 0);
  if (map == MAP_FAILED) std::abort();
  auto* bytes = static_cast<char*>(map);
  for (auto _ : state) {
    std::memcpy(bytes, kRecord, sizeof kRecord - 1);
    benchmark::ClobberMemory();
    bytes[0] = '\n';
    benchmark::ClobberMemory();
  }
  ::munmap(map, 4096);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RecordStore);

// The six calls of a request now, with no work between them.
void BM_RequestCallsNow(benchmark::State& state) {
  const Files& files = TheFiles();
  std::vector<char> room(64 * 1024);
  const std::string answer(kAnswerBytes, 'a');
  rusage usage;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::getrusage(RUSAGE_SELF, &usage));
    ReadMessageOnce(files, room);
    benchmark::DoNotOptimize(::getrusage(RUSAGE_SELF, &usage));
    benchmark::DoNotOptimize(::write(files.answers, answer.data(), answer.size()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RequestCallsNow);

}  // namespace

BENCHMARK_MAIN();
