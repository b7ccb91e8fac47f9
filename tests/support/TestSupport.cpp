/*
 * Gives a test program its entry point, a scratch data folder, strict file readers, small text and
 * gzip builders, and replacements for the global allocation operators. Linking it in routes the
 * program's `new` and `delete` through malloc and free, and while an AllocationCounter is armed
 * the `new` forms add to a per-thread tally that it reads as a difference. main creates one data
 * folder before the tests run; a fixture that builds its own TempDataDir points the porting layer
 * at that one instead. read_binary and read_f32 build on read_text, so its checks and exceptions
 * cover them too.
 */
#include "tests/support/TestSupport.h"

#include <ftw.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>

#include "porting/port_paths.h"

namespace {

// A nonzero result stops the nftw walk, so the first entry that cannot be removed leaves the rest
// in place.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

thread_local long t_allocations = 0;
// A depth rather than a flag, so that counters can nest: the inner one's end leaves the outer one
// armed.
thread_local int t_armed = 0;

}  // namespace

// Global allocation hooks: count what the calling thread allocates while a counter is armed.
void* operator new(std::size_t size) {
  if (t_armed > 0) t_allocations++;
  // malloc(0) may return null, which would be taken here for exhausted memory, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (t_armed > 0) t_allocations++;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
  if (t_armed > 0) t_allocations++;
  std::size_t a = static_cast<std::size_t>(align);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 20 bytes at
  // alignment 16 become (20 + 15) / 16 * 16 = 32.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  // Counted in the single-object form; counting here as well would tally each array twice.
  return operator new(size, align);
}
// The nothrow forms too (std::stable_sort's buffer comes from them): their memory goes back through the deletes
// below, so it must come from malloc as theirs does.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (t_armed > 0) t_allocations++;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (t_armed > 0) t_allocations++;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
// Memory from aligned_alloc is released by plain free, so the alignment is not needed.
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace qvtest {

TempDataDir::TempDataDir() {
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/qvtest-XXXXXX";
  char* made = mkdtemp(pattern);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
  port::set_data_dir(path_);
}

TempDataDir::~TempDataDir() {
  // FTW_DEPTH visits a folder's contents before the folder, which is then empty and can be
  // removed. FTW_PHYS does not follow links, so a link a test made goes and its target outside
  // stays.
  nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// A file that is missing reads as an empty string, unlike read_text, which throws.
std::string TempDataDir::read(const std::string& relative) const {
  std::ifstream in(file(relative), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::pair<std::string, std::string>> TempDataDir::storedFiles() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : std::filesystem::directory_iterator(file("home/storage"))) {
    const std::string name = entry.path().filename().string();
    out.emplace_back(name, read("home/storage/" + name));
  }
  // Directory iteration has no fixed order; sorting makes two snapshots comparable with ==.
  std::sort(out.begin(), out.end());
  return out;
}

std::string source_dir() {
  const char* env = std::getenv("QV_SOURCE_DIR");
  return env != nullptr && *env ? env : QV_SOURCE_DIR_DEFAULT;
}

std::string fixture(const std::string& relative) {
  return source_dir() + "/tests/data/" + relative;
}

std::string read_text(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::runtime_error("missing test file " + path + ": " + std::strerror(errno));
  }
  // Opening a folder as a stream can succeed and fail only on reading, so it is refused
  // beforehand.
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("test file " + path + " is not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open test file " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  // Only bad() is checked: copying an empty file sets failbit on `ss`, and an empty file is a
  // valid result here.
  if (in.bad() || ss.bad()) throw std::runtime_error("cannot read test file " + path);
  return ss.str();
}

std::vector<uint8_t> read_binary(const std::string& path) {
  const std::string text = read_text(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<float> read_f32(const std::string& path) {
  std::vector<uint8_t> bytes = read_binary(path);
  // For example, 12 bytes give 3 floats, while 10 bytes leave a remainder of 2 and throw.
  if (bytes.empty() || bytes.size() % sizeof(float) != 0) {
    throw std::runtime_error("test file " + path + " is empty or not whole 32-bit floats (" +
                             std::to_string(bytes.size()) + " bytes)");
  }
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// The tally is never reset, so each counter keeps its starting value: started at 5 with the tally
// now 8, count() gives 3. Create, read and destroy it on the same thread, as both variables are
// thread-local.
AllocationCounter::AllocationCounter() : start_(t_allocations) {
  t_armed++;
}
AllocationCounter::~AllocationCounter() {
  t_armed--;
}
long AllocationCounter::count() const {
  return t_allocations - start_;
}

GroupProcess spawn_in_own_group(const char* program) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's own pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its writing end, or a reader of the pipe would never see end of file.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return {};
  }
  // The caller now owns both: it has to wait for the child and close the descriptor.
  return {pid, out[0]};
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Moving on by one rather than by the part's length is what counts overlaps: "aa" stands twice
  // in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

std::string hex_of(const uint8_t* bytes, size_t length) {
  std::string hex;
  char pair[3];
  for (size_t i = 0; i < length; i++) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    hex += pair;
  }
  return hex;
}

std::vector<uint8_t> gzip_of(const std::vector<uint8_t>& data, int level) {
  z_stream s{};
  // The window argument 31 is 15, the largest window, plus 16, which asks zlib for a gzip wrapper.
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Room for the whole result, since the single deflate call below must finish the stream in one
  // go.
  std::vector<uint8_t> out(deflateBound(&s, data.size()) + 64);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string name_area_hex(const std::string& name) {
  // The result always has 256 digits: "Stage" gives 5374616765 and then 246 zeros. A name of 128
  // bytes or more fills the area and leaves no NUL.
  uint8_t area[128] = {};
  std::copy_n(name.begin(), std::min(name.size(), sizeof area), area);
  return hex_of(area, sizeof area);
}

unsigned search_number(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  // An unset or empty variable gives the fallback; a set one is read as decimal, and 0 counts as a
  // value.
  return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

}  // namespace qvtest

// Every test program runs with its own data folder, so that nothing a test does reaches ./run or the machine.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qvtest::TempDataDir process_data;
  return RUN_ALL_TESTS();
}
