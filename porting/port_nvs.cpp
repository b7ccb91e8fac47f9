// Storage files of the unit (host and target alike: plain files under the namespace folder).
#include "porting/port_nvs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "porting/port_files.h"
#include "porting/port_log.h"
#include "porting/port_paths.h"
#if QV_PLATFORM_HOST
#include "porting/host/port_host.h"
#endif

namespace {

std::mutex g_nvs_mutex;  // namespace path and every write
std::string g_nvs_path;  // folder of the open namespace
std::atomic<bool> g_nvs_initialized{false};
std::atomic<void (*)(const char*)> g_before_rename{nullptr};
std::atomic<int (*)(int)> g_sync{nullptr};  // makes a temporary file's data durable; ::fsync when null
std::atomic<long> g_writes{0};
std::atomic<int (*)(const char*)> g_write_fault{nullptr};
std::atomic<int (*)(const char*)> g_read_fault{nullptr};
std::atomic<port::ReadStep> g_read_fault_step{port::ReadStep::Read};
std::atomic<long long (*)()> g_free_bytes_source{nullptr};
std::set<std::string> g_foreign_temporaries;  // g_nvs_mutex: keys whose temporary name something else holds, said
constexpr const char* kTemporary = ".tmp";
thread_local std::string t_last_error;
thread_local long t_last_read_size = 0;
thread_local bool t_quiet_writes = false;

// Keeps the reason of a failed step and logs the layer's line for it, unless the thread asked for quiet.
void write_failed(const char* tag, const char* step, int error, const std::string& subject) {
  t_last_error = std::string(step) + ": " + std::strerror(error);
  if (!t_quiet_writes) qv_printf("ERROR (%s): %s error %s\n", tag, step, subject.c_str());
}

// The errno the read fault gives the key at this step of its read; 0 when it lets the step through.
int read_fault_at(port::ReadStep step, const char* key) {
  if (g_read_fault_step.load(std::memory_order_acquire) != step) return 0;
  auto fault = g_read_fault.load(std::memory_order_acquire);
  return fault != nullptr ? fault(key) : 0;
}

bool folder(std::string* out) {
  if (!g_nvs_initialized.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(g_nvs_mutex);
  *out = g_nvs_path;
  return true;
}

ssize_t read_all(int fd, void* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool write_all(int fd, const void* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, static_cast<const char*>(data) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Keeps the reason of a read that failed (the file may hold a value) and logs the layer's line for it, unless the
// thread asked for quiet.
esp_err_t read_failed(const char* tag, const char* step, int error, const std::string& path) {
  t_last_error = std::string(step) + ": " + std::strerror(error);
  if (!t_quiet_writes) qv_printf("ERROR (%s): %s error %s: %s\n", tag, step, path.c_str(), std::strerror(error));
  return NVS_READ_FAILED;
}

// Opens the key's file at `path` for reading and gives its size: 0 with *fd set; NVS_READ_REFUSED when it is
// missing or a folder (that logged under `tag`); NVS_READ_FAILED when it does not open or cannot be measured.
esp_err_t open_sized(const char* tag, const char* key, const std::string& path, int* fd, off_t* size) {
  int error = read_fault_at(port::ReadStep::Open, key);
  *fd = error != 0 ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (*fd < 0) {
    if (error == 0) error = errno;
    t_last_error = std::string("open: ") + std::strerror(error);
    return error == ENOENT ? NVS_READ_REFUSED : read_failed(tag, "open", error, path);
  }
  struct stat st;
  error = read_fault_at(port::ReadStep::Measure, key);
  if (error != 0 || ::fstat(*fd, &st) != 0) {
    if (error == 0) error = errno;
    ::close(*fd);
    return read_failed(tag, "fstat", error, path);
  }
  if (S_ISDIR(st.st_mode)) {
    t_last_error = "is a folder";
    qv_printf("ERROR (%s): st_size error %s: is a folder\n", tag, path.c_str());
    ::close(*fd);
    return NVS_READ_REFUSED;
  }
  *size = st.st_size;
  return 0;
}

// Reads the file's `size` bytes into buffer and closes fd; what the read leaves of the buffer's `capacity` is
// zeroed. Returns the bytes read; *error is the read's errno when it ended early (EIO when it found the end).
ssize_t read_padded(const char* key, int fd, void* buffer, off_t size, size_t capacity, int* error) {
  errno = 0;
  ssize_t got = 0;
  if (int fault = read_fault_at(port::ReadStep::Read, key)) {
    errno = fault;  // the first read fails
  } else {
    size_t want = static_cast<size_t>(size);
    if (read_fault_at(port::ReadStep::ShortRead, key) != 0) want /= 2;  // the end comes early
    got = read_all(fd, buffer, want);
  }
  *error = errno != 0 ? errno : EIO;
  ::close(fd);
  if (got >= 0 && static_cast<size_t>(got) < capacity) {
    std::memset(static_cast<char*>(buffer) + got, 0, capacity - static_cast<size_t>(got));
  }
  return got;
}

// Makes the temporary file of a write of `path`, new (O_EXCL: never opening a file or a link that stands there, so
// nothing outside the folder is written through a link): "<key>.tmp", after removing a regular file of that name
// (the unit's own, left by a write cut short); or, while something else stands there (a link, a folder), a fresh
// "<key>.XXXXXX.tmp" beside it, said once. The descriptor, or -1 with errno set. Caller holds g_nvs_mutex.
int open_temporary(const char* tag, const std::string& path, std::string* temp) {
  *temp = path + kTemporary;
  int fd = port::open_new_file(AT_FDCWD, *temp, 0600);
  if (fd >= 0 || errno != EEXIST) return fd;
  if (g_foreign_temporaries.insert(path).second) {
    qv_printf(
        "W (%s): %s is not a file of the unit (a link or a folder): left as it is; this key is written through "
        "another temporary file beside it until it is removed\n",
        tag, temp->c_str());
  }
  std::string unique = path + ".XXXXXX" + kTemporary;
  fd = ::mkostemps(unique.data(), static_cast<int>(std::strlen(kTemporary)), O_CLOEXEC);
  if (fd >= 0) *temp = unique;
  return fd;
}

// Whether `name`, in the folder `dir`, is a temporary file that a write of this unit makes for a key `is_key`
// accepts and the unit stores (the key's file stands in the folder: a write cut short leaves it whole beside its
// temporary file): "<key>.tmp"; or "<key>.XXXXXX.tmp" (open_temporary's other name, its unique part letters and
// digits as mkstemp makes them) while what stands at "<key>.tmp" is no regular file (a link, a folder), the only time
// the unit makes that name. A person's file of those forms ("20261217.tmp", "20261217.backup.tmp") of a key the unit
// does not store, or beside no such "<key>.tmp", is not the unit's. (A key's first write, cut short, leaves its
// "<key>.tmp" and no file of the key: that key's next write, when the unit loads what it registers, takes it over.)
bool is_temporary(int dir, std::string_view name, bool (*is_key)(const char* key)) {
  const std::string_view suffix(kTemporary);
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return false;
  name.remove_suffix(suffix.size());
  struct stat st;
  auto stored = [&](const std::string& key) {
    return is_key(key.c_str()) && ::fstatat(dir, key.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  };
  if (stored(std::string(name))) return true;
  constexpr size_t kUnique = 7;  // ".XXXXXX"
  if (name.size() <= kUnique || name[name.size() - kUnique] != '.') return false;
  for (char c : name.substr(name.size() - kUnique + 1)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  name.remove_suffix(kUnique);
  const std::string key(name);
  return stored(key) && ::fstatat(dir, (key + kTemporary).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISREG(st.st_mode);
}

// Whole-file write: temporary file, flush, rename (which replaces a link at the key's name, not what it points to).
// Caller holds g_nvs_mutex.
esp_err_t write_file(const char* tag, const std::string& path, const char* key, const void* data, size_t size,
                     bool open_error_text) {
  if (auto fault = g_write_fault.load(std::memory_order_acquire)) {
    if (int error = fault(key)) {
      write_failed(tag, "written", error, path);
      return -1;
    }
  }
  std::string temp;
  int fd = open_temporary(tag, path, &temp);
  if (fd < 0) {
    int error = errno;
    write_failed(tag, "open", error, open_error_text ? std::strerror(error) : path);
    return -1;
  }
  ::fchmod(fd, 0600);  // whatever the process's umask
  bool written = write_all(fd, data, size);
  int error = written ? 0 : (errno != 0 ? errno : EIO);
  auto sync = g_sync.load(std::memory_order_acquire);
  bool synced = written && (sync != nullptr ? sync(fd) : ::fsync(fd)) == 0;
  if (written && !synced) error = errno;
  if (::close(fd) != 0) {
    write_failed(tag, "close", errno, path);
    ::unlink(temp.c_str());
    return -1;
  }
  if (!written || !synced) {
    write_failed(tag, "written", error, path);
    ::unlink(temp.c_str());
    return -1;
  }
  if (auto hook = g_before_rename.load(std::memory_order_acquire)) hook(temp.c_str());
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    write_failed(tag, "rename", errno, path);
    ::unlink(temp.c_str());
    return -1;
  }
  g_writes.fetch_add(1, std::memory_order_relaxed);
  // Make the rename itself durable.
  std::string dir = path.substr(0, path.rfind('/'));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

}  // namespace

esp_err_t nvs_flash_init() {
  return 0;
}

esp_err_t nvs_open(const char* name, int /*mode*/, nvs_handle_t* /*handle*/) {
  if (name == nullptr) return 1;
  std::string path = port::path(std::string("/home/") + name);
#if QV_PLATFORM_HOST
  {
    // Under the host's data folder the storage folder and its parent are made and entered without following a
    // link: a linked "home" or storage folder would take the unit's stored settings outside the data folder.
    std::string refused;
    const int folder = port::host::open_data_folder(std::string("/home/") + name, &refused);
    if (folder < 0) {
      qv_printf(
          "ERROR (Storage): %s, where the unit's stored settings belong: nothing is stored there. Make it a "
          "real folder (remove the link) and start again\n",
          refused.c_str());
      g_nvs_initialized.store(false, std::memory_order_release);
      return 1;
    }
    ::close(folder);
  }
#endif
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // The parent ("/home") exists on the unit; under the host's data folder it may not yet.
    std::string parent = path.substr(0, path.rfind('/'));
    if (!parent.empty() && ::stat(parent.c_str(), &st) != 0) ::mkdir(parent.c_str(), 0755);
    ::mkdir(path.c_str(), 0700);
  } else if ((st.st_mode & 07777) != 0700 && S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
  }
  bool exists = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  {
    std::lock_guard<std::mutex> lock(g_nvs_mutex);
    g_nvs_path = path;
  }
  g_nvs_initialized.store(exists, std::memory_order_release);
  return exists ? 0 : 1;
}

esp_err_t nvs_get_blob(nvs_handle_t /*handle*/, const char* key, void* buffer, size_t* length) {
  static const char* TAG = "nvs_get_blob";
  std::string dir;
  if (!folder(&dir) || buffer == nullptr || length == nullptr || key == nullptr) return 1;
  std::string path = dir + "/" + key;
  off_t fileSize = 0;
  int fd = -1;
  if (esp_err_t err = open_sized(TAG, key, path, &fd, &fileSize)) return err;
  size_t size = *length;
  if (static_cast<unsigned long>(fileSize) > size) {
    t_last_error = "larger than the value";
    qv_printf("ERROR (%s): st_size error %s %lx %lx\n", TAG, path.c_str(), static_cast<unsigned long>(fileSize),
              static_cast<unsigned long>(size));
    ::close(fd);
    return NVS_READ_REFUSED;
  }
  int error = 0;
  ssize_t got = read_padded(key, fd, buffer, fileSize, size, &error);
  if (got < fileSize) return read_failed(TAG, "bytes_read", error, path);
  t_last_read_size = static_cast<long>(got);
  return 0;
}

esp_err_t nvs_get_str(nvs_handle_t /*handle*/, const char* key, char* buffer, size_t* length) {
  static const char* TAG = "nvs_get_str";
  std::string dir;
  if (!folder(&dir) || buffer == nullptr || length == nullptr || *length == 0 || key == nullptr) return 1;
  std::string path = dir + "/" + key;
  off_t fileSize = 0;
  int fd = -1;
  if (esp_err_t err = open_sized(TAG, key, path, &fd, &fileSize)) return err;
  size_t size = *length;
  if (fileSize == 0 || static_cast<unsigned long>(fileSize) > size) {
    t_last_error = fileSize == 0 ? "empty" : "longer than the text";
    qv_printf("ERROR (%s): st_size error %s: %s\n", TAG, path.c_str(), t_last_error.c_str());
    ::close(fd);
    return NVS_READ_REFUSED;
  }
  int error = 0;
  ssize_t got = read_padded(key, fd, buffer, fileSize, size, &error);
  if (got != fileSize) return read_failed(TAG, "bytes_read", error, path);
  if (buffer[got - 1] != '\0') {
    t_last_error = "no NUL at its end";
    qv_printf("ERROR (%s): bytes_read error %s: %s\n", TAG, path.c_str(), t_last_error.c_str());
    return NVS_READ_REFUSED;
  }
  *length = static_cast<size_t>(got);
  return 0;
}

esp_err_t nvs_set_blob(nvs_handle_t /*handle*/, const char* key, const void* data, long length) {
  std::string dir;
  if (!folder(&dir) || data == nullptr || length < 0 || key == nullptr) {
    t_last_error = "no storage folder is open";
    return 1;
  }
  std::lock_guard<std::mutex> lock(g_nvs_mutex);
  return write_file("nvs_set_blob", dir + "/" + key, key, data, static_cast<size_t>(length), false);
}

esp_err_t nvs_set_str(nvs_handle_t /*handle*/, const char* key, const char* text) {
  std::string dir;
  if (!folder(&dir) || text == nullptr || key == nullptr) {
    t_last_error = "no storage folder is open";
    return 1;
  }
  std::lock_guard<std::mutex> lock(g_nvs_mutex);
  return write_file("nvs_set_str", dir + "/" + key, key, text, std::strlen(text) + 1, true);
}

namespace port {

const char* nvs_folder() {
  static thread_local std::string copy;
  if (!folder(&copy)) copy.clear();
  return copy.c_str();
}

int nvs_remove_cut_writes(bool (*is_key)(const char* key)) {
  std::string dir;
  if (!folder(&dir) || is_key == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_nvs_mutex);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return 0;
  int removed = 0;
  while (const struct dirent* entry = ::readdir(listing)) {
    struct stat st;
    if (!is_temporary(::dirfd(listing), entry->d_name, is_key) ||
        ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) removed++;
  }
  ::closedir(listing);
  return removed;
}

void nvs_forget_namespace() {
  std::lock_guard<std::mutex> lock(g_nvs_mutex);
  g_nvs_path.clear();
  g_nvs_initialized.store(false, std::memory_order_release);
}

long nvs_write_count() {
  return g_writes.load(std::memory_order_relaxed);
}

const char* nvs_last_error() {
  return t_last_error.c_str();
}

long nvs_last_read_size() {
  return t_last_read_size;
}

void nvs_quiet_writes(bool quiet) {
  t_quiet_writes = quiet;
}

void nvs_set_write_fault(int (*fault)(const char* key)) {
  g_write_fault.store(fault, std::memory_order_release);
}

void nvs_set_read_fault(int (*fault)(const char* key)) {
  g_read_fault.store(fault, std::memory_order_release);
}

void nvs_set_read_fault_step(ReadStep step) {
  g_read_fault_step.store(step, std::memory_order_release);
}

long long nvs_free_bytes() {
  if (auto source = g_free_bytes_source.load(std::memory_order_acquire)) return source();
  std::string dir;
  if (!folder(&dir)) return -1;
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

void nvs_set_free_bytes_source(long long (*source)()) {
  g_free_bytes_source.store(source, std::memory_order_release);
}

void nvs_set_before_rename_hook(void (*hook)(const char* temp_path)) {
  g_before_rename.store(hook, std::memory_order_release);
}

void nvs_set_sync(int (*sync)(int fd)) {
  g_sync.store(sync, std::memory_order_release);
}

}  // namespace port
