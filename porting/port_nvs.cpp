// Storage files of the unit (host and target alike: plain files under the namespace folder).
#include "porting/port_nvs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "porting/port_log.h"
#include "porting/port_paths.h"

namespace {

std::mutex g_nvs_mutex;  // namespace path and every write
std::string g_nvs_path;  // folder of the open namespace
std::atomic<bool> g_nvs_initialized{false};
std::atomic<void (*)(const char*)> g_before_rename{nullptr};
std::atomic<long> g_writes{0};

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

// Opens `path` for reading and gives its size; -1 when it does not open or cannot be measured (that logged under
// `tag`).
int open_sized(const char* tag, const std::string& path, off_t* size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    qv_printf("ERROR (%s): fstat error %s\n", tag, path.c_str());
    ::close(fd);
    return -1;
  }
  *size = st.st_size;
  return fd;
}

// Reads the file's `size` bytes into buffer and closes fd; what the read leaves of the buffer's `capacity` is
// zeroed. Returns the bytes read.
ssize_t read_padded(int fd, void* buffer, off_t size, size_t capacity) {
  ssize_t got = read_all(fd, buffer, static_cast<size_t>(size));
  ::close(fd);
  if (got >= 0 && static_cast<size_t>(got) < capacity) {
    std::memset(static_cast<char*>(buffer) + got, 0, capacity - static_cast<size_t>(got));
  }
  return got;
}

// Whole-file write: temporary file, flush, rename. Caller holds g_nvs_mutex.
esp_err_t write_file(const char* tag, const std::string& path, const void* data, size_t size, bool open_error_text) {
  std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (open_error_text) {
      qv_printf("ERROR (%s): open error %s\n", tag, std::strerror(errno));
    } else {
      qv_printf("ERROR (%s): open error %s\n", tag, path.c_str());
    }
    return -1;
  }
  ::fchmod(fd, 0600);  // an older temporary file may have had other bits
  bool written = write_all(fd, data, size);
  bool synced = written && ::fsync(fd) == 0;
  if (::close(fd) != 0) {
    qv_printf("ERROR (%s): close error %s\n", tag, path.c_str());
    ::unlink(temp.c_str());
    return -1;
  }
  if (!written || !synced) {
    qv_printf("ERROR (%s): written error %s\n", tag, path.c_str());
    ::unlink(temp.c_str());
    return -1;
  }
  if (auto hook = g_before_rename.load(std::memory_order_acquire)) hook(temp.c_str());
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    qv_printf("ERROR (%s): rename error %s\n", tag, path.c_str());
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
  int fd = open_sized(TAG, path, &fileSize);
  if (fd < 0) return -1;
  size_t size = *length;
  if (static_cast<unsigned long>(fileSize) > size) {
    qv_printf("ERROR (%s): st_size error %s %lx %lx\n", TAG, path.c_str(), static_cast<unsigned long>(fileSize),
              static_cast<unsigned long>(size));
    ::close(fd);
    return -1;
  }
  ssize_t got = read_padded(fd, buffer, fileSize, size);
  if (got < fileSize) {
    qv_printf("ERROR (%s): bytes_read error %s\n", TAG, path.c_str());
    return -1;
  }
  return 0;
}

esp_err_t nvs_get_str(nvs_handle_t /*handle*/, const char* key, char* buffer, size_t* length) {
  static const char* TAG = "nvs_get_str";
  std::string dir;
  if (!folder(&dir) || buffer == nullptr || length == nullptr || *length == 0 || key == nullptr) return 1;
  std::string path = dir + "/" + key;
  off_t fileSize = 0;
  int fd = open_sized(TAG, path, &fileSize);
  if (fd < 0) return -1;
  size_t size = *length;
  if (fileSize == 0 || static_cast<unsigned long>(fileSize) > size) {
    qv_printf("ERROR (%s): st_size error %s\n", TAG, path.c_str());
    ::close(fd);
    return -1;
  }
  ssize_t got = read_padded(fd, buffer, fileSize, size);
  if (got != fileSize || buffer[got - 1] != '\0') {
    qv_printf("ERROR (%s): bytes_read error %s\n", TAG, path.c_str());
    return -1;
  }
  *length = static_cast<size_t>(got);
  return 0;
}

esp_err_t nvs_set_blob(nvs_handle_t /*handle*/, const char* key, const void* data, long length) {
  std::string dir;
  if (!folder(&dir) || data == nullptr || length < 0 || key == nullptr) return 1;
  std::lock_guard<std::mutex> lock(g_nvs_mutex);
  return write_file("nvs_set_blob", dir + "/" + key, data, static_cast<size_t>(length), false);
}

esp_err_t nvs_set_str(nvs_handle_t /*handle*/, const char* key, const char* text) {
  std::string dir;
  if (!folder(&dir) || text == nullptr || key == nullptr) return 1;
  std::lock_guard<std::mutex> lock(g_nvs_mutex);
  return write_file("nvs_set_str", dir + "/" + key, text, std::strlen(text) + 1, true);
}

namespace port {

const char* nvs_folder() {
  static thread_local std::string copy;
  if (!folder(&copy)) copy.clear();
  return copy.c_str();
}

void nvs_forget_namespace() {
  std::lock_guard<std::mutex> lock(g_nvs_mutex);
  g_nvs_path.clear();
  g_nvs_initialized.store(false, std::memory_order_release);
}

long nvs_write_count() {
  return g_writes.load(std::memory_order_relaxed);
}

void nvs_set_before_rename_hook(void (*hook)(const char* temp_path)) {
  g_before_rename.store(hook, std::memory_order_release);
}

}  // namespace port
